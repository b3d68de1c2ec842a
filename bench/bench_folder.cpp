// `tl-anpr read` over a folder of 200 real photos (120 web photos up to 600 px, 80 dash-cam frames of
// 1280 x 720 from ../shared/datasets), whole runs as users start them: start-up, one model load,
// decoding, reading, printing. Each run is limited to one CPU or left on all of this process's CPUs.
// Figures per run: images per second, CPU seconds (user + system, every thread) per image and the
// peak resident memory; images per second once started (the folder run less a one-image run on the same
// CPUs); and the wall time of a one-image run, start-up included.
// How reading scales with the CPUs (folder_scaling): the rate once started on all CPUs, over the
// photos five times so that each thread's first images weigh little, against the mean of the rates on
// each CPU alone (the CPUs of a shared or virtual machine can differ in speed by a third).
//
// TOLVANE_BENCH_TL_ANPR names another tl-anpr binary to measure (say, an older build);
// TOLVANE_BENCH_DATASETS the datasets folder when it is not ../shared/datasets of the source tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "common/session_threads.hpp"

namespace {

namespace fs = std::filesystem;

fs::path tl_anpr() {
  if (const char* chosen = std::getenv("TOLVANE_BENCH_TL_ANPR")) return chosen;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "tl-anpr";
}

constexpr int kRepeats = 5;

// A scratch folder for the run: the photos (linked), and a data root with the shipped models.
struct Workspace {
  fs::path root;
  fs::path images;
  fs::path repeated;  // the photos five times over
  fs::path single;
  std::size_t count = 0;
  bool usable = false;

  Workspace() {
    char pattern[] = "/tmp/tolvane-bench-folder-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    root = pattern;
    const std::string install = "bash '" + (fs::path(tolvane::build::source_dir) / "scripts/install-models.sh").string() +
                                "' '" + (fs::path(tolvane::build::source_dir) / "models").string() + "' '" +
                                (root / "home").string() + "' >/dev/null 2>&1";
    if (std::system(install.c_str()) != 0) {
      std::fprintf(stderr, "bench_folder: could not install the shipped models\n");
      return;
    }
    const char* chosen = std::getenv("TOLVANE_BENCH_DATASETS");
    const fs::path datasets = chosen ? fs::path(chosen) : fs::path(tolvane::build::source_dir) / ".." / "shared" / "datasets";
    images = root / "images";
    fs::create_directories(images);
    link_first(datasets / "car_plate_detection" / "images", 120, "web_");
    link_first(datasets / "romanian_dashcam" / "images", 80, "cam_");
    std::error_code error;
    repeated = root / "repeated";
    fs::create_directories(repeated);
    for (const auto& entry : fs::directory_iterator(images, error)) {
      ++count;
      if (single.empty() || entry.path() < single) single = entry.path();
      for (int copy = 1; copy <= kRepeats; ++copy) {
        fs::create_symlink(fs::read_symlink(entry.path(), error),
                           repeated / (std::to_string(copy) + "_" + entry.path().filename().string()), error);
      }
    }
    usable = count > 0 && fs::exists(tl_anpr());
    if (!usable) {
      std::fprintf(stderr, "bench_folder: no photos under %s (set TOLVANE_BENCH_DATASETS) or no %s\n",
                   datasets.c_str(), tl_anpr().c_str());
    }
  }
  ~Workspace() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  void link_first(const fs::path& folder, std::size_t how_many, const std::string& prefix) {
    std::error_code error;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder, error)) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    if (found.size() > how_many) found.resize(how_many);
    for (const auto& path : found) fs::create_symlink(path, images / (prefix + path.filename().string()), error);
  }
};

Workspace& workspace() {
  static Workspace space;
  return space;
}

struct RunFigures {
  double wall_seconds = 0;
  double cpu_seconds = 0;
  double peak_rss_mb = 0;
};

// The CPUs of this process.
std::vector<int> own_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

cpu_set_t cpu_set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// The first `cpus` CPUs of this process (0: all of them).
cpu_set_t first_cpus(int cpus) {
  std::vector<int> own = own_cpus();
  if (cpus > 0 && own.size() > static_cast<std::size_t>(cpus)) own.resize(static_cast<std::size_t>(cpus));
  return cpu_set_of(own);
}

// Runs tl-anpr read on `input` limited to the CPUs of `allowed`.
RunFigures read_run(const fs::path& input, const std::string& model, const cpu_set_t& allowed) {
  const std::string program = tl_anpr().string();
  const std::string home = (workspace().root / "home").string();
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::sched_setaffinity(0, sizeof allowed, &allowed);
    ::setenv("TOLVANE_ANPR_HOME", home.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), "read", input.c_str(), "--detector-model", model.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  RunFigures figures;
  figures.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("tl-anpr read failed");
  auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  figures.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  figures.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return figures;
}

