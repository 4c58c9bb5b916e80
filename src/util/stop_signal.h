#pragma once
/// A polite stop for long-running loops: the interrupt and terminate requests
/// of the system (SIGINT, SIGTERM, SIGHUP and SIGQUIT; on Windows console control events and
/// the process's own stop event, which other processes can set) set a flag
/// that the loop checks, so it can clean up before it exits.
#include <cstdint>

namespace vurn::util {

/// Routes stop requests to the flag from now on. Also makes a write to a
/// closed pipe fail instead of ending the process (POSIX ignores SIGPIPE), so
/// a loop whose reader went away notices it and cleans up. Safe to call more
/// than once.
void catch_stop_requests();

/// True once a stop request arrived after `catch_stop_requests`.
bool stop_requested();

/// Sends process `pid` the stop request `catch_stop_requests` listens for:
/// SIGTERM on POSIX; on Windows it sets that process's stop event. False
/// when it cannot be sent (on Windows: the process has no stop event).
[[nodiscard]] bool send_stop_request(std::uint32_t pid);

}  // namespace vurn::util
