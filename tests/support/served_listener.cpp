/*
 * Serves a perch listener on a background thread and queues each payload it keeps, or its read
 * error, for the test to take with next. The thread waits in 50 ms slices so it notices stop_ and
 * paused_ between them, and pause returns only once the thread has reported itself idle.
 */
#include "support/served_listener.h"

#include <stdexcept>

namespace vurn::test {
namespace {

common::PerchListener make(std::string_view id) {
  auto l = common::PerchListener::make(id, std::chrono::milliseconds(50));
  if (!l) throw std::runtime_error(l.error());
  return std::move(*l);
}

}  // namespace

// Members are initialized in declaration order, so listener_ and address_ exist before thread_
// starts serve.
ServedListener::ServedListener(std::string_view id)
    : listener_(make(id)), address_(listener_.address()), thread_([this] { serve(); }) {}

ServedListener::~ServedListener() {
  stop_ = true;
  thread_.join();
  listener_.release();
}

void ServedListener::serve() {
  while (!stop_) {
    if (paused_) {
      idle_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    idle_ = false;
    auto r =
        listener_.blocking_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    if (!r) continue;
    std::string text = *r ? (*r)->payload() : "error: " + r->error().message;
    if (*r) (*r)->kept();
    {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(text));
    }
    arrived_.notify_all();
  }
}

std::optional<std::string> ServedListener::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, limit, [&] { return !got_.empty(); })) return std::nullopt;
  std::string text = std::move(got_.front());
  got_.pop_front();
  return text;
}

void ServedListener::pause() {
  paused_ = true;
  while (!idle_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void ServedListener::resume() { paused_ = false; }

}  // namespace vurn::test
