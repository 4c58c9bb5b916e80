#include "support/streaming_child.h"

namespace vurn::test {

std::unique_ptr<StreamingChild> StreamingChild::start(const std::filesystem::path& exe,
                                                      const std::vector<std::string>& args) {
  auto child = start_piped(exe, args);
  if (!child) return nullptr;
  return std::unique_ptr<StreamingChild>(new StreamingChild(*child));
}

StreamingChild::StreamingChild(PipedProcess child) : child_(child) {
  out_reader_ = std::thread([this] { pump_out(); });
  err_reader_ = std::thread([this] { pump_err(); });
}

StreamingChild::~StreamingChild() {
  if (!waited_) {
    kill();
    wait();
  }
}

void StreamingChild::pump_out() {
  char buf[4096];
  for (;;) {
    const std::size_t n = read_pipe(child_.out, buf, sizeof buf);
    std::lock_guard lock(mutex_);
    if (n == 0) {
      out_ended_ = true;
      changed_.notify_all();
      return;
    }
    partial_.append(buf, n);
    std::size_t start = 0;
    for (std::size_t at; (at = partial_.find('\n', start)) != std::string::npos; start = at + 1) {
      lines_.push_back(partial_.substr(start, at - start));
    }
    partial_.erase(0, start);
    changed_.notify_all();
  }
}

void StreamingChild::pump_err() {
  char buf[4096];
  for (std::size_t n; (n = read_pipe(child_.err, buf, sizeof buf)) > 0;) {
    std::lock_guard lock(mutex_);
    err_.append(buf, n);
  }
}

std::optional<std::string> StreamingChild::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return !lines_.empty() || out_ended_; });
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

void StreamingChild::kill() {
  if (!waited_) kill_piped(child_);
}

int StreamingChild::wait() {
  if (waited_) return exit_code_;
  exit_code_ = wait_piped(child_);
  waited_ = true;
  out_reader_.join();
  err_reader_.join();
  close_pipe(child_.out);
  close_pipe(child_.err);
  return exit_code_;
}

std::string StreamingChild::err_text() {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace vurn::test
