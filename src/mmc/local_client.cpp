/*
 * Describes vehicles by sending pictures to a llama-server, either one already running at a given
 * address or a child started here. For a child, construction settles the model files, port and
 * program, starts it and blocks until its health check succeeds. enrich then works through the
 * plates one after another: expand_crop cuts the surroundings, generate posts the picture as a
 * chat completion, and the answer text becomes a record. proc_ is shared between threads under
 * proc_mutex_, which is held only to copy or change the pointer, never while waiting for the
 * child.
 */
#include "mmc/local_client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/image_io.hpp"
#include "common/resample.hpp"
#include "mmc/local_settings.hpp"
#include "mmc/mmc_record.hpp"
#include "mmc/model_files.hpp"
#include "mmc/server_bin.hpp"

namespace tolvane::mmc {
namespace {

// Asks for a bare JSON object because enrich feeds the answer to extract_json and to_mmc, and
// falls back to a default record when they throw.
constexpr const char* kPrompt =
    "Look at the vehicle that carries the licence plate in this image. Answer with one JSON object and "
    "nothing else, with exactly these keys: \"make\", \"model\", \"color\", \"type\" (body type such as "
    "sedan, suv, hatchback, van, truck, bus, motorcycle), \"plate\" (the plate's characters as you read "
    "them), \"plate_nation\" (the country the plate belongs to) and \"vehicle_side\" (\"front\" or "
    "\"rear\"), each a short text, plus \"make_conf\", \"model_conf\", \"color_conf\", \"type_conf\", "
    "\"plate_conf\", \"plate_nation_conf\" and \"vehicle_side_conf\", each your confidence as a number "
    "from 0 to 1. Use \"unknown\" for anything you cannot tell.";

// Used for durations, which must not jump when the system clock is adjusted.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string base64(const std::string& bytes) {
  // Base64 writes 4 characters for every 3 bytes begun, so 4 bytes need 8 characters.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator and
  // is not part of the returned length.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Booleans count as 1 and 0. Anything else throws, and since enrich crops outside its per-plate
// try, one bad coordinate ends the whole call.
double box_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  throw TypeError("ltrb must hold four numbers");
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Later paths bring their own leading slash, so "host:8080//" must become "host:8080" to avoid a
  // doubled one.
  return url;
}

}  // namespace

// ltrb holds fractions of the image size and expand10 the margin in tenths of the box size, added
// on each side. In a 1000 x 500 image, the box 0.4, 0.4, 0.6, 0.6 with expand10 5 spans 400 to 600
// by 200 to 300 and widens to 300 to 700 by 150 to 350. That 400 x 200 cut with target_long 800 is
// scaled by 2 to 800 x 400.
cv::Mat expand_crop(const cv::Mat& rgb, const Json& ltrb, std::int64_t expand10, std::int64_t target_long) {
  if (!ltrb.is_array()) throw TypeError("ltrb must be a sequence of four numbers");
  if (ltrb.size() < 4) throw ValueError("ltrb must hold four numbers");
  const double width = rgb.cols;
  const double height = rgb.rows;
  const double x1 = box_number(ltrb[0]) * width;
  const double y1 = box_number(ltrb[1]) * height;
  const double x2 = box_number(ltrb[2]) * width;
  const double y2 = box_number(ltrb[3]) * height;
  const double e = static_cast<double>(expand10) / 10.0;
  // At least one pixel, so a flat or reversed box still gets a positive margin.
  const double bw = std::max(x2 - x1, 1.0);
  const double bh = std::max(y2 - y1, 1.0);
  const double nx1 = std::max(x1 - bw * e, 0.0);
  const double ny1 = std::max(y1 - bh * e, 0.0);
  const double nx2 = std::min(x2 + bw * e, width);
  const double ny2 = std::min(y2 + bh * e, height);
  // The corners as whole pixels; a corner that is no number, or a rectangle turned inside out (a box far
  // outside the frame), ends the call: the plate has no picture of its own to describe.
  const std::int64_t left = py_int_of_float(nx1);
  const std::int64_t top = py_int_of_float(ny1);
  const std::int64_t right = py_int_of_float(nx2);
  const std::int64_t bottom = py_int_of_float(ny2);
  if (right < left) throw ValueError("Coordinate 'right' is less than 'left'");
  if (bottom < top) throw ValueError("Coordinate 'lower' is less than 'upper'");
  const int cut_w = static_cast<int>(right - left);
  const int cut_h = static_cast<int>(bottom - top);
  // A cut without area falls back to the whole frame at its original size; generate shrinks it
  // later if needed.
  if (cut_w == 0 || cut_h == 0) return rgb;
  const cv::Mat cut = rgb(cv::Rect(static_cast<int>(left), static_cast<int>(top), cut_w, cut_h));
  // Small cuts are enlarged as well, whereas generate only ever shrinks.
  const double s = static_cast<double>(target_long) / std::max(cut_w, cut_h);
  // The cut is a view into rgb's pixels, so the unscaled case returns a copy of its own.
  if (s == 1.0) return cut.clone();
  const int new_w = std::max(1, static_cast<int>(cut_w * s));
  const int new_h = std::max(1, static_cast<int>(cut_h * s));
  return resize_like_pillow(cut, new_w, new_h, ResampleFilter::Lanczos);
}