std::string model_of(benchmark::State& state) { return state.range(0) == 320 ? "320p_fp32" : "640p_fp32"; }

int cpus_of(benchmark::State& state) {
  return state.range(1) == 0 ? tolvane::ort::usable_cpus() : static_cast<int>(state.range(1));
}

void folder_read(benchmark::State& state) {
  Workspace& space = workspace();
  if (!space.usable) {
    state.SkipWithError("no photos or no tl-anpr");
    return;
  }
  RunFigures total;
  double single_seconds = 0;
  for (auto _ : state) {
    RunFigures run = read_run(space.images, model_of(state), first_cpus(static_cast<int>(state.range(1))));
    state.SetIterationTime(run.wall_seconds);
    total.wall_seconds += run.wall_seconds;
    total.cpu_seconds += run.cpu_seconds;
    total.peak_rss_mb = std::max(total.peak_rss_mb, run.peak_rss_mb);
    // outside the figure above: the iteration time is the folder run's alone
    single_seconds += read_run(space.single, model_of(state), first_cpus(static_cast<int>(state.range(1)))).wall_seconds;
  }
  const double images = static_cast<double>(space.count * state.iterations());
  state.counters["images_per_s"] = images / total.wall_seconds;
  state.counters["started_images_per_s"] =
      static_cast<double>((space.count - 1) * state.iterations()) / std::max(total.wall_seconds - single_seconds, 1e-9);
  state.counters["cpu_s_per_image"] = total.cpu_seconds / images;
  state.counters["peak_rss_MB"] = total.peak_rss_mb;
  state.SetLabel(std::to_string(space.count) + " images, " + model_of(state) + ", " + std::to_string(cpus_of(state)) +
                 " CPU(s)");
}

void single_image_read(benchmark::State& state) {
  Workspace& space = workspace();
  if (!space.usable) {
    state.SkipWithError("no photos or no tl-anpr");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    RunFigures run = read_run(space.single, model_of(state), first_cpus(static_cast<int>(state.range(1))));
    state.SetIterationTime(run.wall_seconds);
    cpu += run.cpu_seconds;
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetLabel(space.single.filename().string() + ", " + model_of(state) + ", " + std::to_string(cpus_of(state)) +
                 " CPU(s)");
}

// Images per second once started: a folder run less a one-image run on the same CPUs.
double started_rate(const fs::path& folder, std::size_t images, const std::string& model, const cpu_set_t& cpus,
                    double& wall) {
  const double folder_seconds = read_run(folder, model, cpus).wall_seconds;
  const double single_seconds = read_run(workspace().single, model, cpus).wall_seconds;
  wall += folder_seconds + single_seconds;
  return static_cast<double>(images - 1) / std::max(folder_seconds - single_seconds, 1e-9);
}

void folder_scaling(benchmark::State& state) {
  Workspace& space = workspace();
  if (!space.usable) {
    state.SkipWithError("no photos or no tl-anpr");
    return;
  }
  const std::vector<int> cpus = own_cpus();
  double one_cpu = 0, all_cpus = 0;
  for (auto _ : state) {
    double wall = 0;
    one_cpu = 0;
    for (int cpu : cpus) one_cpu += started_rate(space.images, space.count, model_of(state), cpu_set_of({cpu}), wall);
    one_cpu /= static_cast<double>(cpus.size());
    all_cpus = started_rate(space.repeated, space.count * kRepeats, model_of(state), cpu_set_of(cpus), wall);
    state.SetIterationTime(wall);
  }
  state.counters["one_cpu_images_per_s"] = one_cpu;
  state.counters["all_cpus_images_per_s"] = all_cpus;
  state.counters["speedup"] = all_cpus / one_cpu;
  state.counters["speedup_per_cpu"] = all_cpus / one_cpu / static_cast<double>(cpus.size());
  state.SetLabel(model_of(state) + ", " + std::to_string(cpus.size()) + " CPUs, each alone on " +
                 std::to_string(space.count) + " images, together on " + std::to_string(space.count * kRepeats));
}

}  // namespace

// Arguments: detector input size, CPUs (0: all of this process's). Time is the wall time of a run.
BENCHMARK(folder_read)->ArgsProduct({{320, 640}, {1, 0}})->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(single_image_read)->ArgsProduct({{320, 640}, {0}})->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(folder_scaling)->ArgsProduct({{320, 640}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
