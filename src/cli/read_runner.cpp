#include "cli/read_runner.hpp"

#include <algorithm>
#include <system_error>

#include "common/errors.hpp"

namespace tolvane::cli {

namespace {

// The first image is read alone (it builds the models); the workers share the others.
int worker_count(std::size_t images) {
  return static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(images, 2) - 1, ort::usable_cpus()));
}

}  // namespace

ReadAhead::ReadAhead(const ArgRecord& args, const std::vector<std::filesystem::path>& images)
    : workers_(worker_count(images.size())),
      session_(args, ort::threads_per_worker(workers_)),
      outcomes_(images.size()) {
  for (const auto& image : images) paths_.push_back(image.string());
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (auto& thread : threads_) thread.join();
}

void ReadAhead::start_workers(std::size_t first) {
  next_claim_ = first;
  if (workers_ < 2 || first >= paths_.size()) return;
  try {
    for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer workers than planned (none: the images are read one by one on the caller's thread).
  }
}

void ReadAhead::work() {
  while (true) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || next_claim_ >= paths_.size()) return;
      index = next_claim_++;
    }
    Outcome outcome;
    try {
      outcome.records = session_.process_image(paths_[index]);
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    outcome.done = true;
    {
      std::lock_guard lock(mutex_);
      outcomes_[index] = std::move(outcome);
    }
    finished_.notify_all();
  }
}

Json ReadAhead::process_image(const std::string& image_path) {
  auto expected = std::find(paths_.begin() + static_cast<std::ptrdiff_t>(cursor_), paths_.end(), image_path);
  if (expected == paths_.end()) return session_.process_image(image_path);
  const auto index = static_cast<std::size_t>(expected - paths_.begin());
  cursor_ = index + 1;

  if (first_read_) {
    first_read_ = false;
    // The models are built during the first read, so the workers start only once it is over; an
    // interruption ends the run before any of them starts.
    Json records;
    try {
      records = session_.process_image(image_path);
    } catch (const KeyboardInterrupt&) {
      throw;
    } catch (...) {
      start_workers(index + 1);
      throw;
    }
    start_workers(index + 1);
    return records;
  }
  if (threads_.empty()) return session_.process_image(image_path);

  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return outcomes_[index].done; });
  Outcome outcome = std::move(outcomes_[index]);
  lock.unlock();
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return outcome.records;
}

}  // namespace tolvane::cli