tl_anpr_mmc_local::tl_anpr_mmc_local(const LocalClientOptions& options)
    : owns_(!options.server_url.has_value()),
      prompt_(kPrompt),
      expand10_(py_round_int(options.mmc_expand * 10)),
      target_long_(options.target_long),
      max_tok_(options.max_new_tokens),
      jpeg_q_(options.jpeg_quality),
      probe_interval_sec_(options.probe_interval_sec),
      probe_timeout_sec_(options.probe_timeout_sec),
      request_timeout_sec_(options.request_timeout_sec),
      stop_timings_(options.stop_timings) {
  // A given server is used as it stands: no files are resolved, no health check runs, and close()
  // has no process to stop.
  if (options.server_url) {
    server_url_ = strip_trailing_slashes(*options.server_url);
    return;
  }
  // An empty path counts as not given and goes through resolve_file, just as port 0 below leads to
  // free_port.
  const std::string llm = options.model_path && !options.model_path->empty()
                              ? *options.model_path
                              : resolve_file(kLlmFile, options.sha256_llm, options.hf_endpoint, options.allow_download);
  const std::string mmproj =
      options.mmproj_path && !options.mmproj_path->empty()
          ? *options.mmproj_path
          : resolve_file(kMmprojFile, options.sha256_mmproj, options.hf_endpoint, options.allow_download);
  const int port = options.port && *options.port != 0 ? static_cast<int>(*options.port) : free_port();
  port_ = port;
  server_url_ = "http://" + options.host + ":" + std::to_string(port);
  const std::string program = find_server_bin(options.server_bin);
  // If this throws, the constructor fails and the destructor does not run. That is why wait_ready
  // calls close() before giving up on a child that is still running.
  spawn(program, llm, mmproj, options.n_gpu_layers, options.ctx, options.host, port, options.startup_timeout);
}

tl_anpr_mmc_local::~tl_anpr_mmc_local() {
  try {
    close();
  } catch (...) {
    // A destructor has nobody to report to; close() already kept the child for a later attempt.
  }
}

void tl_anpr_mmc_local::spawn(const std::string& server_bin, const std::string& llm, const std::string& mmproj,
                              std::int64_t ngl, std::int64_t ctx, const std::string& host, int port, double timeout) {
  std::error_code ignored;
  // An existing path passes, even a dangling link, and so does a name found on PATH. Whether it
  // can be executed only shows at the start below. The error code keeps an unreadable directory
  // from throwing here.
  if (!std::filesystem::exists(std::filesystem::symlink_status(server_bin, ignored)) &&
      !std::filesystem::exists(server_bin, ignored) && !which(server_bin)) {
    throw FileNotFoundError("llama-server not found: " + server_bin);
  }
  // Each value is a separate argument and no shell reads them, so paths with spaces need no
  // quoting.
  const std::vector<std::string> command = {
      server_bin, "-m",           llm,  "--mmproj", mmproj, "-ngl", std::to_string(ngl), "-c", std::to_string(ctx),
      "--host",   host,           "--port", std::to_string(port), "--parallel", "1"};
  auto child = ChildProcess::start_in_new_session(command);
  {
    std::lock_guard lock(proc_mutex_);
    // Stored, and registered for exit, before the wait begins: wait_ready and close() find the
    // child through proc_, and a normal exit during a long startup still stops it.
    proc_ = child;
  }
  stop_at_exit(child);
  wait_ready(timeout);
}

