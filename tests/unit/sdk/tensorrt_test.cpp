// The TensorRT detector against a stand-in platform: no TensorRT exists on our build machines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/errors.hpp"
#include "sdk/detector_factory.hpp"
#include "sdk/detector_tensorrt.hpp"
#include "sdk/utils.hpp"
#include "sdk_test_support.hpp"

namespace tolvane::sdk {
namespace {

using testing::SeamReset;
using tensorrt::RunStatus;

// Device memory is played by a zero-filled host vector, so the copies and the engine's writes work
// without a GPU.
struct StandInBuffer : tensorrt::DeviceBuffer {
  explicit StandInBuffer(std::size_t bytes) : memory(bytes, 0) {}
  std::size_t size() const override { return memory.size(); }
  std::vector<unsigned char> memory;
};

struct StandInStream : tensorrt::Stream {
  void synchronize() override { ++synchronized; }
  int synchronized = 0;
};

// One instance lives in the platform, and its engines and contexts refer to it. A test can
// therefore change how an already built detector's runs end. The counters are atomic because one
// test runs inference from several threads.
struct Behaviour {
  // The position in this list is the form number given to StandInContext::run.
  std::vector<RunStatus> forms = {RunStatus::Ok, RunStatus::Ok, RunStatus::Ok};  // v3, v2, oldest
  bool v3_throws = false;
  // When false, the engine lists no tensors and the context refuses names, as an older generation
  // would.
  bool named_tensors = true;
  // 50 rows of 5 floats at 4 bytes each make 1000 bytes.
  std::size_t output_bytes = 1000;
  // With 0 here both the 640p and the 320p detector can be built; SetUpFailures sets a real size
  // to have one of them refused.
  std::size_t input_bytes = 0;
  std::atomic<int> running{0};
  std::atomic<int> overlapping{0};
  std::atomic<int> runs_v3{0}, runs_v2{0}, runs_oldest{0};
};

// Writes rows whose first row holds the box of the documented 1280 x 720 example.
void write_rows(tensorrt::DeviceBuffer& output, Behaviour& behaviour) {
  // The cast holds because StandInPlatform::allocate makes nothing but StandInBuffer objects.
  auto& memory = static_cast<StandInBuffer&>(output).memory;
  std::vector<float> values(memory.size() / sizeof(float), 0.0f);
  // Centre x, centre y, width, height and score, with the box given as fractions of the image.
  const float first[5] = {0.5f, 0.5f, 0.1f, 0.05f, 0.9f};
  std::copy(first, first + 5, values.begin());
  // 255 floats are 51 rows, and row 51 starts at float 250. The usual 1000-byte buffer holds 250
  // floats and skips this; a 2000-byte one holds 500 and gets the extra row, whose high score
  // would show up as a second detection if it were read.
  if (values.size() >= 255) {
    const float row51[5] = {0.2f, 0.2f, 0.1f, 0.1f, 0.99f};  // beyond the 50 rows: must never be read
    std::copy(row51, row51 + 5, values.begin() + 250);
  }
  std::memcpy(memory.data(), values.data(), values.size() * sizeof(float));
  (void)behaviour;
}

struct StandInContext : tensorrt::ExecutionContext {
  explicit StandInContext(Behaviour& b) : behaviour(b) {}
  // Accepts any name when names are supported, but remembers only the output that write_rows will
  // fill.
  bool set_tensor_address(const std::string& name, tensorrt::DeviceBuffer& buffer) override {
    if (!behaviour.named_tensors) return false;
    if (name == "output0") named_output = &buffer;
    return true;
  }
  RunStatus run(int form, tensorrt::DeviceBuffer* output) {
    // An unsupported or failed form returns before it touches the output, so such a run leaves the
    // buffer as it was.
    if (behaviour.forms[form] != RunStatus::Ok) return behaviour.forms[form];
    // fetch_add returns the value before the increment, so anything above 0 means another run is
    // still inside.
    if (behaviour.running.fetch_add(1) > 0) ++behaviour.overlapping;
    // Keeps the run open long enough for a second thread to be caught inside it if the detector
    // did not lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    write_rows(*output, behaviour);
    behaviour.running.fetch_sub(1);
    return RunStatus::Ok;
  }
  // This form receives no bindings, so it writes to the address set earlier by name. That pointer
  // is null when names are refused, which is why the tests then mark form 0 as Unsupported.
  RunStatus execute_v3(tensorrt::Stream&) override {
    if (behaviour.v3_throws) throw RuntimeError("device lost");
    // The run counters count attempts, including those that end as Unsupported or Failed, but not
    // a call that throws above.
    ++behaviour.runs_v3;
    return run(0, named_output);
  }
  RunStatus execute_v2(const std::vector<tensorrt::DeviceBuffer*>& bindings, tensorrt::Stream&) override {
    ++behaviour.runs_v2;
    // Bindings come with the input at 0 and the first output at 1; at() throws if the detector
    // passes fewer.
    return run(1, bindings.at(1));
  }
  RunStatus execute(int, const std::vector<tensorrt::DeviceBuffer*>& bindings, tensorrt::Stream&) override {
    ++behaviour.runs_oldest;
    return run(2, bindings.at(1));
  }
  Behaviour& behaviour;
  tensorrt::DeviceBuffer* named_output = nullptr;
};

struct StandInEngine : tensorrt::Engine {
  explicit StandInEngine(Behaviour& b) : behaviour(b) {}
  // Offers one input and two outputs. The second output claims just 4 bytes, which lets a test see
  // that its buffer is still made larger.
  std::vector<tensorrt::TensorInfo> io_tensors() const override {
    if (!behaviour.named_tensors) return {};
    return {{"images", true, behaviour.input_bytes}, {"output0", false, behaviour.output_bytes}, {"aux", false, 4}};
  }
  std::unique_ptr<tensorrt::ExecutionContext> create_execution_context() override {
    return std::make_unique<StandInContext>(behaviour);
  }
  Behaviour& behaviour;
};

struct StandInPlatform : tensorrt::Platform {
  std::unique_ptr<tensorrt::Engine> deserialize_engine(const std::string& bytes) override {
    // Stands for a file that is not an engine: anything but this exact text gives null, which the
    // detector has to report as a failed load.
    if (bytes != "ENGINE") return nullptr;
    return std::make_unique<StandInEngine>(behaviour);
  }
  std::unique_ptr<tensorrt::DeviceBuffer> allocate(std::size_t bytes) override {
    // Keeps sizes in request order, so a test can check which buffer got which size.
    allocations.push_back(bytes);
    return std::make_unique<StandInBuffer>(bytes);
  }
  std::unique_ptr<tensorrt::Stream> create_stream() override { return std::make_unique<StandInStream>(); }
  void copy_to_device(tensorrt::DeviceBuffer& target, const void* source, std::size_t bytes,
                      tensorrt::Stream&) override {
    // ASSERT_LE returns from this void function on failure, so an oversized copy is reported and
    // not carried out.
    ASSERT_LE(bytes, target.size());
    std::memcpy(static_cast<StandInBuffer&>(target).memory.data(), source, bytes);
  }
  void copy_to_host(void* target, tensorrt::DeviceBuffer& source, std::size_t bytes, tensorrt::Stream&) override {
    ASSERT_LE(bytes, source.size());
    std::memcpy(target, static_cast<StandInBuffer&>(source).memory.data(), bytes);
  }
  Behaviour behaviour;
  std::vector<std::size_t> allocations;
};

class TensorRtDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_shared<StandInPlatform>();
    tensorrt::install_platform(platform_);
    engine_file_ = temp_.write("engine.plan", "ENGINE");
    // The lambda reads engine_file_ when it is called, so a path assigned later is picked up.
    // Other choices get an empty list.
    override_detector_model_files_for_testing([this](const std::string& choice) -> std::vector<std::string> {
      if (choice == "640p_trt_fp16" || choice == "320p_trt_fp16") return {engine_file_};
      if (choice == "640p_fp32") return {testing::fixture("detector_fixture.onnx")};
      return {};
    });
  }
  // Declared first and so destroyed last, which clears the global overrides and the platform after
  // every test of this fixture.
  SeamReset reset_;
  testing::TempDir temp_;
  std::string engine_file_;
  std::shared_ptr<StandInPlatform> platform_;
};

