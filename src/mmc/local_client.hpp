#pragma once
// On-device make/model/colour backend: a client of a llama.cpp llama-server serving the Qwen3-VL
// vision-language model, either a child it starts and owns or a server already running elsewhere.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "common/pyform.hpp"
#include "mmc/child_process.hpp"
#include "sdk/plate_types.hpp"

namespace tolvane::mmc {

struct LocalClientOptions {
  std::optional<std::string> model_path;
  std::optional<std::string> mmproj_path;
  std::optional<std::string> server_url;  // present (even empty): attach to it, own nothing
  std::optional<std::string> server_bin;
  std::int64_t n_gpu_layers = 99;
  std::int64_t ctx = 4096;
  std::string host = "127.0.0.1";
  std::optional<std::int64_t> port;  // absent or 0: a free port
  double startup_timeout = 180.0;
  double mmc_expand = 12.0;
  std::int64_t target_long = 1280;
  std::int64_t max_new_tokens = 160;
  std::int64_t jpeg_quality = 90;
  std::optional<std::string> sha256_llm;
  std::optional<std::string> sha256_mmproj;
  std::optional<std::string> hf_endpoint;
  bool allow_download = true;

  // Pacing of the readiness wait, the stop sequence and the chat requests; tests shorten them.
  double probe_interval_sec = 0.5;
  double probe_timeout_sec = 2.0;
  double request_timeout_sec = 180.0;
  StopTimings stop_timings;
};

class tl_anpr_mmc_local : public sdk::EnrichmentApi {
 public:
  // Start road: resolves the model files and the program, starts llama-server and waits for its
  // health route. Attach road (server_url present): nothing is started or checked.
  explicit tl_anpr_mmc_local(const LocalClientOptions& options = {});
  ~tl_anpr_mmc_local() override;
  tl_anpr_mmc_local(const tl_anpr_mmc_local&) = delete;
  tl_anpr_mmc_local& operator=(const tl_anpr_mmc_local&) = delete;

  // {"results": one record per plate, "mmc_model_sec", "mmc_request_sec", "mmc_backend": "local"}.
  Json enrich(const cv::Mat& bgr, const Json& anpr_results) override;
  // One chat request for an RGB image: the answer's "content" and the request's seconds.
  std::pair<Json, double> generate(const cv::Mat& rgb) const;

  // Stops an owned child that still runs (SIGTERM to its group, then SIGKILL); idempotent.
  void close();

  const std::string& server_url() const { return server_url_; }
  std::optional<int> port() const { return port_; }
  bool owns() const { return owns_; }
  // Process id of the owned child while it is held, else nullopt.
  std::optional<int> child_pid() const;
  const std::string& prompt() const { return prompt_; }
  std::int64_t expand10() const { return expand10_; }
  std::int64_t target_long() const { return target_long_; }
  std::int64_t max_tokens() const { return max_tok_; }
  std::int64_t jpeg_quality() const { return jpeg_q_; }

 private:
  void spawn(const std::string& server_bin, const std::string& llm, const std::string& mmproj, std::int64_t ngl,
             std::int64_t ctx, const std::string& host, int port, double timeout);
  void wait_ready(double timeout);

  std::string server_url_;
  std::optional<int> port_;
  bool owns_ = false;
  std::string prompt_;
  std::int64_t expand10_ = 120;
  std::int64_t target_long_ = 1280;
  std::int64_t max_tok_ = 160;
  std::int64_t jpeg_q_ = 90;
  double probe_interval_sec_ = 0.5;
  double probe_timeout_sec_ = 2.0;
  double request_timeout_sec_ = 180.0;
  StopTimings stop_timings_;

  mutable std::mutex proc_mutex_;
  std::shared_ptr<ChildProcess> proc_;
};

// The image sent for one plate: the box widened by expand10/10 box sizes on each side (clamped to
// the frame), scaled with Lanczos so that its long side is target_long. The whole image when the
// widened box is empty. A box that cannot be cut (not finite, or inverted far outside the frame)
// also gives the whole image, so one bad box does not cost the other plates their records.
// TypeError/ValueError when ltrb is not a sequence of four numbers.
cv::Mat expand_crop(const cv::Mat& rgb, const Json& ltrb, std::int64_t expand10, std::int64_t target_long);

}  // namespace tolvane::mmc
