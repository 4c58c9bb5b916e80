#pragma once
/// A polite stop for long-running loops: the interrupt and terminate requests
/// of the system (SIGINT and SIGTERM; console control events on Windows) set
/// a flag that the loop checks, so it can clean up before it exits.
namespace vurn::util {

/// Routes stop requests to the flag from now on. Also makes a write to a
/// closed pipe fail instead of ending the process (POSIX ignores SIGPIPE), so
/// a loop whose reader went away notices it and cleans up. Safe to call more
/// than once.
void catch_stop_requests();

/// True once a stop request arrived after `catch_stop_requests`.
bool stop_requested();

}  // namespace vurn::util
