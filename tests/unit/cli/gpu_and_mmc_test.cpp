// The pure functions of the setup commands: the platform refusals of gpu-setup and the size texts of
// mmc-uninstall.
#include <gtest/gtest.h>

#include "cli/gpu_setup.hpp"
#include "cli/mmc_setup.hpp"

namespace tolvane::cli {
namespace {

// Each row gives both results at once: a target is expected to be supported exactly when its
// reason is empty. The rows show that "gpu" is refused in the same words as "cuda", that "aarch64"
// and "arm64" both count as ARM on Linux, and that a Mac gets the macOS text whatever its machine
// type.
TEST(GpuSetup, PlatformRefusals) {
  const std::string mac = "onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel Macs use CPU "
                          "inference. Run: tl-anpr gpu-setup cpu";
  const std::string arm = "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. "
                          "Run: tl-anpr gpu-setup cpu";
  struct Case {
    const char *target, *system, *machine;
    std::string reason;  // empty: supported
  };
  const Case cases[] = {
      {"cuda", "Darwin", "arm64", mac},
      {"gpu", "Darwin", "x86_64", mac},
      {"gpu", "Linux", "aarch64", arm},
      {"cuda", "Linux", "arm64", arm},
      {"cuda", "Linux", "x86_64", ""},
      {"cuda", "Windows", "amd64", ""},
      {"directml", "Linux", "x86_64",
       "onnxruntime-directml is Windows-only (detected: Linux). Run: tl-anpr gpu-setup cpu or cuda."},
      {"directml", "Windows", "amd64", ""},
      {"cpu", "Darwin", "arm64", ""},
      {"cpu", "Linux", "aarch64", ""},
  };
  for (const Case& c : cases) {
    auto [supported, reason] = gpu_target_supported(c.target, c.system, c.machine);
    EXPECT_EQ(supported, c.reason.empty()) << c.target << " " << c.system;
    EXPECT_EQ(reason, c.reason);
  }
}

// The version is a literal, so moving to another runtime means changing this line as well.
TEST(GpuSetup, PinnedToTheRuntimeOfThisBuild) { EXPECT_EQ(build_onnxruntime_version(), "1.31.1"); }

// Units step by 1024, and the unit is chosen before rounding: 1048575 is one byte short of a
// megabyte, so it stays in KB and prints 1023.999 as "1024.0 KB". GB is the last step, hence
// 1099511627776 gives "1024.0 GB".
TEST(MmcUninstall, SizeTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},    {1048576, "1.0 MB"},
      {1610612736, "1.5 GB"}, {1099511627776, "1024.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(fmt_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace tolvane::cli
