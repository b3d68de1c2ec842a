#include "common/onnx_runtime.hpp"

#include <cstdlib>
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

std::vector<std::string> runtime_providers() { return Ort::GetAvailableProviders(); }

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
    auto* created = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "tolvane_anpr");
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
    if (options.intra_op_threads > 0) session_options.SetIntraOpNumThreads(options.intra_op_threads);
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
