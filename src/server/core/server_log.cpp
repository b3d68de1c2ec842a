/*
 * Turns each log message into one JSON entry and sends it three ways: into a bounded ring for
 * later reading, to standard output as a single line, and to the live subscribers. add_log does
 * this in that order and releases the ring lock before the slower output. publish hands one shared
 * entry to the queue of each subscriber; push then calls the queue's waker, and drain collects
 * what has gathered. fire_watchlist_alert takes only the live path.
 */
#include "server/core/server_log.hpp"

#include <cstdio>

#include "common/pyform.hpp"
#include "server/core/server_state.hpp"

namespace tolvane::server::core {

namespace {

std::mutex ring_mutex;
// Made on first use and never freed, so threads or destructors that run during exit can still log.
// Callers hold ring_mutex while they use the entries.
std::deque<LogEntry> &ring() {
  static auto *const entries =
      std::make_unique<std::deque<LogEntry>>().release();
  return *entries;
}

const char *icon_of(const std::string &level) {
  if (level == "success")
    return "+";
  if (level == "error")
    return "x";
  if (level == "warning")
    return "!";
  return "i";
}

bool valid_utf8(const std::string &text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (next_code_point(text, pos) == kInvalidCodePoint)
      return false;
  }
  return true;
}

Json stamped_entry(const std::string &message, const std::string &level) {
  Json entry = Json::object();
  entry["timestamp"] = format_local_time("%H:%M:%S");
  entry["full_timestamp"] = iso_timestamp_local();
  entry["message"] = message;
  entry["level"] = level;
  return entry;
}

} // namespace

void SubscriberQueue::push(LiveEntry entry) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    // A slow reader loses its oldest entries instead of making the queue grow without end.
    while (entries_.size() > subscriber_queue_capacity)
      entries_.pop_front();
    waker = waker_;
  }
  // A copy of the waker is called after the lock is released, so it may call drain or size on this
  // queue without a deadlock.
  if (waker)
    waker();
}

std::deque<LiveEntry> SubscriberQueue::drain() {
  std::lock_guard lock(mutex_);
  std::deque<LiveEntry> out;
  out.swap(entries_);
  return out;
}

std::size_t SubscriberQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// A push that already copied the previous waker may still call it after this returns, so whatever
// that waker captures must live on.
void SubscriberQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void LiveEvents::subscribe(std::shared_ptr<SubscriberQueue> queue) {
  std::lock_guard lock(mutex_);
  queues_.push_back(std::move(queue));
}

void LiveEvents::unsubscribe(const std::shared_ptr<SubscriberQueue> &queue) {
  std::lock_guard lock(mutex_);
  std::erase(queues_, queue);
}

std::size_t LiveEvents::count() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

void LiveEvents::publish(const Json &entry) const {
  std::vector<std::shared_ptr<SubscriberQueue>> snapshot;
  {
    // Pushing from a copy keeps the subscriber lock free while wakers run, so one of them may
    // unsubscribe. A queue removed meanwhile can still receive this entry; the shared pointer
    // keeps it alive.
    std::lock_guard lock(mutex_);
    snapshot = queues_;
  }
  if (snapshot.empty())
    return;
  const auto shared = std::make_shared<const Json>(entry);
  for (const auto &queue : snapshot) {
    try {
      queue->push(shared);
    } catch (...) { // NOLINT(bugprone-empty-catch): one broken queue must not
                    // cost the others
    }
  }
}

LiveEvents &live_events() {
  static auto *const events = std::make_unique<LiveEvents>().release();
  return *events;
}

std::vector<LogEntry> recent_log_entries(std::size_t limit) {
  std::lock_guard lock(ring_mutex);
  const auto &entries = ring();
  // With 500 entries and a limit of 100 this is 400, where the newest 100 begin. With fewer
  // entries than the limit it is 0, because the unsigned subtraction would wrap.
  const std::size_t first = entries.size() > limit ? entries.size() - limit : 0;
  return {entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end()};
}

namespace {

std::string escape_code_point(char32_t cp) {
  switch (cp) {
  case '\n':
    return "\\n";
  case '\r':
    return "\\r";
  case '\t':
    return "\\t";
  default:
    break;
  }
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, cp <= 0xFF ? "\\x%02x" : "\\u%04x",
                static_cast<unsigned>(cp));
  return buffer;
}

}  // namespace

std::string one_line(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    // Beside the ASCII controls this catches U+0085, U+2028 and U+2029, which some viewers treat
    // as line breaks. Bytes that do not decode are copied as they are.
    const bool control =
        cp != kInvalidCodePoint &&
        (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 ||
         cp == 0x2029);
    if (control) {
      out += escape_code_point(cp);
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out;
}

std::string console_fallback(const std::string &message) {
  static const char *const hex = "0123456789abcdef";
  std::string out;
  for (std::size_t pos = 0; pos < message.size();) {
    const std::size_t start = pos;
    const char32_t code = next_code_point(message, pos);
    if (code == kInvalidCodePoint) {
      const auto byte = static_cast<unsigned char>(message[start]);
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else if (code < 0x80) {
      out += static_cast<char>(code);
    } else {
      // One replacement mark is written per byte, so a two-byte letter shows as two marks.
      for (std::size_t i = start; i < pos; ++i)
        out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

void add_log(const std::string &message, const std::string &level) {
  const Json entry = stamped_entry(message, level);
  {
    std::lock_guard lock(ring_mutex);
    auto &entries = ring();
    entries.push_back(entry);
    while (entries.size() > log_ring_capacity)
      entries.pop_front();
  }
  // one entry, one line: text a client sent cannot start lines of its own
  const std::string shown =
      one_line(valid_utf8(message) ? message : console_fallback(message));
  const std::string line = "[" + entry["timestamp"].get<std::string>() + "] [" +
                           icon_of(level) + "] " + shown + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  live_events().publish(entry);
}

// The event is neither kept in the ring nor printed; process_image logs a line of its own for
// that.
void fire_watchlist_alert(const Json &hit, std::int64_t detection_id) {
  Json event =
      stamped_entry("WATCHLIST ALERT: " + py_str(hit.value("plate", Json(""))) +
                        " [" + py_str(hit.value("label", Json(""))) + "]",
                    "alert");
  event["alert"] = hit;
  event["detection_id"] = detection_id;
  live_events().publish(event);
}

} // namespace tolvane::server::core