const cv::Mat kImage(720, 1280, CV_8UC3, cv::Scalar(40, 80, 120));

TEST_F(TensorRtDetector, FactoryBuildsItOnlyForTrtAndItReadsFiftyRows) {
  EXPECT_TRUE(has_tensorrt());
  // An installed TensorRT platform does not change what "auto" picks; this backend has to be asked
  // for by name.
  auto automatic = tl_anpr_detector_v17("640p_fp32", "auto");
  EXPECT_EQ(automatic->active_backend(), "cpu");
  auto detector = tl_anpr_detector_v17("640p_fp32", "trt");
  auto* trt = dynamic_cast<tl_anpr_detector_v17_trt*>(detector.get());
  ASSERT_NE(trt, nullptr);
  EXPECT_EQ(detector->active_backend(), "trt");
  // 640 x 640 pixels x 3 channels x 4 bytes is 4915200; the 320p input below needs a quarter of
  // that, 1228800.
  EXPECT_EQ(trt->input_buffer_bytes(), 4915200u);
  EXPECT_EQ(trt->output_buffer_bytes(), 1000u);
  auto detections = detector->detect(kImage);
  ASSERT_EQ(detections.size(), 1u);
  // Centre 0.5 and width 0.1 of 1280 give x from 640 - 64 to 640 + 64; centre 0.5 and height 0.05
  // of 720 give y from 360 - 18 to 360 + 18.
  EXPECT_EQ(detections[0].bbox, (Box{576.0f, 342.0f, 704.0f, 378.0f}));
  EXPECT_EQ(platform_->behaviour.runs_v3.load(), 1);

  auto small = tl_anpr_detector_v17_trt("320p", "trt");
  EXPECT_EQ(small.input_buffer_bytes(), 1228800u);
}

