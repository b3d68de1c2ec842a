/*
 * Finds out which inference backends work on this machine and words the result as a report.
 * probe_this_build() does all the probing and fills a GpuProbes; gpu_report_lines() reads only
 * that struct, so it can be run with made-up values. cmd_gpu_info() joins the two and prints line
 * by line. A provider counts as available only after it could be appended to session options, not
 * because ONNX Runtime lists it.
 */
#include "cli/gpu_report.hpp"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <algorithm>
#include <onnxruntime_cxx_api.h>
#include <opencv2/core/version.hpp>

#include "build_config.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "common/onnx_runtime.hpp"

namespace tolvane::cli {

namespace {

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The CUDA runtime's version through its C entry point, as the report asks for it: by file name,
// without linking, so the tool runs where CUDA is absent.
std::optional<int> cuda_runtime_version() {
  void* library = ::dlopen("libcudart.so", RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::nullopt;
  using GetVersion = int (*)(int*);
  // The symbol is looked up by name, so its signature is not checked by the compiler and must
  // match the C declaration: the version is written through the pointer. A library without the
  // symbol gives nullopt.
  auto get_version = reinterpret_cast<GetVersion>(::dlsym(library, "cudaRuntimeGetVersion"));
  std::optional<int> result;
  if (get_version) {
    int version = 0;
    get_version(&version);
    result = version;
  }
  ::dlclose(library);
  return result;
}

std::optional<std::string> tensorrt_version() {
  // The first name that loads decides the answer, even if it lacks the symbol; later names are
  // tried only when loading fails.
  for (const char* name : {"libnvinfer.so", "libnvinfer.so.10", "libnvinfer.so.8"}) {
    void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) continue;
    using GetVersion = int (*)();
    auto get_version = reinterpret_cast<GetVersion>(::dlsym(library, "getInferLibVersion"));
    std::optional<std::string> result;
    if (get_version) {
      int v = get_version();
      // TensorRT 10 encodes major*10000 + minor*100 + patch; earlier releases major*1000 + minor*100 + patch.
      int major = v >= 10000 ? v / 10000 : v / 1000;
      // 100800 gives 10, 1008 % 100 = 8 and 0, so "10.8.0". 8601 takes the older form and gives 8,
      // 86 % 10 = 6 and 1, so "8.6.1".
      int minor = v >= 10000 ? (v / 100) % 100 : (v / 100) % 10;
      result = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(v % 100);
    }
    ::dlclose(library);
    return result;
  }
  return std::nullopt;
}

// The providers this build can really use. ONNX Runtime lists CUDA and TensorRT whenever it was
// compiled with them, though their provider libraries may be missing; appending a provider loads its
// library, so a provider that cannot be appended is left out.
std::vector<std::string> usable_providers() {
  Ort::Env& env = ort::environment();  // the process's one runtime environment, telemetry off
  // A provider whose library is missing is an answer here, not an error: the runtime's own log of the
  // failed load stays quiet while the providers are tried.
  struct Quiet {
    // Restores the normal log level in its destructor, so the environment, which the whole process
    // shares, does not stay silenced if something below throws.
    Ort::Env& env;
    explicit Quiet(Ort::Env& e) : env(e) { env.UpdateEnvWithCustomLogLevel(ORT_LOGGING_LEVEL_FATAL); }
    ~Quiet() { env.UpdateEnvWithCustomLogLevel(ort::kLogLevel); }
  } quiet(env);
  std::vector<std::string> usable;
  for (const auto& provider : Ort::GetAvailableProviders()) {
    try {
      // Fresh options for each provider keep one attempt from affecting the next. They are
      // discarded afterwards, as no session is created.
      Ort::SessionOptions options;
      if (provider == "CUDAExecutionProvider") {
        OrtCUDAProviderOptions cuda{};
        options.AppendExecutionProvider_CUDA(cuda);
      } else if (provider == "TensorrtExecutionProvider") {
        OrtTensorRTProviderOptions tensorrt{};
        options.AppendExecutionProvider_TensorRT(tensorrt);
      } else if (provider == "DmlExecutionProvider") {
        options.AppendExecutionProvider("DML", {});
      }
      // Reached only if nothing above threw. Providers without a branch, such as the CPU one, are
      // taken as listed.
      usable.push_back(provider);
    } catch (const Ort::Exception&) {
    }
  }
  return usable;
}

}  // namespace

std::pair<std::string, std::string> detect_ort_conflict() { return {"", ""}; }

// The CUDA version is asked for only when its provider is usable, as the report shows it nowhere
// else. TensorRT is probed regardless, because the report also mentions a library that is
// installed but not usable through ONNX Runtime.
GpuProbes probe_this_build() {
  GpuProbes probes;
  probes.package_version = build::version;
  probes.image_library = std::string("OpenCV: ") + CV_VERSION;
  probes.onnx_runtime_version = Ort::GetVersionString();
  probes.providers = usable_providers();
  if (has(probes.providers, "CUDAExecutionProvider")) probes.cuda_runtime_version = cuda_runtime_version();
  probes.tensorrt_version = tensorrt_version();
  utsname host{};
  // If uname() fails the name is empty, which the report treats like any system other than
  // Windows.
  probes.system_name = ::uname(&host) == 0 ? host.sysname : "";
  probes.conflict = detect_ort_conflict();
  return probes;
}

// The ready flags are set while the backend lines are written and drive the summary and tips, so
// those sections must come last. An entry may begin with a line break, so one element can print as
// two lines.
std::vector<std::string> gpu_report_lines(const GpuProbes& probes) {
  std::vector<std::string> lines;
  auto out = [&](std::string line) { lines.push_back(std::move(line)); };
  const std::string rule(40, '-');
  bool ready_cpu = false, ready_cuda = false, ready_directml = false, ready_tensorrt = false;

  out("Tolvane ANPR System Information");
  out(std::string(50, '='));
  out("\n📦 Package Version: " + probes.package_version);
  out("\n📊 Image Backend:");
  out(rule);
  out(probes.image_library);
  out("\n🚀 Model Backend Support (V14–V16):");
  out(rule);

  if (!probes.onnx_runtime_present) {
    out("❌ CPU (ONNX Runtime not installed)");
    out("❌ CUDA (Cannot check)");
  } else {
    ready_cpu = true;
    out("✅ CPU (ONNX Runtime" + (probes.onnx_runtime_version ? " " + *probes.onnx_runtime_version : "") + ")");
    if (!has(probes.providers, "CUDAExecutionProvider")) {
      out("❌ CUDA (Not available)");
    } else {
      ready_cuda = true;
      std::string version;
      if (probes.cuda_runtime_version) {
        int v = *probes.cuda_runtime_version;
        // The version is major * 1000 + minor * 10: 12040 gives 12 and 40 / 10 = 4, shown as
        // "12.4".
        version = " (CUDA " + std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 10) + ")";
      }
      out("✅ CUDA" + version + " (GPU acceleration available)");
    }
  }

