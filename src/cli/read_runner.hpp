#pragma once
// The read command's images recognized ahead by one worker per CPU and handed out in input order, so
// a folder read prints and saves exactly what a one-by-one read does, at the speed of all CPUs.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/read_results.hpp"

namespace tolvane::cli {

class ReadAhead {
 public:
  // `images`: the run's images in the order the read loop asks for them. One or two images are read
  // one by one with every CPU in each session; more get up to one worker per CPU, whose sessions
  // share the CPUs.
  ReadAhead(const ArgRecord& args, const std::vector<std::filesystem::path>& images);
  ~ReadAhead();  // stops the workers after the images they are reading
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // ReadSession::process_image for the read loop, called from one thread. The first image is read
  // right there (it builds the models, with any progress lines in their place); the workers then
  // read the rest ahead. A path out of the run's order is read right there too.
  Json process_image(const std::string& image_path);

 private:
  struct Outcome {
    bool done = false;
    Json records;
    std::exception_ptr failure;
  };
  void start_workers(std::size_t first);
  void work();

  std::vector<std::string> paths_;
  int workers_;
  ReadSession session_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<Outcome> outcomes_;  // guarded by mutex_
  std::size_t next_claim_ = 0;     // next image a worker takes; guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::size_t cursor_ = 0;         // next image the read loop is expected to ask for
  bool first_read_ = true;
  std::vector<std::thread> threads_;
};

}  // namespace tolvane::cli
