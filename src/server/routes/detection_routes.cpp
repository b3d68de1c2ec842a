/*
 * Turns HTTP requests into recognition jobs and their results into JSON replies. A single-image
 * request is reduced to a Work value by read_request, carried through the pools by run_detection
 * and wrapped as an envelope by single_image_handler. A batch becomes one job per file, started
 * together by run_all, and each file succeeds or fails on its own. Handlers hold the worker slot
 * in a shared pointer while their jobs run. Failures of single images and of batch items add to
 * one shared error counter, while requests refused with an HttpError do not.
 */
#include "server/routes/detection_routes.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/errors.hpp"
#include "server/core/module_globals.hpp"
#include "server/core/process_image.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "server/http/params.hpp"
#include "server/routes/detection_envelope.hpp"
#include "server/routes/image_url_fetch.hpp"

namespace tolvane::server::routes {

// The shift by 20 turns bytes into whole MiB: 32 << 20 bytes reads "Image exceeds 32 MiB". A bound
// that is not a whole number of MiB would be rounded down in this text.
std::string too_large_detail() {
  return "Image exceeds " + std::to_string(max_image_bytes >> 20) + " MiB";
}

namespace {

namespace asio = boost::asio;
using http::HttpError;
using http::Request;
using http::Response;

enum class Transport { file, base64, binary, url };

// What tells one single-image route from another. The handler keeps its own copy, and log_prefix
// ends in ": " because the failure text is appended to it directly.
struct RouteKind {
  Transport transport;
  int use_mmc;
  std::string log_prefix;
};

// Null gives no value. Anything else that is not text is written out as Python's str() would, so a
// region of 5 becomes "5" instead of failing.
std::optional<std::string> text_or_none(const Json &value) {
  if (value.is_null())
    return std::nullopt;
  return value.is_string() ? value.get<std::string>() : py_str(value);
}

// What a route hands the worker: everything needed to get the bytes there, so
// that decoding base64 or downloading never runs on an I/O thread.
struct Work {
  Transport transport = Transport::binary;
  std::string payload; // bytes, base64 text or URL
  core::ImageJob job;
};

// Runs once per Work, because the payload is moved out unless it is base64 text. The local string
// keeps the image bytes alive until process_image returns.
Json run_work(Work &work) {
  const std::string bytes = work.transport == Transport::base64
                                ? b64decode(work.payload)
                                : std::move(work.payload);
  work.job.image_bytes = bytes;
  return core::process_image(work.job);
}

// The parts of one request, read on the I/O thread (cheap, no decoding).
Work read_request(Request &request, const RouteKind &kind) {
  Work work;
  work.transport = kind.transport;
  work.job.client_ip = request.client_host;
  work.job.use_mmc = kind.use_mmc;
  work.job.store = request.args.boolean("store");
  work.job.source = core::clean_source(request.args.text("source"));
  switch (kind.transport) {
  case Transport::file:
    work.payload = request.args.file("image").value;
    work.job.region = request.args.text("region");
    break;
  case Transport::base64: {
    const Json &data = request.args.body("data");
    const std::string &text = data.at("image").get_ref<const std::string &>();
    // Measured as text, before anything is decoded or copied. The bound is 44739244 characters for
    // 32 MiB of image plus 2097152 for line breaks, 46836396 in all.
    if (text.size() > max_base64_chars)
      throw HttpError(413, too_large_detail());
    work.payload = text;
    work.job.region = text_or_none(data.value("region", Json(nullptr)));
    break;
  }
  case Transport::binary:
    // Moves the body instead of copying up to 32 MiB, so request.body must not be read after this
    // point.
    work.payload = std::move(request.body);
    work.job.region = request.args.text("region");
    break;
  case Transport::url: {
    const Json body = json_loads_body(request.body);
    if (!body.is_object()) {
      throw TypeError(std::string("'") + py_type_name(body) +
                      "' object has no attribute 'get'");
    }
    const Json url = body.value("url", Json(nullptr));
    // Covers a missing field, null and the empty string alike. Values of another type that count
    // as true, such as a number other than zero, go on to the type check below.
    if (!truthy(url))
      throw HttpError(400, "Missing 'url' field");
    if (!url.is_string())
      throw TypeError(std::string("'") + py_type_name(url) +
                      "' object has no attribute 'decode'");
    work.payload = url.get<std::string>();
    // A first check before any fetch thread is taken. The handler catches the same error again for
    // the download itself, and both answer 400 with the same detail.
    try {
      reject_internal_url(work.payload);
    } catch (const InternalUrlError &) {
      throw HttpError(400, internal_url_detail);
    }
    work.job.region = text_or_none(body.value("region", Json(nullptr)));
    break;
  }
  }
  // A URL payload is still an address here and base64 was measured as text above, so this byte
  // count is meaningful just for the file and binary forms.
  if (kind.transport != Transport::url && kind.transport != Transport::base64 &&
      work.payload.size() > max_image_bytes) {
    throw HttpError(413, too_large_detail());
  }
  return work;
}

// Takes Work by value so that the coroutine frame owns the payload across its suspensions. A URL
// passes through two pools in turn; the other transports go straight to the workers.
asio::awaitable<Json> run_detection(Work work) {
  if (work.transport == Transport::url) {
    // Download on the fetch threads, then recognise on the workers.
    auto download = [url = work.payload] {
      // The size bound for URL images is handed to the fetch, since read_request saw just the
      // address.
      return fetch_image_url(url, FetchLimits{.max_bytes = max_image_bytes});
    };
    work.payload =
        co_await http::run_in_pool(url_fetch_pool(), std::move(download));
    // The payload now holds image bytes instead of an address, and the tag has to follow it.
    work.transport = Transport::binary;
  }
  // Held in this frame until the job has finished, because run_in_pool is given a plain reference
  // to the slot.
  const std::shared_ptr<http::WorkerPoolSlot> slot = core::worker_slot();
  // Mutable because run_work moves the payload out of the captured Work.
  auto job = [work = std::move(work)]() mutable { return run_work(work); };
  co_return co_await http::run_in_pool(*slot, std::move(job));
}

// An HttpError passes through with its status, while another exception becomes an error envelope,
// is counted and is logged. The coroutine reads kind through the lambda object after it resumes,
// so the stored handler must outlive the requests it serves.
http::Handler single_image_handler(RouteKind kind) {
  return [kind](Request &request) -> asio::awaitable<Response> {
    std::string failure;
    try {
      Work work = read_request(request, kind);
      Json result = co_await run_detection(std::move(work));
      Json envelope = without_nulls(build_response(result));
      co_return Response(envelope);
    } catch (const HttpError &) {
      throw;
    } catch (const InternalUrlError &) {
      throw HttpError(400, internal_url_detail);
    } catch (const std::exception &error) {
      // Copies the text, as what() points into an exception that ends with this block. Success and
      // HttpError have left by now, so the code after the try runs for failures alone.
      failure = error.what();
    }
    ++core::state().error_count;
    core::add_log(kind.log_prefix + failure, "error");
    Json envelope = without_nulls(error_response(failure));
    co_return Response(envelope);
  };
}

// Runs every job on the pool at once and resumes when all have finished;
// results in job order.
using Outcome = std::pair<Json, std::exception_ptr>;

asio::awaitable<std::vector<Outcome>>
run_all(http::WorkerPoolSlot &slot, std::vector<std::function<Json()>> jobs) {
  // Sized up front so that each job writes to its own element and no lock is needed. Shared
  // ownership keeps the vector alive for as long as a job may write to it.
  auto outcomes = std::make_shared<std::vector<Outcome>>(jobs.size());
  // With no jobs nothing would ever bring the counter to zero, and the awaiting coroutine would
  // never resume.
  if (!jobs.empty()) {
    auto operation =
        asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&slot, outcomes](auto handler,
                              std::vector<std::function<Json()>> work) {
              // Must be read before the handler is moved from on the next statement.
              auto executor = asio::get_associated_executor(handler);
              auto shared =
                  std::make_shared<decltype(handler)>(std::move(handler));
              // Starts at the full count before the first job is submitted. Counting up during
              // submission would let a quick first job reach zero while others were still waiting
              // to be queued.
              auto remaining =
                  std::make_shared<std::atomic<std::size_t>>(work.size());
              auto finish_one = [shared, executor, remaining] {
                // The decrement is atomic, so exactly one finisher sees zero and the handler runs
                // once. Posting to its executor resumes the coroutine there instead of on a worker
                // thread.
                if (--*remaining == 0)
                  asio::post(executor, [shared]() mutable { (*shared)(); });
              };
              for (std::size_t i = 0; i < work.size(); ++i) {
                std::function<void()> run = [outcomes, i, job = std::move(work[i]), finish_one] {
                  // An exception is kept as this job's outcome. If it escaped, finish_one would be
                  // skipped and the batch would never complete.
                  try {
                    (*outcomes)[i].first = job();
                  } catch (...) {
                    (*outcomes)[i].second = std::current_exception();
                  }
                  finish_one();
                };
                // A job that could not be queued will never count itself down, so that is done
                // here on its behalf and the remaining jobs are still submitted.
                try {
                  http::detail::submit_to(slot, run);
                } catch (...) {
                  (*outcomes)[i].second = std::current_exception();
                  finish_one();
                }
              }
            },
            asio::use_awaitable, std::move(jobs));
    co_await std::move(operation);
  }
  // Moving is possible because the counter reached zero after the last write to any element.
  co_return std::move(*outcomes);
}

