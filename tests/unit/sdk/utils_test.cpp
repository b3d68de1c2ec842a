/*
 * Checks the helpers that detectors and sessions rest on: box suppression and overlap, backend
 * names, and the choice of providers. The numeric tests use small boxes whose overlaps can be
 * worked out by hand. The provider tests run against the real ONNX Runtime and expect a machine
 * without usable CUDA, so they would fail on one that has it.
 */
#include "sdk/utils.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.hpp"
#include "sdk_test_support.hpp"

namespace tolvane::sdk {
namespace {

TEST(Nms, KeepsBestFirstAndSuppressesOnlyAboveTheThreshold) {
  // Boxes 0 and 1 overlap with IoU 0.81; box 2 is apart; box 3 overlaps box 1 by exactly 0.5.
  std::vector<Box> boxes = {{0, 0, 10, 10}, {1, 1, 10, 10}, {20, 20, 30, 30}, {1, 1, 10, 5.5f}};
  std::vector<float> scores = {0.5f, 0.9f, 0.3f, 0.4f};
  // By score the order is 1, 0, 3, 2. Box 1 removes box 0 (0.81 is above 0.5), but box 3 at
  // exactly 0.5 stays.
  EXPECT_EQ(nms(boxes, scores, 0.5f), (std::vector<std::int64_t>{1, 3, 2}));
  EXPECT_EQ(nms(boxes, scores, 0.9f), (std::vector<std::int64_t>{1, 0, 3, 2}));
  // With a threshold of 0 any overlap suppresses, so 0 and 3 go; box 2 has an overlap of 0, which
  // is not above 0.
  EXPECT_EQ(nms(boxes, scores, 0.0f), (std::vector<std::int64_t>{1, 2}));
}

TEST(Nms, EqualScoresKeepTheirOrderAndBadSizesAreRefused) {
  std::vector<Box> boxes = {{0, 0, 1, 1}, {5, 5, 6, 6}, {9, 9, 10, 10}};
  EXPECT_EQ(nms(boxes, {0.7f, 0.7f, 0.7f}), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_TRUE(nms({}, {}).empty());
  // A NaN score ranks last. Comparing it directly would break the ordering a sort relies on, so
  // this case must be kept when the sort changes.
  EXPECT_EQ(nms(boxes, {std::nanf(""), 0.2f, 0.7f}), (std::vector<std::int64_t>{2, 1, 0}));
  // Three boxes with one score are refused, as the missing scores would otherwise be read past the
  // end.
  EXPECT_THROW(nms(boxes, {0.1f}), ValueError);
}

TEST(ComputeIou, AgainstEachBox) {
  // The second box shares 5 x 10 = 50 with the first, and the union is 100 + 100 - 50 = 150. The
  // last box has no width, so its overlap is 0 even though it lies inside.
  auto overlaps = compute_iou({0, 0, 10, 10}, {{0, 0, 10, 10}, {5, 0, 15, 10}, {20, 20, 30, 30}, {3, 3, 3, 9}});
  ASSERT_EQ(overlaps.size(), 4u);
  EXPECT_FLOAT_EQ(overlaps[0], 1.0f);
  EXPECT_FLOAT_EQ(overlaps[1], 50.0f / 150.0f);
  EXPECT_FLOAT_EQ(overlaps[2], 0.0f);
  EXPECT_FLOAT_EQ(overlaps[3], 0.0f);
}

// Case and outer spaces are ignored and an empty name means auto. A name without an alias, such as
// rocm, passes through and is not refused here.
TEST(NormalizeBackend, CanonicalNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"auto", "auto"}, {"", "auto"},       {" CUDA ", "cuda"}, {"DirectML", "dml"}, {"dml", "dml"},
      {"cpu", "cpu"},   {"TensorRT", "trt"}, {"trt", "trt"},    {"rocm", "rocm"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(normalize_backend(given), expected) << given;
}

TEST(SessionBackend, NamesWhatTheFirstProviderRunsOn) {
  EXPECT_EQ(backend_of_providers({"CUDAExecutionProvider", "CPUExecutionProvider"}), "cuda");
  EXPECT_EQ(backend_of_providers({"DmlExecutionProvider", "CPUExecutionProvider"}), "dml");
  EXPECT_EQ(backend_of_providers({"CPUExecutionProvider"}), "cpu");
  // An unknown first provider gives no backend at all, not a fallback to cpu.
  EXPECT_EQ(backend_of_providers({"SomethingElse"}), std::nullopt);
  EXPECT_EQ(backend_of_providers({}), std::nullopt);
}

TEST(BackendUnavailable, IsAWarning) {
  testing::ConsoleCapture console;
  backend_unavailable("cuda");
  ASSERT_EQ(console.warnings().size(), 1u);
  EXPECT_EQ(console.warnings()[0], "Backend 'cuda' is not available on this machine; using CPU instead.");
  EXPECT_TRUE(console.lines().empty());
}

TEST(CudaRuntime, ProblemIsReportedOnThisCpuOnlyMachine) {
  testing::SeamReset reset;
  // Tests may claim CUDA is there; the problem check looks at the real runtime.
  ort::override_available_providers_for_testing({"CUDAExecutionProvider", "CPUExecutionProvider"});
  EXPECT_FALSE(cuda_runtime_problem().empty());
  // Preparing the GPU runtime must tolerate the very problem reported above.
  EXPECT_NO_THROW(prepare_gpu_runtime());
}

TEST(OnnxRuntime, ListsOnlyProvidersThatCanRun) {
  auto providers = ort::available_providers();
  ASSERT_FALSE(providers.empty());
  // CPU comes last because the list is in order of preference and CPU is the fallback.
  EXPECT_EQ(providers.back(), "CPUExecutionProvider");
  for (const auto& provider : providers) EXPECT_NE(provider, "CUDAExecutionProvider");
}

TEST(OnnxRuntime, SessionsFromBytesReportTheirProvidersAndRefuseGarbage) {
  std::ifstream file(testing::fixture("detector_fixture.onnx"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  ort::SessionOptions options;
  // Providers that cannot run here are dropped and do not make the session fail, so only CPU
  // remains.
  options.providers = {"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"};
  auto session = ort::make_session(bytes, options);
  EXPECT_EQ(ort::session_providers(*session), (std::vector<std::string>{"CPUExecutionProvider"}));
  // The backend comes from what the session really uses, even though "cuda" was asked for.
  EXPECT_EQ(session_backend(*session, "cuda"), "cpu");
  EXPECT_THROW(ort::make_session("not a model", {}), RuntimeError);
  // Empty bytes must end in the same error type as bytes that are no model.
  EXPECT_THROW(ort::make_session("", {}), RuntimeError);
}

}  // namespace
}  // namespace tolvane::sdk
