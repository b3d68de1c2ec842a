#pragma once
// The server's one log: every entry goes to the ring of the last 500 entries,
// to standard output as
// "[HH:MM:SS] [icon] message", and to every live-event subscriber queue.
// Watchlist alerts go to the subscriber queues only. Callable from any thread.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pyform.hpp"

namespace tolvane::server::core {

using LogEntry = Json; // {"timestamp", "full_timestamp", "message", "level"}
using AlertEvent =
    Json; // a LogEntry with level "alert", plus "alert" and "detection_id"

inline constexpr std::size_t log_ring_capacity = 500;
inline constexpr std::size_t subscriber_queue_capacity = 100;

// One published entry, shared by every queue that holds it: a slow client costs
// a pointer per entry, not a copy.
using LiveEntry = std::shared_ptr<const Json>;

// One live-event client's queue: bounded, the oldest entry dropped when full.
class SubscriberQueue {
public:
  void push(LiveEntry entry);
  std::deque<LiveEntry> drain();
  std::size_t size() const;
  // Called (outside the queue's lock) after every push; the stream wakes its
  // writer with it.
  void set_waker(std::function<void()> waker);

private:
  mutable std::mutex mutex_;
  std::deque<LiveEntry> entries_;
  std::function<void()> waker_;
};

class LiveEvents {
public:
  void subscribe(std::shared_ptr<SubscriberQueue> queue);
  void unsubscribe(const std::shared_ptr<SubscriberQueue> &queue);
  std::size_t count() const;
  // Appends to every queue of a snapshot of the list; an error of one queue
  // skips only that queue.
  void publish(const Json &entry) const;

private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SubscriberQueue>> queues_;
};

LiveEvents &live_events();

// The newest `limit` entries of the ring, oldest first.
std::vector<LogEntry> recent_log_entries(std::size_t limit = log_ring_capacity);

void add_log(const std::string &message, const std::string &level = "info");
void fire_watchlist_alert(const Json &hit, std::int64_t detection_id);

// The console form of a message whose bytes are not valid UTF-8: invalid bytes
// as "\xNN", every other non-ASCII character as one U+FFFD per byte of its
// UTF-8 form.
std::string console_fallback(const std::string &message);

// Text as it may appear inside one log line: control characters (C0, DEL, C1,
// the Unicode line and paragraph separators) written as \n, \r, \t, \xNN or
// \uNNNN escapes.
std::string one_line(const std::string &text);

} // namespace tolvane::server::core
