/*
 * Checks the plate detector from its plain functions outward: raw output rows to boxes, image to
 * input tensor, names to model files and backends, and then whole detectors that run a small
 * fixture model. The detector tests answer the model lookup with a lambda, and the backend tests
 * replace the list of runtime providers and the native TensorRT platform. These overrides are
 * process-wide and stay until replaced, so the order of the steps inside a test matters. Expected
 * boxes are in pixels of the input image, as left, top, right, bottom.
 */
#include "sdk/detector.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/errors.hpp"
#include "sdk/detector_backends.hpp"
#include "sdk/detector_factory.hpp"
#include "sdk/detector_tensorrt.hpp"
#include "sdk/utils.hpp"
#include "sdk_test_support.hpp"

namespace tolvane::sdk {
namespace {

using testing::ConsoleCapture;
using testing::fixture;
using testing::SeamReset;

// Flattens the rows into one tensor of shape {1, N, width}, or {N, width} without the batch axis.
// The width is read from the first row, so the rows must be equally long; no rows at all give {1,
// 0, 5}.
Tensor rows(std::vector<std::vector<float>> values, bool batch_axis = true) {
  Tensor tensor;
  const auto width = static_cast<std::int64_t>(values.empty() ? 5 : values.front().size());
  for (const auto& row : values) tensor.data.insert(tensor.data.end(), row.begin(), row.end());
  tensor.shape = batch_axis ? std::vector<std::int64_t>{1, static_cast<std::int64_t>(values.size()), width}
                            : std::vector<std::int64_t>{static_cast<std::int64_t>(values.size()), width};
  return tensor;
}

TEST(DetectorPostprocess, TheDocumentedBoxOnA1280By720Image) {
  auto detections = postprocess_detections(rows({{0.5f, 0.5f, 0.1f, 0.05f, 0.9f}}), 720, 1280, 0.25f, 0.5f);
  ASSERT_EQ(detections.size(), 1u);
  // A row holds centre, size and score as fractions of the image. The centre is 0.5 * 1280 = 640
  // and 0.5 * 720 = 360, the size 128 by 36, so the box runs from 576 to 704 and from 342 to 378.
  EXPECT_EQ(detections[0].bbox, (Box{576.0f, 342.0f, 704.0f, 378.0f}));
  // This is 0.9f widened to double; the exact comparison shows that the score passes through
  // without rounding.
  EXPECT_EQ(static_cast<double>(detections[0].score), 0.8999999761581421);
  EXPECT_EQ(detections[0].cls, "license_plate");
}

TEST(DetectorPostprocess, ThresholdsClippingAndDroppedRows) {
  struct Case {
    const char* name;
    Tensor output;
    std::size_t expected;
  };
  // 0.25f is exact in binary, so the equality row really tests "at least" against "above". The
  // outside row spans 1.4 to 1.6 of the image, which clipping squeezes to no area. Four values
  // leave no room for a score, and a sixth value is ignored.
  const std::vector<Case> cases = {
      {"no rows", rows({}), 0},
      {"all below threshold", rows({{0.5f, 0.5f, 0.1f, 0.1f, 0.2f}, {0.2f, 0.2f, 0.1f, 0.1f, 0.1f}}), 0},
      {"score equal to threshold kept", rows({{0.5f, 0.5f, 0.1f, 0.1f, 0.25f}}), 1},
      {"zero width dropped", rows({{0.5f, 0.5f, 0.0f, 0.1f, 0.9f}}), 0},
      {"zero height dropped", rows({{0.5f, 0.5f, 0.1f, 0.0f, 0.9f}}), 0},
      {"wholly outside dropped", rows({{1.5f, 1.5f, 0.2f, 0.2f, 0.9f}}), 0},
      {"short rows skipped", rows({{0.5f, 0.5f, 0.1f, 0.1f}}), 0},
      {"two-axis output", rows({{0.5f, 0.5f, 0.1f, 0.1f, 0.9f}}, false), 1},
      {"six values per row", rows({{0.5f, 0.5f, 0.1f, 0.1f, 0.9f, 42.0f}}), 1},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(postprocess_detections(item.output, 720, 1280, 0.25f, 0.5f).size(), item.expected) << item.name;
  }
}

TEST(DetectorPostprocess, BoxesStickingOutAreClippedToTheBorder) {
  // Across, the centre is 950 and the width 200, so 850 to 1050 is cut at 1000. Down, the centre
  // is 4 and the height 20, so -6 to 14 is cut at 0.
  auto detections = postprocess_detections(rows({{0.95f, 0.02f, 0.2f, 0.1f, 0.9f}}), 200, 1000, 0.25f, 0.5f);
  ASSERT_EQ(detections.size(), 1u);
  EXPECT_EQ(detections[0].bbox[2], 1000.0f);
  EXPECT_EQ(detections[0].bbox[1], 0.0f);
  EXPECT_FLOAT_EQ(detections[0].bbox[0], 850.0f);
}

TEST(DetectorPostprocess, OnlyTheFirstBatchEntryIsReadAndNmsOrderIsKept) {
  Tensor output;
  // Two batch entries of two rows each. The scores of entry 1 are the highest, so they would come
  // first if they were read. The boxes of entry 0 do not overlap, so suppression drops neither and
  // only sorts them: the second row, at 0.8, leads.
  output.shape = {2, 2, 5};
  output.data = {0.2f, 0.2f, 0.1f, 0.1f, 0.5f, 0.7f, 0.7f, 0.1f, 0.1f, 0.8f,   // entry 0
                 0.5f, 0.5f, 0.1f, 0.1f, 0.99f, 0.5f, 0.5f, 0.1f, 0.1f, 0.99f};  // entry 1
  auto detections = postprocess_detections(output, 100, 100, 0.25f, 0.5f);
  ASSERT_EQ(detections.size(), 2u);
  EXPECT_FLOAT_EQ(detections[0].score, 0.8f);
  EXPECT_FLOAT_EQ(detections[1].score, 0.5f);
}

TEST(DetectorPreprocess, StretchesToTheSquareAndFeedsRedGreenBlue) {
  // One flat colour, so resizing cannot change the values. The image is five times as wide as
  // high, and padding to a square would put filler in the corner pixels checked below.
  cv::Mat wide(200, 1000, CV_8UC3, cv::Scalar(10, 20, 30));  // B, G, R
  std::vector<float> tensor;
  preprocess_detector_image(wide, 640, tensor);
  ASSERT_EQ(tensor.size(), 3u * 640 * 640);
  // The tensor holds three whole planes one after another. These are the first red value, the
  // first green value and the last blue value, scaled from 0..255 to 0..1.
  EXPECT_FLOAT_EQ(tensor[0], 30.0f / 255.0f);
  EXPECT_FLOAT_EQ(tensor[640 * 640], 20.0f / 255.0f);
  EXPECT_FLOAT_EQ(tensor[2 * 640 * 640 + 640 * 640 - 1], 10.0f / 255.0f);
}

TEST(DetectorPreprocess, AReusedBufferGivesWhatAFreshOneGives) {
  cv::Mat photo(90, 170, CV_8UC3);
  cv::randu(photo, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<float> fresh;
  preprocess_detector_image(photo, 320, fresh);
  // Left over from a larger input of another image, and from a smaller one.
  for (std::size_t held : {3u * 640 * 640, 100u}) {
    // Real values lie between 0 and 1, so a leftover -7 would show. Comparing whole vectors also
    // checks the length: the larger buffer has to shrink to 3 * 320 * 320 and the smaller one has
    // to grow.
    std::vector<float> reused(held, -7.0f);
    preprocess_detector_image(photo, 320, reused);
    EXPECT_EQ(reused, fresh) << "buffer of " << held;
  }
}

TEST(DetectorPreprocess, RefusesImagesThatAreNotEightBitThreeChannel) {
  std::vector<float> tensor;
  EXPECT_THROW(preprocess_detector_image(cv::Mat(10, 10, CV_32FC3, cv::Scalar(0)), 320, tensor), TypeError);
  EXPECT_THROW(preprocess_detector_image(cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)), 320, tensor), TypeError);
  EXPECT_THROW(preprocess_detector_image(cv::Mat(10, 10, CV_8UC4, cv::Scalar(0)), 320, tensor), TypeError);
  // The pixel type is right here but there are no pixels, which makes it a ValueError and not a
  // TypeError.
  EXPECT_THROW(preprocess_detector_image(cv::Mat(0, 0, CV_8UC3), 320, tensor), ValueError);
}

TEST(DetectorModelChoice, Table) {
  EXPECT_EQ(get_v17_model_filename("640p", "cpu", "fp32"), "640p_fp32");
  EXPECT_EQ(get_v17_model_filename("640p", "cpu", "fp16"), "640p_fp16");
  EXPECT_EQ(get_v17_model_filename("320p", "cuda", "fp32"), "320p_fp32");
  EXPECT_EQ(get_v17_model_filename("640p", "trt", "fp16"), "640p_trt_fp16");
  EXPECT_EQ(get_v17_model_filename("640p", "trt", "fp8"), "640p_trt_fp8");
  // There is no fp32 name for TensorRT; asking for it yields the fp16 one.
  EXPECT_EQ(get_v17_model_filename("640p", "trt", "fp32"), "640p_trt_fp16");
  // The resolution is pasted in unchecked; an unknown one is refused later, when the file is
  // looked up.
  EXPECT_EQ(get_v17_model_filename("1080p", "cpu", "fp32"), "1080p_fp32");
}

// Backend selection asks merely whether a platform is installed. The methods return null and copy
// nothing, so no detector can run on this one.
class FakeTensorRt : public tensorrt::Platform {
 public:
  std::unique_ptr<tensorrt::Engine> deserialize_engine(const std::string&) override { return nullptr; }
  std::unique_ptr<tensorrt::DeviceBuffer> allocate(std::size_t) override { return nullptr; }
  std::unique_ptr<tensorrt::Stream> create_stream() override { return nullptr; }
  void copy_to_device(tensorrt::DeviceBuffer&, const void*, std::size_t, tensorrt::Stream&) override {}
  void copy_to_host(void*, tensorrt::DeviceBuffer&, std::size_t, tensorrt::Stream&) override {}
};

TEST(BackendSelection, Matrix) {
  SeamReset reset;
  struct Case {
    std::vector<std::string> providers;
    bool native_tensorrt;
    std::string requested;
    std::string expected;
    bool warns;
  };
  const std::string cpu = "CPUExecutionProvider", cuda = "CUDAExecutionProvider", dml = "DmlExecutionProvider",
                    trt = "TensorrtExecutionProvider";
  // "auto" prefers CUDA, then DirectML, then the CPU. An explicit "trt" takes the native platform
  // first, then the ONNX provider, then the CPU. A warning is due just where the requested backend
  // is not to be had.
  const std::vector<Case> cases = {
      {{cuda, dml, cpu}, false, "auto", "cuda", false},
      {{dml, cpu}, false, "auto", "dml", false},
      {{cpu}, false, "auto", "cpu", false},
      {{cpu}, true, "auto", "cpu", false},  // native TensorRT is never chosen automatically
      {{trt, cpu}, false, "auto", "cpu", false},
      {{cpu}, true, "trt", "trt", false},
      {{trt, cpu}, false, "trt", "trt_onnx", false},
      {{trt, cpu}, true, "trt", "trt", false},
      {{cpu}, false, "trt", "cpu", true},
      {{cuda, cpu}, false, "dml", "cpu", true},
      {{cpu}, false, "cuda", "cpu", true},
      {{cuda, cpu}, false, "cuda", "cuda", false},
      {{cpu}, false, "cpu", "cpu", false},
      {{trt, cpu}, false, "trt_onnx", "trt_onnx", false},
  };
  for (const auto& item : cases) {
    ConsoleCapture console;
    ort::override_available_providers_for_testing(item.providers);
    // The platform outlives a loop pass, so a row without native TensorRT has to clear what an
    // earlier row installed.
    tensorrt::install_platform(item.native_tensorrt ? std::make_shared<FakeTensorRt>() : nullptr);
    EXPECT_EQ(get_best_backend(item.requested), item.expected) << item.requested << " " << item.providers.size();
    EXPECT_EQ(console.warnings().size(), item.warns ? 1u : 0u) << item.requested;
  }
  ort::override_available_providers_for_testing({trt, cuda, dml, cpu});
  tensorrt::install_platform(nullptr);
  // The result has its own order, CPU first, whatever the order of the providers. A native
  // platform replaces "trt_onnx" by "trt" instead of adding to it.
  EXPECT_EQ(detect_available_backends(), (std::vector<std::string>{"cpu", "dml", "cuda", "trt_onnx"}));
  tensorrt::install_platform(std::make_shared<FakeTensorRt>());
  EXPECT_EQ(detect_available_backends(), (std::vector<std::string>{"cpu", "dml", "cuda", "trt"}));
  // A runtime that cannot list its providers leaves the CPU alone, even beside native TensorRT.
  ort::fail_provider_listing_for_testing(true);
  EXPECT_EQ(detect_available_backends(), (std::vector<std::string>{"cpu"}));
  ConsoleCapture console;
  // The platform from above is still installed, so it is the failed listing that sends even an
  // explicit "trt" to the CPU.
  EXPECT_EQ(get_best_backend("trt"), "cpu");
}

class DetectorWithFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both resolutions share one model file, and a choice without a file gets an empty list. The
    // lambda keeps a pointer to this fixture, so it must not be called after the test object is
    // gone.
    override_detector_model_files_for_testing([this](const std::string& choice) -> std::vector<std::string> {
      requested_.push_back(choice);
      if (choice == "320p_fp32" || choice == "640p_fp32") return {fixture("detector_fixture.onnx")};
      return {};
    });
  }
  SeamReset reset_;
  std::vector<std::string> requested_;
};

