// The thread setting of model sessions: how many threads a session really starts, that they keep the
// CPUs the process was given, and that the detector and reader hand the setting to their sessions.
#include "common/session_threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "common/onnx_runtime.hpp"
#include "sdk/detector_factory.hpp"
#include "sdk/reader_factory.hpp"
#include "sdk_test_support.hpp"

namespace tolvane::sdk {
namespace {

using testing::fixture;

// Linux lists each thread of the process as a directory named by its thread id.
std::set<int> process_threads() {
  std::set<int> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stoi(entry.path().filename().string()));
  }
  return ids;
}

// Threads that `build` starts and keeps while what it returns is alive.
template <typename Build>
std::set<int> threads_started_by(Build build) {
  const std::set<int> before = process_threads();
  // The result must stay alive until the second listing; a session destroyed earlier would take
  // its pool threads with it and the count would be zero.
  auto kept = build();
  std::set<int> started;
  for (int id : process_threads()) {
    if (!before.count(id)) started.insert(id);
  }
  return started;
}

// Binary mode and stream iterators keep the model bytes as they are, zero bytes and line ends
// included.
std::string fixture_bytes(const std::string& name) {
  std::ifstream file(fixture(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Restricts the calling thread (and so the threads it starts) to `cpus` for one scope.
class AffinityScope {
 public:
  explicit AffinityScope(const cpu_set_t& cpus) {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
  }
  // A thread id of 0 means the calling thread, so the scope must end on the thread that opened it.
  ~AffinityScope() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_{};
};

// The thread that calls the session does a share of the work and counts towards the setting: 4
// threads means 3 new ones, and 1 means none.
TEST(SessionThreads, ASessionStartsItsThreadsLessOne) {
  const std::string model = fixture_bytes("detector_fixture.onnx");
  for (const auto& [threads, started] : std::vector<std::pair<int, std::size_t>>{{1, 0}, {2, 1}, {4, 3}}) {
    ort::SessionOptions options;
    options.threads = {threads, false};
    EXPECT_EQ(threads_started_by([&] { return ort::make_session(model, options); }).size(), started) << threads;
  }
}

TEST(SessionThreads, TheDefaultFollowsTheProcessCpusWithoutRepinning) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two CPUs this process may use, which need not be 0 and 1: with 3, 5 and 9
  // allowed it picks 3 and 5.
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &usable)) CPU_SET(cpu, &two);
  }
  // The skip also leaves the test, so nothing below runs with a mask of fewer than two CPUs.
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "needs two CPUs";

  // Must come before the session is made, because new threads inherit the mask of the thread that
  // starts them.
  AffinityScope scope(two);
  EXPECT_EQ(ort::usable_cpus(), 2);
  // Two CPUs are shared out among the workers: one worker gets 2 threads, two get 1 each, and five
  // still get 1 instead of the 0 that whole division would give.
  EXPECT_EQ(ort::threads_per_worker(1).intra_op_threads, 2);
  EXPECT_EQ(ort::threads_per_worker(2).intra_op_threads, 1);
  EXPECT_EQ(ort::threads_per_worker(5).intra_op_threads, 1);

  const std::string model = fixture_bytes("detector_fixture.onnx");
  // Held outside the lambda, which returns only a dummy 0, so the pool thread is still alive when
  // its mask is read below.
  std::unique_ptr<Ort::Session> session;
  const std::set<int> started = threads_started_by([&] {
    session = ort::make_session(model, {});
    return 0;
  });
  // This has to stop the test on failure, since the next check dereferences the first element.
  ASSERT_EQ(started.size(), 1u);
  cpu_set_t pool;
  CPU_ZERO(&pool);
  ASSERT_EQ(::sched_getaffinity(*started.begin(), sizeof pool, &pool), 0);
  // A pool thread tied to a single CPU would have a mask of one and fail here; it must keep both
  // CPUs it inherited.
  EXPECT_TRUE(CPU_EQUAL(&pool, &two)) << "the pool thread was pinned to " << CPU_COUNT(&pool) << " CPU(s)";
}

TEST(SessionThreads, DetectorAndReaderSessionsTakeTheSetting) {
  testing::SeamReset reset;
  testing::TempDir temp;
  override_detector_model_files_for_testing(
      [](const std::string&) -> std::vector<std::string> { return {fixture("detector_fixture.onnx")}; });
  const std::string config = temp.write("config.json", fixture_bytes("reader_fixture_config.json"));
  // The reader gets two files, the model and then its config, while the detector gets one.
  override_reader_model_files_for_testing([&](const std::string&) -> std::vector<std::string> {
    return {fixture("reader_fixture.onnx"), config};
  });
  // With a setting of 3, exactly 2 new threads also means that building a detector or a reader
  // leaves no further pool running.
  for (const auto& [threads, started] : std::vector<std::pair<int, std::size_t>>{{1, 0}, {3, 2}}) {
    const ort::SessionThreads setting{threads, false};
    EXPECT_EQ(threads_started_by([&] {
                return tl_anpr_detector_v17("640p_fp32", "cpu", 0.25, 0.5, "", "", setting);
              }).size(),
              started);
    EXPECT_EQ(threads_started_by([&] { return tl_anpr_ocr_v17("fp32", "univ", "cpu", setting); }).size(), started);
  }
}

}  // namespace
}  // namespace tolvane::sdk
