/*
 * Runs a child through its `Impl`. Each public wait is a loop: it checks the child's state (exit
 * status, ended flags, received bytes) and, if it has not what it needs, makes one `wait_on` pass,
 * during which queued input is written and both pipes are drained. The state is checked before the
 * first pass and the deadline only after it, so a deadline already passed still gets one pass that
 * takes what is there without waiting. `run_subprocess` chains start, input, `read_until_exit`,
 * `wait` and, at the deadline, `kill`.
 */
#include "util/subprocess.h"

#include <algorithm>

#include "util/subprocess_impl.h"

namespace vurn::util {
namespace {

namespace detail = subprocess_detail;
using Clock = std::chrono::steady_clock;

// Uses `>=`, so a deadline equal to now counts as passed.
bool passed(Deadline deadline) { return Clock::now() >= deadline; }

// One wait over this child alone. False when the wait itself failed, which
// the loops treat like a deadline rather than spin.
bool wait_on(Subprocess::Impl& impl, Deadline deadline) {
  // A one-element list makes `wait_once` watch this child alone; `changes` and `readable` are
  // filled by it and not read here.
  Subprocess::Impl* one[1] = {&impl};
  std::vector<unsigned> changes;
  std::vector<bool> readable;
  return detail::wait_once(one, {}, deadline, changes, readable).has_value();
}

bool input_pending(const Subprocess::Impl& impl) {
  // Input is pending while bytes past `input_head` are still queued or a write has been handed
  // over but not finished.
  return impl.input.size() > impl.input_head || impl.input_in_flight;
}

// Drops the taken front of a buffer once it is the larger part, so taking
// line after line costs no more than reading them.
void compact(Subprocess::Impl::Received& r) {
  // Example: with `head` at 70000 and 120000 bytes held, 70000 * 2 >= 120000, so the first 70000
  // bytes are erased and `scanned` moves back by as much; with 200000 bytes held nothing moves
  // yet.
  if (r.head == r.bytes.size()) {
    r.bytes.clear();
    r.scanned = r.head = 0;
  } else if (r.head >= 65536 && r.head * 2 >= r.bytes.size()) {
    r.bytes.erase(0, r.head);
    r.scanned -= r.head;
    r.head = 0;
  }
}

// Bounds what is read after the child's end: each pass takes what the pipes
// hold at most a megabyte a pipe, and a grandchild writing without pause is
// cut off after this many.
constexpr int kPassesAfterExit = 64;

// Reads what the pipes of an ended child hold, without waiting, then closes
// the caller's ends of them.
void drain_after_exit(Subprocess::Impl& impl) {
  Subprocess::Impl* one[1] = {&impl};
  std::vector<unsigned> changes;
  std::vector<bool> readable;
  // `Deadline{}` has long passed, so no pass waits; the loop stops when both streams end, a wait
  // fails, a pass brings no output, or after 64 passes.
  for (int pass = 0; pass < kPassesAfterExit && !(impl.out.ended && impl.err.ended); ++pass) {
    if (!detail::wait_once(one, {}, Deadline{}, changes, readable)) break;
    if ((changes[0] & detail::Change::output) == 0) break;
  }
  // Closing the caller's ends means a grandchild still holding the pipes cannot keep the reader
  // waiting.
  if (!impl.out.ended) detail::close_output(impl, Output::out);
  if (!impl.err.ended) detail::close_output(impl, Output::err);
}

}  // namespace

Deadline deadline_in(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  // A zero or negative time-out gives a deadline that has already passed.
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  // Comparing against the time left before `no_deadline` keeps `now + timeout` from overflowing; a
  // time-out that large waits without limit.
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(no_deadline - now)) {
    return no_deadline;
  }
  return now + timeout;
}

Subprocess::Subprocess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subprocess::Subprocess(Subprocess&&) noexcept = default;

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // The child this object held moves into `old`, whose destructor kills and reaps it at the end
    // of the block, after the other's child has been taken over.
    Subprocess old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Subprocess::~Subprocess() {
  // Nothing for a moved-from object or a child whose status is known.
  if (!impl_ || impl_->status) return;
  detail::kill(*impl_);
  // A failed wait ends the loop rather than spinning.
  while (!impl_->status && wait_on(*impl_, no_deadline)) {
  }
}

std::expected<Subprocess, std::string> Subprocess::start(const SubprocessOptions& options) {
  auto impl = detail::start(options);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return Subprocess(std::move(*impl));
}

std::uint32_t Subprocess::pid() const { return impl_->pid; }

bool Subprocess::write_stdin(std::string_view data) {
  // Once a close is asked, data appended later would never be written.
  if (!impl_->input_open || impl_->close_input) return false;
  impl_->input.append(data);
  // Hand over what the pipe takes right now.
  wait_on(*impl_, Deadline{});
  return !impl_->input_broken;
}