TEST_F(TensorRtDetector, EachOutputHasItsOwnBufferLargeEnoughForWhatTheEngineWrites) {
  platform_->behaviour.output_bytes = 2000;  // 100 rows
  tl_anpr_detector_v17_trt detector("640p", "trt");
  EXPECT_EQ(detector.output_buffer_bytes(), 2000u);
  // input, first output, second output
  EXPECT_EQ(platform_->allocations, (std::vector<std::size_t>{4915200u, 2000u, 1000u}));
  EXPECT_EQ(detector.detect(kImage).size(), 1u);  // the 51st row the engine wrote is not read
}

// Unsupported moves on to the next form, so v2 is tried once before the oldest form produces the
// detection.
TEST_F(TensorRtDetector, OlderGenerationsFallBackInOrder) {
  platform_->behaviour.named_tensors = false;
  platform_->behaviour.forms = {RunStatus::Unsupported, RunStatus::Unsupported, RunStatus::Ok};
  tl_anpr_detector_v17_trt detector("640p", "trt");
  EXPECT_EQ(detector.detect(kImage).size(), 1u);
  EXPECT_EQ(platform_->behaviour.runs_v2.load(), 1);
  EXPECT_EQ(platform_->behaviour.runs_oldest.load(), 1);

  // The detector built above sees this change, and with no form left it must raise an error.
  platform_->behaviour.forms = {RunStatus::Unsupported, RunStatus::Unsupported, RunStatus::Unsupported};
  try {
    detector.detect(kImage);
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to execute TensorRT inference - no compatible API found");
  }
}

TEST_F(TensorRtDetector, AFailedRunIsAnErrorNotAnEmptyResult) {
  tl_anpr_detector_v17_trt detector("640p", "trt");
  // The v2 form would succeed here, so a detector that wrongly went on after a failure would
  // return a detection.
  platform_->behaviour.forms = {RunStatus::Failed, RunStatus::Ok, RunStatus::Ok};
  try {
    detector.detect(kImage);
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "TensorRT inference failed");
  }
  EXPECT_EQ(platform_->behaviour.runs_v2.load(), 0);  // a failure is not a missing form
  platform_->behaviour.v3_throws = true;
  try {
    detector.detect(kImage);
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "device lost");
  }
  platform_->behaviour.v3_throws = false;
  platform_->behaviour.forms = {RunStatus::Ok, RunStatus::Ok, RunStatus::Ok};
  // The same detector must work again after a failed run and after an exception; an inference lock
  // left held would hang this call.
  EXPECT_EQ(detector.detect(kImage).size(), 1u);
}

// Four threads with five calls each make 20 runs on one detector, and no run may begin before the
// previous one has left the context.
TEST_F(TensorRtDetector, SharedDetectorRunsOneInferenceAtATime) {
  tl_anpr_detector_v17_trt detector("320p", "trt");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) detector.detect(kImage);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(platform_->behaviour.overlapping.load(), 0);
  EXPECT_EQ(platform_->behaviour.runs_v3.load(), 20);
}

TEST_F(TensorRtDetector, SetUpFailures) {
  std::string onnx = testing::fixture("detector_fixture.onnx");
  override_detector_model_files_for_testing(
      [&](const std::string&) -> std::vector<std::string> { return {onnx}; });
  try {
    tl_anpr_detector_v17_trt("640p", "trt");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Model load failed (dv17)");  // not an engine
  }
  engine_file_ = temp_.write("engine.plan", "ENGINE");
  override_detector_model_files_for_testing(
      [&](const std::string&) -> std::vector<std::string> { return {engine_file_}; });
  // 12 bytes per pixel are 3 channels of 4-byte floats, so the engine expects 4915200 bytes. The
  // 640p buffer matches, while the 320p buffer has only 1228800 and must be refused at load time.
  platform_->behaviour.input_bytes = 12 * 640 * 640;  // an engine built for 640 inputs
  EXPECT_NO_THROW(tl_anpr_detector_v17_trt("640p", "trt"));
  try {
    tl_anpr_detector_v17_trt("320p", "trt");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Model load failed (dv17)");  // would read past the input buffer
  }
  // The engine file is still in place, so the missing platform is the one thing left that can make
  // this load fail.
  tensorrt::install_platform(nullptr);
  try {
    tl_anpr_detector_v17_trt("640p", "trt");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Model load failed (dv17)");  // "TensorRT not available" inside
  }
}

// Uses no fixture and installs nothing, so it depends on earlier tests having removed their
// platform again.
TEST(TensorRtAbsent, NotAvailableHere) { EXPECT_FALSE(has_tensorrt()); }

}  // namespace
}  // namespace tolvane::sdk
