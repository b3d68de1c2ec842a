#pragma once
// The reader region of one request. The server holds one shared reader; instead
// of switching its region for every request (two requests would read with each
// other's alphabets), a request resolves its region once and reads with it,
// leaving the shared reader untouched.
#include <optional>
#include <string>
#include <vector>

#include "sdk/plate_types.hpp"
#include "sdk/reader.hpp"
#include "server/core/server_state.hpp"

namespace tolvane::server::core {

// The region a request reads with: the reader's region in force when `region`
// is absent or empty or names that key (after lower-casing and trimming), else
// `region` resolved as set_region would.
sdk::RegionSelection
region_for_request(const sdk::tl_anpr_ocr_v17_base &reader,
                   const std::optional<std::string> &region);

// The shared reader seen through one request's region.
class RegionBoundReader : public sdk::PlateReaderApi {
public:
  RegionBoundReader(Reader reader, sdk::RegionSelection region)
      : reader_(std::move(reader)), region_(std::move(region)) {}
  std::vector<sdk::PlateReading>
  predict(const std::vector<cv::Mat> &crops_bgr) override {
    return reader_->predict(crops_bgr, region_);
  }
  const sdk::RegionSelection &region() const { return region_; }

private:
  Reader reader_;
  sdk::RegionSelection region_;
};

} // namespace tolvane::server::core