  // The system is checked before the runtime, so other systems get the "Windows only" line even
  // when no runtime is present.
  if (probes.system_name != "Windows") {
    out("⚠️  DirectML (Windows only)");
  } else if (!probes.onnx_runtime_present) {
    out("❌ DirectML (Cannot check)");
  } else if (has(probes.providers, "DmlExecutionProvider")) {
    ready_directml = true;
    out("✅ DirectML (Windows GPU acceleration)");
  } else {
    out("❌ DirectML (Not available on Windows)");
  }

  if (!probes.onnx_runtime_present) {
    out("❌ TensorRT (Cannot check)");
  } else if (has(probes.providers, "TensorrtExecutionProvider")) {
    ready_tensorrt = true;
    out(probes.tensorrt_version ? "✅ TensorRT " + *probes.tensorrt_version + " (NVIDIA optimization)"
                                : std::string("✅ TensorRT (NVIDIA optimization)"));
  } else {
    out("❌ TensorRT (Not available)");
    // The library loaded on its own although the provider is not usable, so the user learns that
    // TensorRT itself was found.
    if (probes.tensorrt_version) {
      out("   ⚠️  TensorRT " + *probes.tensorrt_version + " installed but not in ONNX Runtime");
      out("   💡 Install: pip install onnxruntime-gpu");
    }
  }

  out("\n📋 Summary:");
  out(rule);
  out("Available models: V17");
  std::vector<std::string> ready;
  if (ready_cpu) ready.push_back("cpu");
  if (ready_cuda) ready.push_back("cuda");
  if (ready_directml) ready.push_back("directml");
  if (ready_tensorrt) ready.push_back("tensorrt");
  // Empty only when the runtime is absent: its presence alone makes cpu ready, and the other three
  // flags need it too.
  if (ready.empty()) {
    out("⚠️  No backends available - install onnxruntime");
  } else {
    std::string joined;
    for (const auto& name : ready) joined += (joined.empty() ? "" : ", ") + name;
    out("Backends ready: " + joined);
  }
  out("\n💡 Tips:");
  if (!ready_cpu) out("• Install onnxruntime: pip install onnxruntime");
  // An empty warning means no conflict, and the gpu-setup target is then not read.
  if (!probes.conflict.first.empty()) {
    out("⚠️  " + probes.conflict.first);
    out("   Fix: tl-anpr gpu-setup " + probes.conflict.second);
  }
  if (probes.system_name == "Windows" && !ready_directml) out("• For DirectML: tl-anpr gpu-setup directml");
  return lines;
}

void cmd_gpu_info(const ArgRecord&) {
  for (const auto& line : gpu_report_lines(probe_this_build())) print_line(line);
}

}  // namespace tolvane::cli
