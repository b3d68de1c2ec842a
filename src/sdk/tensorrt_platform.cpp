/*
 * Keeps one process-wide platform pointer behind a mutex; installed_platform returns a shared
 * copy, so a caller's platform survives a later install_platform.
 */
#include "sdk/tensorrt_platform.hpp"

#include <mutex>

namespace tolvane::sdk::tensorrt {

namespace {

struct PlatformSlot {
  std::mutex mutex;
  std::shared_ptr<Platform> platform;  // none on machines without TensorRT
};

PlatformSlot& slot() {
  // Never deleted, so the mutex stays usable during static destruction.
  static auto* instance = new PlatformSlot();
  return *instance;
}

}  // namespace

std::shared_ptr<Platform> installed_platform() {
  std::lock_guard lock(slot().mutex);
  return slot().platform;
}

void install_platform(std::shared_ptr<Platform> platform) {
  std::lock_guard lock(slot().mutex);
  slot().platform = std::move(platform);
}

}  // namespace tolvane::sdk::tensorrt
