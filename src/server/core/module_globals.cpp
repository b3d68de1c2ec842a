/*
 * Keeps the process-wide objects in one heap instance, made on first use and never freed, so
 * threads still running at exit can reach it.
 */
#include "server/core/module_globals.hpp"

#include "common/errors.hpp"

namespace tolvane::server::core {

ModuleGlobals &globals() {
  static ModuleGlobals *const instance =
      std::make_unique<ModuleGlobals>().release();
  return *instance;
}

std::shared_ptr<http::WorkerPoolSlot> worker_slot() {
  auto slot = globals().executor.get();
  if (!slot)
    throw RuntimeError("cannot schedule new futures after shutdown");
  return slot;
}

} // namespace tolvane::server::core
