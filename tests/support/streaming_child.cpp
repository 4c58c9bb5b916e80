/*
 * Runs a child whose output a test reads line by line while it runs. A reader thread waits on the
 * subprocess in 50 ms rounds and, under the mutex, splits new stdout into complete lines and a
 * partial tail and appends stderr. Once both outputs have ended and the process has exited, it
 * records the exit code and stops. Callers block on changed_ for lines, end of output or the exit
 * code, and kill only sets a flag that the reader acts on.
 */
#include "support/streaming_child.h"

#include "support/child_process.h"
#include "util/wait_set.h"

namespace vurn::test {
namespace {

// How long the reader waits at most before it looks whether the test asked
// for a kill.
constexpr std::chrono::milliseconds kKillCheck{50};

}  // namespace

std::unique_ptr<StreamingChild> StreamingChild::start(const std::filesystem::path& exe,
                                                      const std::vector<std::string>& args) {
  auto child = start_child(child_options(exe, args));
  if (!child) return nullptr;
  return std::unique_ptr<StreamingChild>(new StreamingChild(std::move(*child)));
}

StreamingChild::StreamingChild(util::Subprocess child)
    : child_(std::move(child)), pid_(child_.pid()) {
  reader_ = std::thread([this] { pump(); });
}

// Kill comes before join, so destroying a child that is still running ends it instead of blocking.
StreamingChild::~StreamingChild() {
  kill();
  reader_.join();
}

void StreamingChild::pump() {
  util::WaitSet set;
  set.add(child_);
  for (;;) {
    // The kill is repeated each round until the child is done, because only the reader thread
    // touches child_.
    if (kill_asked_) child_.kill();
    // A failed wait is taken like a quiet one: the next round looks again.
    (void)set.wait(util::deadline_in(kKillCheck));
    std::string out = child_.take(util::Output::out);
    std::string err = child_.take(util::Output::err);
    const bool out_ended = child_.ended(util::Output::out);
    const bool done = out_ended && child_.ended(util::Output::err) && child_.exit_code();
    std::lock_guard lock(mutex_);
    partial_ += out;
    std::size_t start = 0;
    // Only text up to the last newline becomes lines: a partial_ of "a\nb" yields the line "a" and
    // keeps "b" for the next round, so a last line without a newline is never handed out.
    for (std::size_t at; (at = partial_.find('\n', start)) != std::string::npos; start = at + 1) {
      lines_.push_back(partial_.substr(start, at - start));
    }
    partial_.erase(0, start);
    err_ += err;
    out_ended_ = out_ended;
    if (done) exit_code_ = *child_.exit_code();
    changed_.notify_all();
    if (done) return;
  }
}

std::optional<std::string> StreamingChild::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return !lines_.empty() || out_ended_; });
  // Nothing comes back both on timeout and when output has ended with every line already read.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::vector<std::string> StreamingChild::read_lines_until_quiet(std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  while (auto line = read_line(timeout)) lines.push_back(std::move(*line));
  return lines;
}

bool StreamingChild::output_ended() {
  std::lock_guard lock(mutex_);
  return out_ended_;
}

void StreamingChild::kill() { kill_asked_ = true; }

int StreamingChild::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return exit_code_.has_value(); });
  return *exit_code_;
}

std::optional<int> StreamingChild::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return exit_code_.has_value(); });
  return exit_code_;
}

std::string StreamingChild::err_text() {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace vurn::test
