/*
 * Holds pointers to children and sockets it does not own, and turns low-level waits into a Wake.
 * wait reads each child's Impl (its end status and end_reported flag) and passes the Impls and the
 * sockets to subprocess_detail::wait_once. Its results are read by index against children_ and
 * sockets_. The loop repeats until something is reported or the deadline has passed.
 */
#include "util/wait_set.h"

#include <algorithm>

#include "util/subprocess_impl.h"

namespace vurn::util {
namespace {

// Compares by address, so a distinct object with equal contents is not found.
template <typename P, typename T>
bool holds(const std::vector<P>& list, const T& item) {
  return std::find(list.begin(), list.end(), &item) != list.end();
}

template <typename P, typename T>
void add_once(std::vector<P>& list, T& item) {
  if (!holds(list, item)) list.push_back(&item);
}

}  // namespace

bool Wake::has_output(const Subprocess& child) const { return holds(output, child); }
bool Wake::has_exited(const Subprocess& child) const { return holds(exited, child); }
bool Wake::is_readable(const Socket& socket) const { return holds(readable, socket); }

void WaitSet::add(Subprocess& child) { add_once(children_, child); }
void WaitSet::add(const Socket& socket) { add_once(sockets_, socket); }
void WaitSet::remove(const Subprocess& child) { std::erase(children_, &child); }
void WaitSet::remove(const Socket& socket) { std::erase(sockets_, &socket); }

void WaitSet::clear() {
  children_.clear();
  sockets_.clear();
}

std::expected<Wake, IoError> WaitSet::wait(Deadline deadline) {
  std::vector<Subprocess::Impl*> impls;
  impls.reserve(children_.size());
  // impls stays index-aligned with children_; changes[i] and impls[i] both refer to children_[i].
  for (Subprocess* child : children_) impls.push_back(child->impl_.get());

  // An end may have been seen by a call on the child itself (a read, say)
  // rather than by a wait of the set; it is reported all the same, once.
  const auto unreported_end = [](const Subprocess::Impl* impl) {
    return impl->status && !impl->end_reported;
  };

  Wake wake;
  std::vector<unsigned> changes;
  std::vector<bool> readable;
  for (bool first = true;; first = false) {
    // The first pass waits once even after the deadline, so events that are already ready are
    // still collected.
    if (!first && std::chrono::steady_clock::now() >= deadline) {
      wake.deadline_reached = true;
      return wake;
    }
    const bool news = std::any_of(impls.begin(), impls.end(), unreported_end);
    // When an end is already waiting to be reported, the wait is given Deadline{} instead of the
    // caller's deadline.
    const Deadline until = news ? Deadline{} : deadline;
    auto waited = subprocess_detail::wait_once(impls, sockets_, until, changes, readable);
    if (!waited) return std::unexpected(std::move(waited.error()));
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (changes[i] & subprocess_detail::output) wake.output.push_back(children_[i]);
      if (unreported_end(impls[i])) {
        // Marked so that no later pass or later wait reports the same end again.
        impls[i]->end_reported = true;
        wake.exited.push_back(children_[i]);
      }
    }
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (readable[i]) wake.readable.push_back(sockets_[i]);
    }
    // Input that went out is no news for the caller: wait on.
    if (!wake.output.empty() || !wake.exited.empty() || !wake.readable.empty()) return wake;
  }
}

}  // namespace vurn::util