void tl_anpr_mmc_local::wait_ready(double timeout) {
  // With a timeout of 0 the loop body may not run at all, and the child is closed without a single
  // probe.
  const double deadline = wall_seconds() + timeout;
  const std::string health = server_url_ + "/health";
  while (wall_seconds() < deadline) {
    // The copied pointer keeps the object alive while it is polled outside the lock, even if
    // another thread's close() resets proc_ meanwhile.
    std::shared_ptr<ChildProcess> child;
    {
      std::lock_guard lock(proc_mutex_);
      child = proc_;
    }
    // Polled before each probe, so a child that dies while loading is reported with its exit code
    // at once and not after the full timeout.
    if (child && child->poll()) {
      throw RuntimeError("llama-server exited early (code " + std::to_string(child->return_code().value_or(-1)) + ")");
    }
    http::Request probe;
    probe.url = health;
    probe.connect_timeout_sec = probe_timeout_sec_;
    probe.read_timeout_sec = probe_timeout_sec_;
    probe.follow_redirects = true;
    // A final 200 is enough: the transfer stops at its headers, so a body cut short does not matter.
    bool ready = false;
    probe.on_headers = [&ready](int status, const http::Headers&) {
      ready = status == 200;
      return !ready;
    };
    try {
      // Another final status, such as 503 while the model is loading, falls through to the sleep
      // and the next probe.
      if (http::perform(probe).status == 200) return;
    } catch (const http::TransportError& error) {
      // Stopping at the headers can itself surface as a TransportError, so ready is tested before
      // the failure kind; otherwise a healthy server could be taken for an aborted transfer.
      if (ready) return;
      // Refused, reset, stalled or any other failed read or write: not ready yet. A reply that is not
      // HTTP at all ends the wait.
      if (error.kind() == http::FailureKind::Protocol || error.kind() == http::FailureKind::Aborted) {
        close();
        throw RuntimeError(std::string("llama-server health check failed: ") + error.what());
      }
    } catch (...) {
      close();
      throw;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(probe_interval_sec_));
  }
  close();
  throw TimeoutError("llama-server not ready within " + py_float_repr(timeout) + "s");
}

void tl_anpr_mmc_local::close() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(proc_mutex_);
    child = proc_;
  }
  // Runs without the lock, because with the default timings the two waits can take 20 seconds and
  // child_pid() would block as long. If it throws, proc_ stays set and a later close() tries
  // again.
  if (child && owns_) child->stop(stop_timings_);
  std::lock_guard lock(proc_mutex_);
  // Cleared only if it still holds the child taken above, so a pointer changed in the meantime is
  // left alone.
  if (proc_ == child) proc_.reset();
}

std::optional<int> tl_anpr_mmc_local::child_pid() const {
  std::lock_guard lock(proc_mutex_);
  if (!proc_) return std::nullopt;
  return proc_->pid();
}

