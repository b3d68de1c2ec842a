#pragma once
// Client of the maker's cloud make/model/colour service: one multipart POST per frame (the JPEG and
// the plate list), and the account's usage query. Holds no connection, thread or file.
#include <cstdint>
#include <string>

#include "common/pyform.hpp"
#include "mmc/frame_jpeg.hpp"
#include "sdk/plate_types.hpp"

namespace tolvane::mmc {

struct CloudSettings {
  std::string endpoint = "https://mmc.tolvane.ai/v1/mmc/anpr";
  std::string secret_header = "X-MMC-Secret";
};

// The settings a new client takes: the defaults, unless set_cloud_settings (tests: a loopback
// stand-in) fixed others. The credential travels over HTTPS only; plain http:// is accepted for a
// loopback host alone.
CloudSettings cloud_settings();
void set_cloud_settings(const CloudSettings& settings);

// The multipart body of one enrichment request, byte for byte.
std::string build_enrich_body(const std::string& boundary, const std::string& user, const std::string& credential,
                              const std::string& jpeg, const Json& anpr_results);

// "<endpoint before its first /v1/>/v1/mmc/usage".
std::string usage_address(const std::string& endpoint);

class tl_anpr_mmc : public sdk::EnrichmentApi {
 public:
  // RuntimeError "MMC endpoint unavailable" when the endpoint setting is empty; RuntimeError when it
  // would send the credential over plain HTTP to a non-loopback host.
  tl_anpr_mmc(std::string user_name, const std::string& credential, std::string mmc_secret = "",
              const CloudSettings& settings = cloud_settings());

  // The pipeline's call: the BGR frame, the plate list, timeout 10 s.
  Json enrich(const cv::Mat& bgr, const Json& anpr_results) override;
  // anpr_results: null or a list. ValueError "Empty ANPR results" / "Invalid image"; RuntimeError for
  // every failure of the request.
  Json enrich(const FrameImage& image, const Json& anpr_results, std::int32_t timeout = 10);
  // The usage report, or {"error": text}. Never throws for service, network or reply failures.
  Json status(std::int32_t timeout = 10) const;

  Json post_mmc_anpr(const std::string& img_bytes, const Json& anpr_results, std::int32_t timeout) const;

  const std::string& user() const { return user_; }
  const std::string& credential() const { return credential_; }
  const std::string& mmc_secret() const { return mmc_secret_; }
  const std::string& url() const { return url_; }
  const std::string& secret_header() const { return header_; }

 private:
  std::string user_;
  std::string credential_;
  std::string mmc_secret_;
  std::string url_;
  std::string header_;
  std::string protocols_;
};

}  // namespace tolvane::mmc
