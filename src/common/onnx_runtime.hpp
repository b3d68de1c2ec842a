#pragma once
// The process's ONNX Runtime: one environment (log level errors, telemetry off), the list of
// execution providers this build really has, and sessions built from model bytes in memory.
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "common/session_threads.hpp"

namespace tolvane::ort {

Ort::Env& environment();
// The level the environment logs at (errors and worse).
inline constexpr OrtLoggingLevel kLogLevel = ORT_LOGGING_LEVEL_ERROR;

// ONNX Runtime's available providers, e.g. {"CPUExecutionProvider"}. Tests may override the list to
// exercise GPU branches; an empty override restores the real list.
std::vector<std::string> available_providers();
void override_available_providers_for_testing(std::vector<std::string> providers);
// What the runtime really offers, whatever a test override says.
std::vector<std::string> runtime_available_providers();
// Makes available_providers() throw, as a runtime that cannot list its providers would.
void fail_provider_listing_for_testing(bool fail);

struct SessionOptions {
  std::vector<std::string> providers = {"CPUExecutionProvider"};  // in order of preference
  SessionThreads threads;
};

// Builds a session from model bytes held in memory. Providers that this build cannot append are
// skipped; the CPU provider is always last. Throws RuntimeError with ONNX Runtime's message.
std::unique_ptr<Ort::Session> make_session(const std::string& model_bytes, const SessionOptions& options);

// The providers the session was built with, in order (what it really runs on).
std::vector<std::string> session_providers(const Ort::Session& session);

}  // namespace tolvane::ort
