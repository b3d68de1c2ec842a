#include "server/core/module_globals.hpp"

#include "common/errors.hpp"

namespace tolvane::server::core {

ModuleGlobals &globals() {
  static ModuleGlobals *const instance =
      std::make_unique<ModuleGlobals>().release();
  return *instance;
}

std::shared_ptr<http::WorkerPool> current_pool() {
  auto slot = globals().executor.get();
  std::shared_ptr<http::WorkerPool> pool = slot ? slot->current() : nullptr;
  if (!pool)
    throw RuntimeError("cannot schedule new futures after shutdown");
  return pool;
}

} // namespace tolvane::server::core
