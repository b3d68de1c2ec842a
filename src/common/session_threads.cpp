/*
 * Divides the CPUs in this process's affinity mask evenly among model sessions that run side by
 * side.
 */
#include "common/session_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tolvane::ort {

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The division rounds down but stays at 1 or more: 8 CPUs give 3 workers 2 threads each, and 16
// workers 1 each.
SessionThreads threads_per_worker(int workers) {
  return {std::max(1, usable_cpus() / std::max(1, workers)), false};
}

}  // namespace tolvane::ort