void Subprocess::close_stdin() {
  if (!impl_->input_open) return;
  impl_->close_input = true;
  wait_on(*impl_, Deadline{});
}

bool Subprocess::flush_stdin(Deadline deadline) {
  for (bool first = true;; first = false) {
    if (impl_->input_broken) return false;
    // Met when no close was asked, or the input has been closed already.
    const bool closed_as_asked = !impl_->close_input || !impl_->input_open;
    if (!input_pending(*impl_) && closed_as_asked) return true;
    if (!first && passed(deadline)) return false;
    if (!wait_on(*impl_, deadline)) return false;
  }
}

std::expected<std::string, ReadStop> Subprocess::read_line(Output stream, Deadline deadline) {
  Impl::Received& r = impl_->received(stream);
  for (bool first = true;; first = false) {
    // `scanned` keeps how far earlier calls searched, so a partial line is not searched again;
    // `head` can be past it.
    const std::size_t from = std::max(r.head, r.scanned);
    const std::size_t feed = r.bytes.find('\n', from);
    if (feed != std::string::npos) {
      // Example: "ab\ncd" with `head` 0 finds the feed at 2, returns "ab" and sets `head` to 3.
      std::string line = r.bytes.substr(r.head, feed - r.head);
      r.head = feed + 1;
      r.scanned = r.head;
      compact(r);
      return line;
    }
    r.scanned = r.bytes.size();
    if (r.ended) {
      // At the end, a last piece without a line feed is returned whole by `take`, which empties
      // the buffer.
      if (r.head == r.bytes.size()) return std::unexpected(ReadStop::ended);
      return take(stream);
    }
    if (!first && passed(deadline)) return std::unexpected(ReadStop::timed_out);
    if (!wait_on(*impl_, deadline)) return std::unexpected(ReadStop::timed_out);
  }
}

bool Subprocess::read_to_end(Deadline deadline) {
  for (bool first = true;; first = false) {
    if (impl_->out.ended && impl_->err.ended) return true;
    if (!first && passed(deadline)) return false;
    if (!wait_on(*impl_, deadline)) return false;
  }
}

bool Subprocess::read_until_exit(Deadline deadline) {
  for (bool first = true;; first = false) {
    if (impl_->out.ended && impl_->err.ended) return true;
    // The child has ended, but a grandchild may still hold a pipe open.
    if (impl_->status) {
      drain_after_exit(*impl_);
      return true;
    }
    if (!first && passed(deadline)) return false;
    if (!wait_on(*impl_, deadline)) return false;
  }
}

std::string Subprocess::take(Output stream) {
  Impl::Received& r = impl_->received(stream);
  // With nothing taken yet the buffer is moved out instead of copied.
  std::string out = r.head == 0 ? std::move(r.bytes) : r.bytes.substr(r.head);
  r.bytes.clear();
  r.head = r.scanned = 0;
  return out;
}

bool Subprocess::ended(Output stream) const {
  return stream == Output::out ? impl_->out.ended : impl_->err.ended;
}

void Subprocess::close_output(Output stream) { detail::close_output(*impl_, stream); }

std::optional<std::int32_t> Subprocess::wait(Deadline deadline) {
  for (bool first = true;; first = false) {
    if (impl_->status) return impl_->status;
    if (!first && passed(deadline)) return std::nullopt;
    if (!wait_on(*impl_, deadline)) return std::nullopt;
  }
}

std::optional<std::int32_t> Subprocess::exit_code() const { return impl_->status; }

void Subprocess::kill() { detail::kill(*impl_); }

void Subprocess::terminate() { detail::terminate(*impl_); }

std::expected<SubprocessResult, std::string> run_subprocess(const SubprocessOptions& options,
                                                            std::string_view input,
                                                            Deadline deadline) {
  auto child = Subprocess::start(options);
  if (!child) return std::unexpected(std::move(child.error()));
  if (options.in == Stdio::pipe) {
    child->write_stdin(input);
    child->close_stdin();
  }
  SubprocessResult result;
  std::optional<std::int32_t> code;
  // `wait` returns at once when the status is already known.
  if (child->read_until_exit(deadline)) code = child->wait(deadline);
  if (!code) {
    result.timed_out = true;
    child->kill();
    code = child->wait();
    // What the child wrote before it ended is kept; nothing more is awaited.
    child->read_until_exit(Deadline{});
  }
  result.out = child->take(Output::out);
  result.err = child->take(Output::err);
  // -1 when even the wait after the kill returned no status.
  result.exit_code = code.value_or(-1);
  return result;
}

}  // namespace vurn::util