cv::Mat coloured(int blue, int green, int red) { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(blue, green, red)); }

TEST_F(DetectorWithFixture, FactoryBuildsACpuDetectorThatReadsBlueGreenRed) {
  auto detector = tl_anpr_detector_v17("640p_fp32", "cpu");
  EXPECT_EQ(detector->active_backend(), "cpu");
  EXPECT_EQ(detector->input_width(), 640);
  ASSERT_NE(dynamic_cast<tl_anpr_detector_v17_cpu*>(detector.get()), nullptr);

  auto red = detector->detect(coloured(0, 0, 255));
  ASSERT_EQ(red.size(), 3u);
  // The same box as in the postprocess test, here worked out through a whole model run.
  EXPECT_EQ(red[0].bbox, (Box{576.0f, 342.0f, 704.0f, 378.0f}));
  // 255 / 255 is exactly 1, so this score can be compared without tolerance.
  EXPECT_EQ(red[0].score, 1.0f);
  EXPECT_EQ(red[1].bbox, (Box{64.0f, 36.0f, 192.0f, 108.0f}));
  EXPECT_EQ(red[2].bbox[2], 1280.0f);
  EXPECT_EQ(red[2].bbox[3], 720.0f);

  // Swapping red and blue changes the result: the row scored by the red plane disappears and the
  // box it suppressed comes back.
  auto blue = detector->detect(coloured(255, 0, 0));
  ASSERT_EQ(blue.size(), 3u);
  // Red and blue both give three boxes, so the count alone would miss a channel swap; the score
  // tells them apart.
  EXPECT_FLOAT_EQ(blue[2].score, 0.5f);

  // detect() answers an empty image with no boxes, although preprocess_detector_image() throws
  // ValueError for one.
  EXPECT_TRUE(detector->detect(cv::Mat()).empty());
  EXPECT_THROW(detector->detect(cv::Mat(10, 10, CV_16UC3, cv::Scalar(0))), TypeError);
  EXPECT_EQ(detector->detect(coloured(0, 0, 255)).size(), 3u);  // still usable after an error
}

