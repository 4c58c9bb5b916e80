#pragma once
/// A perch listener served on a thread of the test, the way a running `poll`
/// serves it: each frame it hands out is kept (recorded here) and its
/// connection let go in order. Senders in the same process can then deliver
/// to it while the test waits for what arrived.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "msg/listener.h"

namespace vurn::test {

class ServedListener {
 public:
  /// Listens as perch `id`; throws (which fails the test) when the listener
  /// cannot be built.
  explicit ServedListener(std::string_view id);
  ServedListener(const ServedListener&) = delete;
  ServedListener& operator=(const ServedListener&) = delete;
  /// Stops serving and releases the listener.
  ~ServedListener();

  const std::string& address() const { return address_; }
  /// The next payload kept (or read error, as "error: <message>"), waiting
  /// at most `limit`; nothing when none came.
  std::optional<std::string> next(std::chrono::milliseconds limit);
  /// Stops serving without releasing (returns once the serving thread is
  /// out of the listener): frames wait unread, as at a listener that is
  /// stopped or busy. `resume` serves again.
  void pause();
  void resume();

 private:
  void serve();

  common::PerchListener listener_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> idle_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> got_;
  std::thread thread_;
};

}  // namespace vurn::test
