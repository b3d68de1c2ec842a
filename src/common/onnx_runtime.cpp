#include "common/onnx_runtime.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "common/errors.hpp"

namespace tolvane::ort {

namespace {

constexpr const char* kCpuProvider = "CPUExecutionProvider";

struct ProviderState {
  std::mutex mutex;
  std::optional<std::vector<std::string>> override_list;
  bool fail_listing = false;
  // What each session was really built with; keyed by the runtime's handle. Entries are replaced when
  // the runtime hands out the same address again, so the table stays as small as the live sessions.
  std::map<const OrtSession*, std::vector<std::string>> session_providers;
};

ProviderState& provider_state() {
  static auto* state = new ProviderState();  // immortal: sessions may die during static destruction
  return *state;
}

// Provider libraries that a build loads at run time. Official builds list such providers even when
// the library is not installed beside the runtime (the CPU packages of some distributions do), and
// then fail when a session asks for them; a provider counts only when its library is there.
const std::map<std::string, std::string>& provider_libraries() {
  static const auto* table = new std::map<std::string, std::string>{
      {"CUDAExecutionProvider", "libonnxruntime_providers_cuda.so"},
      {"TensorrtExecutionProvider", "libonnxruntime_providers_tensorrt.so"},
      {"OpenVINOExecutionProvider", "libonnxruntime_providers_openvino.so"},
      {"DnnlExecutionProvider", "libonnxruntime_providers_dnnl.so"},
      {"ROCMExecutionProvider", "libonnxruntime_providers_rocm.so"},
      {"MIGraphXExecutionProvider", "libonnxruntime_providers_migraphx.so"},
      {"CANNExecutionProvider", "libonnxruntime_providers_cann.so"},
  };
  return *table;
}

std::filesystem::path runtime_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OrtGetApiBase), &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

std::vector<std::string> runtime_providers() {
  static const std::vector<std::string> providers = [] {
    const std::filesystem::path directory = runtime_directory();
    std::error_code error;
    const bool shared_bridge = std::filesystem::exists(directory / "libonnxruntime_providers_shared.so", error);
    std::vector<std::string> usable;
    for (const auto& name : Ort::GetAvailableProviders()) {
      auto library = provider_libraries().find(name);
      if (library != provider_libraries().end() &&
          !(shared_bridge && std::filesystem::exists(directory / library->second, error))) {
        continue;
      }
      usable.push_back(name);
    }
    return usable;
  }();
  return providers;
}

bool runtime_offers(const std::string& provider) {
  for (const auto& name : runtime_providers()) {
    if (name == provider) return true;
  }
  return false;
}

// Appends one provider; false when this build cannot (the session then runs without it, as ONNX
// Runtime's own Python layer does).
bool append_provider(Ort::SessionOptions& options, const std::string& provider) {
  if (!runtime_offers(provider)) return false;
  try {
    if (provider == "CUDAExecutionProvider") {
      OrtCUDAProviderOptionsV2* cuda = nullptr;
      Ort::ThrowOnError(Ort::GetApi().CreateCUDAProviderOptions(&cuda));
      std::unique_ptr<OrtCUDAProviderOptionsV2, decltype(Ort::GetApi().ReleaseCUDAProviderOptions)> owner(
          cuda, Ort::GetApi().ReleaseCUDAProviderOptions);
      options.AppendExecutionProvider_CUDA_V2(*cuda);
      return true;
    }
    if (provider == "TensorrtExecutionProvider") {
      OrtTensorRTProviderOptionsV2* trt = nullptr;
      Ort::ThrowOnError(Ort::GetApi().CreateTensorRTProviderOptions(&trt));
      std::unique_ptr<OrtTensorRTProviderOptionsV2, decltype(Ort::GetApi().ReleaseTensorRTProviderOptions)> owner(
          trt, Ort::GetApi().ReleaseTensorRTProviderOptions);
      options.AppendExecutionProvider_TensorRT_V2(*trt);
      return true;
    }
    if (provider == "DmlExecutionProvider") {
      options.AppendExecutionProvider("DML", {});
      return true;
    }
  } catch (const Ort::Exception&) {
    return false;
  }
  return false;
}

}  // namespace

Ort::Env& environment() {
  static Ort::Env* env = [] {
    // Telemetry must be off before the runtime starts; the variable covers builds that read it.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    auto* created = new Ort::Env(kLogLevel, "tolvane_anpr");
    try {
      created->DisableTelemetryEvents();
    } catch (const Ort::Exception&) {
      // A build without telemetry refuses the call; nothing is sent either way.
    }
    return created;
  }();
  return *env;
}

std::vector<std::string> available_providers() {
  auto& state = provider_state();
  {
    std::lock_guard lock(state.mutex);
    if (state.fail_listing) throw RuntimeError("ONNX Runtime could not list its execution providers");
    if (state.override_list) return *state.override_list;
  }
  environment();
  return runtime_providers();
}

std::vector<std::string> runtime_available_providers() {
  environment();
  return runtime_providers();
}

void override_available_providers_for_testing(std::vector<std::string> providers) {
  auto& state = provider_state();
  std::lock_guard lock(state.mutex);
  if (providers.empty()) {
    state.override_list.reset();
  } else {
    state.override_list = std::move(providers);
  }
}

void fail_provider_listing_for_testing(bool fail) {
  auto& state = provider_state();
  std::lock_guard lock(state.mutex);
  state.fail_listing = fail;
}

std::unique_ptr<Ort::Session> make_session(const std::string& model_bytes, const SessionOptions& options) {
  Ort::Env& env = environment();
  std::vector<std::string> used;
  try {
    Ort::SessionOptions session_options;
    // Always an explicit count: left at 0, the runtime sizes the pool by physical cores and pins each
    // thread to a core of its choosing, overriding the affinity the process was started with.
    const int threads = options.threads.intra_op_threads > 0 ? options.threads.intra_op_threads : usable_cpus();
    session_options.SetIntraOpNumThreads(threads);
    session_options.SetInterOpNumThreads(1);
    const char* spinning = options.threads.spinning ? "1" : "0";
    session_options.AddConfigEntry("session.intra_op.allow_spinning", spinning);
    session_options.AddConfigEntry("session.inter_op.allow_spinning", spinning);
    for (const auto& provider : options.providers) {
      if (provider == kCpuProvider) continue;
      if (append_provider(session_options, provider)) used.push_back(provider);
    }
    used.emplace_back(kCpuProvider);
    auto session =
        std::make_unique<Ort::Session>(env, model_bytes.data(), model_bytes.size(), session_options);
    auto& state = provider_state();
    std::lock_guard lock(state.mutex);
    state.session_providers[static_cast<const OrtSession*>(*session)] = used;
    return session;
  } catch (const Ort::Exception& error) {
    throw RuntimeError(error.what());
  }
}

std::vector<std::string> session_providers(const Ort::Session& session) {
  auto& state = provider_state();
  std::lock_guard lock(state.mutex);
  auto found = state.session_providers.find(static_cast<const OrtSession*>(session));
  if (found == state.session_providers.end()) return {kCpuProvider};
  return found->second;
}

}  // namespace tolvane::ort