TEST_F(DetectorWithFixture, ModelNamesAndResolutions) {
  // One "v17_" prefix is taken off before the lookup, so the recorded choice is the bare name.
  auto prefixed = tl_anpr_detector_v17("v17_320p_fp32");
  EXPECT_EQ(prefixed->input_height(), 320);
  EXPECT_EQ(requested_.back(), "320p_fp32");
  // Names are case-sensitive and must match whole. The doubled prefix shows that just one is
  // removed, and "640p_fp16" is refused although get_v17_model_filename() can build that name.
  for (const std::string name : {"640P_FP32", "640p_fp16", "1080p_fp32", "640p_fp32.dat", "v17_v17_640p_fp32", ""}) {
    try {
      tl_anpr_detector_v17(name);
      FAIL() << name;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid model: " + name);
    }
  }
  EXPECT_EQ(parse_v17_model_string("v17_640p_fp32"), (std::pair<std::string, std::string>{"640p", "fp32"}));
}

TEST_F(DetectorWithFixture, ConstructorFailuresCarryTheSpecifiedTexts) {
  testing::TempDir temp;
  std::string empty = temp.write("empty.onnx", "");
  std::string garbage = temp.write("garbage.onnx", "not a model");
  // Replaces the lookup from SetUp. It refers to the local strings and the temporary folder, which
  // must outlive the calls below.
  override_detector_model_files_for_testing([&](const std::string& choice) -> std::vector<std::string> {
    if (choice == "640p_fp32") return {empty};
    if (choice == "320p_fp32") return {garbage};
    // Thrown as a ValueError here and caught below as a RuntimeError, with the text unchanged.
    if (choice == "640p_fp16") throw ValueError("Unknown V17 model: 640p_fp16. Use one of: 320p_fp32, 640p_fp32");
    if (choice == "320p_fp16") return {temp.path() + "/missing.onnx"};
    return {};
  });
  // An empty file, a file that is no model and a missing file share one fixed text, so the message
  // does not tell which it was.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { tl_anpr_detector_v17_cpu("640p", "cpu"); }, "Model load failed (dv17)"},
      {[] { tl_anpr_detector_v17_cpu("320p", "cpu"); }, "Model load failed (dv17)"},
      {[] { tl_anpr_detector_v17_cpu("320p", "cpu", "fp16"); }, "Model load failed (dv17)"},
      {[] { tl_anpr_detector_v17_cpu("640p", "cpu", "fp16"); },
       "Unknown V17 model: 640p_fp16. Use one of: 320p_fp32, 640p_fp32"},
      // The base has no backend of its own.
      {[&] {
         // Here the model file is a good one, which leaves the missing backend as the cause of the
         // failure. This case has to stay last, because its lookup remains in force and would feed
         // good models to cases after it.
         override_detector_model_files_for_testing(
             [](const std::string&) -> std::vector<std::string> { return {fixture("detector_fixture.onnx")}; });
         tl_anpr_detector_v17_base("640p", "cpu");
       },
       "Model load failed (dv17)"},
  };
  for (const auto& [build, message] : cases) {
    try {
      build();
      FAIL() << message;
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST_F(DetectorWithFixture, ProvisioningRefusesResolutionsItDoesNotKnow) {
  // An empty function takes the override away, so the name reaches provisioning itself. The class
  // is built directly because the factory would refuse "1080p_fp32" earlier with another text.
  override_detector_model_files_for_testing({});
  try {
    tl_anpr_detector_v17_cpu("1080p", "cpu");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Unknown V17 model: 1080p_fp32. Use one of: 320p_fp32, 640p_fp32");
  }
}

TEST_F(DetectorWithFixture, VerboseConstructionPrintsTheSpecifiedLines) {
  // Zero, negative numbers of any length and text that is no number all mean quiet.
  for (const char* quiet : {"0", "-1", "abc", "-99999999999", "-123456789012345678901234567890"}) {
    ConsoleCapture console;
    ::setenv("TOLVANE_VERBOSE", quiet, 1);
    tl_anpr_detector_v17("640p_fp32", "cpu");
    EXPECT_TRUE(console.lines().empty()) << quiet;
  }
  // These pass the 32-bit range, pass the 64-bit range with blanks around, and use an underscore
  // between digits. Reading the value must therefore neither overflow nor throw.
  for (const char* loud : {"99999999999", " 123456789012345678901234567890 ", "1_000"}) {
    ConsoleCapture console;
    ::setenv("TOLVANE_VERBOSE", loud, 1);
    EXPECT_NO_THROW(tl_anpr_detector_v17("640p_fp32", "cpu")) << loud;  // any integer above 0 means verbose
    EXPECT_FALSE(console.lines().empty()) << loud;
  }
  ConsoleCapture console;
  ::setenv("TOLVANE_VERBOSE", "1", 1);
  tl_anpr_detector_v17("v17_640p_fp32", "cpu", 0.3);
  auto lines = console.lines();
  // Stops the test here on a wrong count, since the indexing below would otherwise run past the
  // end.
  ASSERT_EQ(lines.size(), 11u);
  const std::string green = "\x1b[92m[DETECTOR-V17] ", reset = "\x1b[0m";
  EXPECT_EQ(lines[0], green + "Initializing Tolvane ANPR Detector v17" + reset);
  EXPECT_EQ(lines[1], green + "Model: v17_640p_fp32" + reset);
  EXPECT_EQ(lines[2], green + "Backend: cpu" + reset);
  EXPECT_EQ(lines[3], green + "Precision: fp32" + reset);
  EXPECT_EQ(lines[4], green + "Confidence threshold: 0.3" + reset);
  EXPECT_EQ(lines[5], green + "IoU threshold: 0.5" + reset);
  // The "Model:" line repeats the name as given, while this one shows the choice without its
  // prefix.
  EXPECT_EQ(lines[6], green + "Downloading model: 640p_fp32" + reset);
  // The elapsed time varies, so just the text around it is compared.
  EXPECT_EQ(lines[7].rfind(green + "Model downloaded in ", 0), 0u);
  EXPECT_NE(lines[7].find(" seconds"), std::string::npos);
  EXPECT_EQ(lines[8], green + "Initializing CPU backend..." + reset);
  EXPECT_EQ(lines[9].rfind(green + "Backend initialized in ", 0), 0u);
  EXPECT_EQ(lines[10], green + "Model ready for inference" + reset);
}

TEST_F(DetectorWithFixture, FactoryClassFollowsTheResolvedBackend) {
  ConsoleCapture console;
  ort::override_available_providers_for_testing({"TensorrtExecutionProvider", "CPUExecutionProvider"});
  auto trt_onnx = tl_anpr_detector_v17("640p_fp32", "trt");
  // There is no separate class for TensorRT through ONNX; the CPU class carries it, and
  // active_backend() tells the difference.
  EXPECT_NE(dynamic_cast<tl_anpr_detector_v17_cpu*>(trt_onnx.get()), nullptr);
  EXPECT_EQ(trt_onnx->active_backend(), "trt_onnx");

  auto dml_missing = tl_anpr_detector_v17("640p_fp32", "directml");
  EXPECT_EQ(dml_missing->active_backend(), "cpu");
  // The capture covers the first build too, so the count also shows that going from "trt" to
  // "trt_onnx" raises no warning.
  EXPECT_EQ(console.warnings().size(), 1u);  // the factory resolves "dml" to "cpu"; the constructor keeps "cpu"

  // A CUDA detector whose provider cannot start still loads on the CPU and says so.
  ort::override_available_providers_for_testing({"CUDAExecutionProvider", "CPUExecutionProvider"});
  auto cuda = tl_anpr_detector_v17("640p_fp32", "auto");
  // The class follows the provider list, whereas active_backend() reports what the session ended
  // up on, so the two may differ.
  EXPECT_NE(dynamic_cast<tl_anpr_detector_v17_cuda*>(cuda.get()), nullptr);
  EXPECT_EQ(cuda->active_backend(), "cpu");
  EXPECT_EQ(cuda->detect(coloured(0, 0, 255)).size(), 3u);

  ort::override_available_providers_for_testing({"DmlExecutionProvider", "CPUExecutionProvider"});
  auto dml = tl_anpr_detector_v17("320p_fp32", "dml");
  EXPECT_NE(dynamic_cast<tl_anpr_detector_v17_dml*>(dml.get()), nullptr);
  EXPECT_EQ(dml->active_backend(), "cpu");
}

TEST_F(DetectorWithFixture, ManyThreadsShareOneDetector) {
  auto detector = tl_anpr_detector_v17("320p_fp32", "cpu");
  const cv::Mat red = coloured(0, 0, 255);
  const cv::Mat blue = coloured(255, 0, 0);
  // Computed before the threads start, as the reference for the shared runs.
  auto expected_red = detector->detect(red);
  auto expected_blue = detector->detect(blue);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // At the same step neighbouring threads ask for different images, so a buffer shared
        // between calls would be likely to show up as a wrong result.
        const bool use_red = (t + i) % 2 == 0;
        auto found = detector->detect(use_red ? red : blue);
        const auto& expected = use_red ? expected_red : expected_blue;
        // The sizes are compared first, so found[0] is not read from an empty result.
        if (found.size() != expected.size() || found[0].bbox != expected[0].bbox) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tolvane::sdk
