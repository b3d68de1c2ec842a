/*
 * Chooses where model files come from: a hook, if one is set and returns files, else provisioning.
 * Setters replace the shared hook and getters copy its pointer under one mutex, but the hook
 * itself runs after the lock is released.
 */
#include "sdk/model_source.hpp"

#include <memory>
#include <mutex>

#include "sdk/provisioning.hpp"

namespace tolvane::sdk {

namespace {

std::mutex& hook_mutex() {
  // Allocated once and not deleted, so it stays usable while other statics are destroyed at exit;
  // hooks() does the same.
  static auto* mutex = new std::mutex();
  return *mutex;
}

struct Hooks {
  std::shared_ptr<const ModelFilesHook> detector = std::make_shared<const ModelFilesHook>();
  std::shared_ptr<const ModelFilesHook> reader = std::make_shared<const ModelFilesHook>();
};

Hooks& hooks() {
  static auto* current = new Hooks();
  return *current;
}

std::shared_ptr<const ModelFilesHook> detector_hook() {
  std::lock_guard lock(hook_mutex());
  return hooks().detector;
}

std::shared_ptr<const ModelFilesHook> reader_hook() {
  std::lock_guard lock(hook_mutex());
  return hooks().reader;
}

}  // namespace

std::string detector_model_path(const std::string& choice) {
  // This shared pointer keeps the function alive through the call, even if another thread sets a
  // new hook meanwhile.
  auto hook = detector_hook();
  if (*hook) {
    auto files = (*hook)(choice);
    if (!files.empty()) return files.front();
  }
  return download_anpr_detector_v17_model(choice);
}

std::vector<std::string> reader_model_paths(const std::string& choice) {
  auto hook = reader_hook();
  if (*hook) {
    auto files = (*hook)(choice);
    if (!files.empty()) return files;
  }
  return download_anpr_ocr_v17_model(choice);
}

void override_detector_model_files_for_testing(ModelFilesHook hook) {
  std::lock_guard lock(hook_mutex());
  hooks().detector = std::make_shared<const ModelFilesHook>(std::move(hook));
}

void override_reader_model_files_for_testing(ModelFilesHook hook) {
  std::lock_guard lock(hook_mutex());
  hooks().reader = std::make_shared<const ModelFilesHook>(std::move(hook));
}

}  // namespace tolvane::sdk
