#pragma once
/// One wait over several children, listening sockets and a deadline, in the
/// shape of ninja's SubprocessSet: a loop that drives child processes, takes
/// connections and keeps timers blocks in a single place.
///
/// The set refers to children and sockets it does not own; each must stay
/// where it is (not be moved or destroyed) while it is in the set. A wait
/// drains the children's output pipes into their buffers and writes their
/// queued input, then says what changed; lines already buffered before the
/// wait are not reported again, so a caller takes every complete line after
/// each wake.
///
/// POSIX: one poll() over every output and input pipe, each child's pidfd
/// (or, where the system has none, a wake every 50 ms to ask waitpid) and
/// the sockets.
/// Windows: each output pipe of a child is the caller's end of an overlapped
/// named pipe with one read always pending; WaitForMultipleObjects waits on
/// the events of those reads and of a pending input write, on each process
/// handle, and on one event per socket that WSAEventSelect raises for
/// incoming connections, data and closing. The socket is taken back out of
/// event selection, and made blocking again, before the wait returns (the
/// sockets of util/net are blocking). One wait covers at most 64 handles:
/// up to three per child and one per socket.
#include <expected>
#include <vector>

#include "util/io_error.h"
#include "util/net.h"
#include "util/subprocess.h"

namespace vurn::util {

/// What one wait found. Each list holds members of the set, in the order
/// they were added.
struct Wake {
  /// Children with new bytes on an output pipe or a stream that has ended.
  std::vector<Subprocess*> output;
  /// Children seen to end (their `exit_code` is set), each reported once:
  /// whether this wait saw it or an earlier call on the child did.
  std::vector<Subprocess*> exited;
  /// Sockets readable now: a connection waiting, data, or the peer gone.
  std::vector<const Socket*> readable;
  /// Nothing of the above happened before the deadline.
  bool deadline_reached = false;

  bool has_output(const Subprocess& child) const;
  bool has_exited(const Subprocess& child) const;
  bool is_readable(const Socket& socket) const;
};

class WaitSet {
 public:
  /// Adds a child; adding one already in the set does nothing.
  void add(Subprocess& child);
  /// Adds a socket (a listener, or a stream to read); likewise.
  void add(const Socket& socket);
  void remove(const Subprocess& child);
  void remove(const Socket& socket);
  /// Empties the set.
  void clear();

  /// Waits until a child has new output or ends, a socket becomes readable,
  /// or the deadline passes. Children that have ended and whose streams
  /// have all ended give nothing more to wait for; with nothing at all to
  /// wait for the wait sleeps until the deadline (an error without one).
  [[nodiscard]] std::expected<Wake, IoError> wait(Deadline deadline);

 private:
  std::vector<Subprocess*> children_;
  std::vector<const Socket*> sockets_;
};

}  // namespace vurn::util
