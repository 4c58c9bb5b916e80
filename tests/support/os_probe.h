#pragma once
/// Small operating-system probes for the spawn tests and their helper
/// children: handles, descriptors, processes.
#include <cstdint>

namespace vurn::test {

/// An OS handle as a number: a HANDLE on Windows, a descriptor elsewhere.
using Handle = std::intptr_t;

/// A pipe whose ends a child would inherit unless the spawn prevents it
/// (inheritable on Windows, without close-on-exec elsewhere).
struct LeakyPipe {
  Handle read = -1;
  Handle write = -1;
};
LeakyPipe make_leaky_pipe();
void close_handle(Handle h);
/// Blocks until the pipe's writers are all gone; true when nothing was read.
bool reads_eof(Handle read_end);
/// Whether `h` names an open handle in this process.
bool handle_is_open(Handle h);

/// Open descriptors (Linux) or handles (Windows) of this process.
int open_handle_count();
/// Descriptors above the three standard streams (Linux); -1 where the
/// platform cannot list them.
int extra_descriptor_count();

/// Lets a fault that follows end this process at once with the platform's
/// crash status (no debugger, no sanitizer report, no error dialog).
void prepare_to_crash();

/// Whether the process with this id is still running.
bool process_alive(std::uint32_t pid);
/// Whether this process leads its own session (always true on Windows, which
/// has no sessions of that kind).
bool leads_own_session();
/// The id of this process's session (Linux); -1 on Windows.
std::int64_t session_id();
/// Whether all three standard streams are the null device.
bool std_streams_are_null();

/// Whether this Windows build runs under Wine, whose sockets never send a
/// reset: a close always reads as an orderly end. False elsewhere.
bool under_wine();

}  // namespace vurn::test