std::pair<Json, double> tl_anpr_mmc_local::generate(const cv::Mat& rgb) const {
  cv::Mat image = rgb;
  const double s = static_cast<double>(target_long_) / std::max(image.cols, image.rows);
  // Mostly matters for whole frames, since crops arrive scaled to target_long_ already. With a
  // target of 960, a 1920 x 1080 frame is halved to 960 x 540.
  if (s < 1.0) {
    image = resize_like_pillow(image, std::max(1, static_cast<int>(image.cols * s)),
                               std::max(1, static_cast<int>(image.rows * s)), ResampleFilter::Bicubic);
  }
  cv::Mat bgr;
  cv::cvtColor(image, bgr, cv::COLOR_RGB2BGR);
  const std::string jpeg = encode_jpeg_bgr(bgr, static_cast<int>(jpeg_q_));

  Json image_part = Json::object();
  image_part["type"] = "image_url";
  // The picture travels inside the JSON as a data URL, so the server needs no access to our files.
  image_part["image_url"] = Json::object({{"url", "data:image/jpeg;base64," + base64(jpeg)}});
  Json text_part = Json::object();
  text_part["type"] = "text";
  text_part["text"] = prompt_;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = Json::array({image_part, text_part});
  Json body = Json::object();
  body["messages"] = Json::array({message});
  // Temperature 0 makes the model take its most likely token at each step, which keeps answers
  // steady for the same picture.
  body["temperature"] = 0;
  body["max_tokens"] = max_tok_;

  http::Request request;
  request.method = "POST";
  request.url = server_url_ + "/v1/chat/completions";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json_dumps(body);
  request.connect_timeout_sec = request_timeout_sec_;
  request.read_timeout_sec = request_timeout_sec_;

  // Started after the JPEG and body are built, and read again once the reply is parsed, so the
  // figure covers the transfer, the model and parsing.
  const double started = monotonic_seconds();
  http::Response response;
  try {
    response = http::perform(request);
  } catch (const http::TransportError& error) {
    if (error.kind() == http::FailureKind::NoReply) {
      throw ConnectionError("llama-server unreachable at " + server_url_ + ": " + error.what());
    }
    if (error.kind() == http::FailureKind::Timeout) throw TimeoutError(std::string("llama-server: ") + error.what());
    throw RuntimeError(std::string("llama-server request failed: ") + error.what());
  }
  if (response.status < 200 || response.status > 299) {
    throw RuntimeError("llama-server answered HTTP " + std::to_string(response.status) +
                       (response.reason.empty() ? "" : " " + response.reason));
  }
  const Json reply = json_loads(response.body);
  const double seconds = monotonic_seconds() - started;
  // A reply of the wrong shape throws from here on and ends the whole enrich call. Only the
  // content itself is handed back unchecked, for the caller to judge.
  if (!reply.is_object() || !reply.contains("choices")) throw KeyError("choices");
  const Json& choices = reply["choices"];
  if (!choices.is_array() || choices.empty()) throw IndexError("list index out of range");
  const Json& first = choices[0];
  if (!first.is_object() || !first.contains("message")) throw KeyError("message");
  const Json& message_reply = first["message"];
  if (!message_reply.is_object() || !message_reply.contains("content")) throw KeyError("content");
  return {message_reply["content"], seconds};
}

Json tl_anpr_mmc_local::enrich(const cv::Mat& bgr, const Json& anpr_results) {
  const double started = monotonic_seconds();
  if (bgr.empty() || bgr.type() != CV_8UC3) throw ValueError("img must be an 8-bit H x W x 3 BGR image array");
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  if (!anpr_results.is_array()) throw TypeError("anpr_results must be a list of plate mappings");

  Json results = Json::array();
  double model_seconds = 0.0;
  for (const Json& entry : anpr_results) {
    if (!entry.is_object()) throw TypeError("anpr_results entries must be mappings");
    const auto box = entry.find("ltrb");
    // A plate without a usable box is described from the whole frame.
    const cv::Mat image = box != entry.end() && truthy(*box) ? expand_crop(rgb, *box, expand10_, target_long_) : rgb;
    auto [content, seconds] = generate(image);
    model_seconds += seconds;
    Json record;
    try {
      // Null content is passed on as "no text", while a number, list or object is rejected here.
      if (!content.is_null() && !content.is_string()) throw TypeError("answer is not text");
      record = to_mmc(extract_json(content.is_string() ? std::optional(content.get<std::string>()) : std::nullopt));
    } catch (const std::exception&) {
      // An unreadable answer costs only its own plate. Pushing a default record keeps results in
      // step with anpr_results, index by index.
      record = default_mmc_record();
    }
    results.push_back(std::move(record));
  }
  Json reply = Json::object();
  reply["results"] = std::move(results);
  // Sums the generate timings alone, while "mmc_request_sec" also includes colour conversion,
  // cropping and encoding.
  reply["mmc_model_sec"] = py_round(model_seconds, 3);
  reply["mmc_request_sec"] = py_round(monotonic_seconds() - started, 3);
  reply["mmc_backend"] = "local";
  return reply;
}

}  // namespace tolvane::mmc