// Flattens a stored exception to one line for a batch item. An HttpError keeps its status in
// front: status 413 with the detail "Image exceeds 32 MiB" reads "413: Image exceeds 32 MiB".
std::string failure_text(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError &http_error) {
    const Json &detail = http_error.detail();
    return std::to_string(http_error.status()) + ": " +
           (detail.is_string() ? detail.get<std::string>() : py_str(detail));
  } catch (const std::exception &other) {
    return other.what();
  } catch (...) {
    return "unknown error";
  }
}

http::Handler batch_handler(int use_mmc) {
  return [use_mmc](Request &request) -> asio::awaitable<Response> {
    // A reference into the request, used again after the await for the file names, so the request
    // has to outlive the whole batch.
    const std::vector<http::FormPart> &files = request.args.files("images");
    if (files.size() > max_batch_images) {
      throw HttpError(400, "Too many images: at most " +
                               std::to_string(max_batch_images) + " per batch");
    }
    core::ImageJob common;
    common.client_ip = request.client_host;
    common.region = request.args.text("region");
    common.use_mmc = use_mmc;
    common.store = request.args.boolean("store");
    common.source = core::clean_source(request.args.text("source"));

    std::vector<std::function<Json()>> jobs;
    for (const http::FormPart &part : files) {
      // Each job copies the shared settings and owns its image through a shared pointer, so
      // copying the std::function does not copy the picture.
      jobs.emplace_back([common, bytes = std::make_shared<std::string>(
                                     part.value)]() mutable {
        common.image_bytes = *bytes;
        // Built inside the job, so a result with a missing key fails that one item instead of the
        // whole reply.
        return build_response(core::process_image(common));
      });
    }
    const std::shared_ptr<http::WorkerPoolSlot> slot = core::worker_slot();
    std::vector<Outcome> outcomes = co_await run_all(*slot, std::move(jobs));
    Json items = Json::array();
    std::int64_t total_plates = 0;
    for (std::size_t index = 0; index < files.size(); ++index) {
      const auto &filename = files[index].filename;
      Json item = Json::object();
      item["index"] = index;
      // A part with no name or an empty one is named by its position, so the third file becomes
      // "image_2".
      item["filename"] = filename && !filename->empty()
                             ? *filename
                             : "image_" + std::to_string(index);
      const Outcome &outcome = outcomes[index];
      if (outcome.second) {
        ++core::state().error_count;
        item["success"] = false;
        item["error"] = failure_text(outcome.second);
      } else {
        item["success"] = true;
        // The envelope's own success field is left out, so the true set above keeps meaning that
        // the job ended without an exception.
        for (const auto &[key, value] : outcome.first.items()) {
          if (key != "success")
            item[key] = value;
        }
        // Reading a const object with [] requires the key to exist; build_response fills results
        // in each envelope.
        total_plates +=
            static_cast<std::int64_t>(outcome.first["results"].size());
      }
      items.push_back(std::move(item));
    }
    Json reply = Json::object();
    reply["total_images"] = files.size();
    reply["total_plates"] = total_plates;
    reply["results"] = std::move(items);
    co_return Response(reply);
  };
}

