/*
 * Holds the state the test routes share and declares the functions that build it and the route
 * table. An event travels from publish() into the queue of each subscriber, and the wake callback
 * tells the stream behind it to look there.
 */
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/http/application.hpp"
#include "server/http/mcp_transport.hpp"
#include "server/http/worker_pool.hpp"

namespace tolvane::test_app {

struct AppState {
  explicit AppState(int workers) : pool(workers), threads(workers) {}
  server::http::WorkerPoolSlot pool;
  std::atomic<int> threads;
  std::atomic<int> streams_running{0};  // producers of /api/stream/json still going

  // Live events: one bounded queue per open stream, producers never block.
  struct Subscriber {
    std::mutex mutex;
    std::deque<std::string> queue;
    std::function<void()> wake;
  };
  std::mutex subscribers_mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  // Locks the list first and a queue second; code that needs both must keep that order or risk a
  // deadlock. Beyond 100 waiting texts the oldest goes, so a stalled stream loses events instead
  // of growing.
  void publish(const std::string& text) {
    std::lock_guard lock(subscribers_mutex);
    for (auto& subscriber : subscribers) {
      std::lock_guard inner(subscriber->mutex);
      subscriber->queue.push_back(text);
      while (subscriber->queue.size() > 100) subscriber->queue.pop_front();
      if (subscriber->wake) subscriber->wake();
    }
  }
  std::size_t subscriber_count() {
    std::lock_guard lock(subscribers_mutex);
    return subscribers.size();
  }
};


// Registers the route table of the test application.
void register_routes(server::http::Application& app, std::shared_ptr<AppState> state,
                     std::shared_ptr<server::http::McpTransport> mcp);

std::shared_ptr<AppState> make_state(int workers);
std::shared_ptr<server::http::McpToolServer> make_test_tools();

}  // namespace tolvane::test_app
