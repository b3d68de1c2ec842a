#pragma once
// How many threads one model session computes with, chosen per use: one image as fast as possible
// takes every CPU; many images at once (a folder read, a server's request workers) run one call per
// CPU side by side, each session with a single thread.
namespace tolvane::ort {

// A session runs each call on the calling thread plus intra_op_threads - 1 pool threads; 1 means no
// pool at all. Idle pool threads sleep unless `spinning` lets them busy-wait for the next piece of
// work: a little less latency, bought with a whole CPU per thread whenever the caller does anything
// else, and much worse when other processes want those CPUs.
struct SessionThreads {
  int intra_op_threads = 0;  // 0: one per CPU this process may run on
  bool spinning = false;
};

// The CPUs this process may run on (its affinity mask, so `taskset` counts), at least 1.
int usable_cpus();

// For `workers` calls running side by side on this process's CPUs: each session's share of them.
SessionThreads threads_per_worker(int workers);

}  // namespace tolvane::ort