http::BodyModel base64_model() {
  http::BodyModel model{
      "Base64ImageRequest",
      {http::ModelField{"image", http::ParamType::string, true, nullptr, false},
       http::ModelField{"region", http::ParamType::string, false, nullptr,
                        true}}};
  // The longest image text, with room for the region, the JSON around them
  // and escapes ("\/", "\n") in the text.
  model.max_bytes = max_base64_chars + (std::size_t{1} << 20);
  model.too_large_detail = too_large_detail();
  return model;
}

// Both travel in the query string even where the rest comes from a form or a JSON body. The
// request readers look them up by these exact names.
std::vector<http::Param>
with_store_and_source(std::vector<http::Param> params) {
  params.push_back(http::query("store", http::ParamType::boolean, true));
  params.push_back(http::query("source", http::ParamType::string));
  return params;
}

} // namespace

http::WorkerPool &url_fetch_pool() {
  // Created on first use and never destroyed, so no destructor runs for it at process exit.
  static auto *const pool = std::make_unique<http::WorkerPool>(url_fetch_threads).release();
  return *pool;
}

void register_detection_routes(http::Router &router) {
  struct Family {
    const char *prefix;
    int use_mmc;
    const char *tag;
    const char *log_label;
    const char *base64_description;
    const char *binary_description;
    const char *url_description;
  };
  const Family families[] = {
      {"/api/anpr", 0, "Detection", "ANPR",
       "Detect plates from a base64-encoded image (local only, no MMC).",
       "Detect plates from raw binary image data (local only, no MMC).",
       "Detect plates from an image URL (local only, no MMC)."},
      {"/api/anpr/mmc", 1, "Detection + MMC", "ANPR+MMC",
       "Detect plates and MMC from a base64-encoded image.",
       "Detect plates and MMC from raw binary image data.",
       "Detect plates and MMC from an image URL."},
  };
  const http::ResponseModel envelope{"ANPRResponse", envelope_schemas()};
  // Two passes of five routes each. The second pass gives, for example, "/api/anpr/mmc/url" under
  // the name "anpr_mmc_url".
  for (const Family &family : families) {
    const std::string prefix = family.prefix;
    const std::string label = family.log_label;
    const std::string name = family.use_mmc != 0 ? "anpr_mmc_" : "anpr_";
    const std::vector<std::string> tags = {family.tag};
    const int use_mmc = family.use_mmc;
    router.add(
        "POST", prefix,
        http::RouteInfo{.name = name + "file",
                        .tags = tags,
                        .params = with_store_and_source(
                            {http::file_param("image"), http::form("region")}),
                        .response_model = envelope},
        single_image_handler({Transport::file, use_mmc, label + " error: "}));
    router.add("POST", prefix + "/base64",
               http::RouteInfo{.name = name + "base64",
                               .tags = tags,
                               .description = family.base64_description,
                               .params = with_store_and_source(
                                   {http::body_param("data", base64_model())}),
                               .response_model = envelope},
               single_image_handler(
                   {Transport::base64, use_mmc, label + " base64 error: "}));
    // The whole body is the image here, so region has to come from the query string.
    router.add("POST", prefix + "/binary",
               http::RouteInfo{.name = name + "binary",
                               .tags = tags,
                               .description = family.binary_description,
                               .params = with_store_and_source({http::query(
                                   "region", http::ParamType::string)}),
                               .response_model = envelope},
               single_image_handler(
                   {Transport::binary, use_mmc, label + " binary error: "}));
    router.add("POST", prefix + "/url",
               http::RouteInfo{.name = name + "url",
                               .tags = tags,
                               .description = family.url_description,
                               .params = with_store_and_source({}),
                               .response_model = envelope},
               single_image_handler(
                   {Transport::url, use_mmc, label + " URL error: "}));
    // Declares no response model, since the reply holds totals and a list of items instead of a
    // single envelope.
    router.add("POST", prefix + "/batch",
               http::RouteInfo{
                   .name = name + "batch",
                   .tags = tags,
                   .params = with_store_and_source(
                       {http::files_param("images"), http::form("region")})},
               batch_handler(use_mmc));
  }
}

} // namespace tolvane::server::routes
