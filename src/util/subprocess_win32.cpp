#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cwchar>

#include "util/create_process.h"
#include "util/subprocess_impl.h"

namespace vurn::util {
namespace {

constexpr DWORD kChunk = 65536;
// Wine hands a write to such a pipe to its server as one message, through a
// pipe of 64 KiB: a message past that blocks until the server reads it, and a
// signal arriving meanwhile cuts it short, which ends the writing process
// ("wine client error: partial write"). Half that size goes in one piece.
constexpr std::size_t kInputChunk = 32768;

// The caller's end of an output pipe, with at most one read in flight.
struct Reader {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  bool pending = false;
  char buf[kChunk];
};

// The caller's end of the input pipe, with at most one write in flight. The
// bytes of that write stay in `in_flight` until it completes.
struct Writer {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  bool pending = false;
  std::string in_flight;
};

// Ends what is in flight on `pipe` and closes it and its event.
void close_overlapped(HANDLE& pipe, HANDLE& event, OVERLAPPED& ov, bool& pending) {
  if (pipe != INVALID_HANDLE_VALUE) {
    if (pending) {
      DWORD n = 0;
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &n, TRUE);
    }
    CloseHandle(pipe);
  }
  if (event != nullptr) CloseHandle(event);
  pipe = INVALID_HANDLE_VALUE;
  event = nullptr;
  pending = false;
}

}  // namespace

struct Subprocess::Impl::Native {
  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native() {
    close_overlapped(in.pipe, in.event, in.ov, in.pending);
    close_overlapped(out.pipe, out.event, out.ov, out.pending);
    close_overlapped(err.pipe, err.event, err.ov, err.pending);
    if (process != nullptr) CloseHandle(process);
  }

  HANDLE process = nullptr;
  Writer in;
  Reader out;
  Reader err;
};

Subprocess::Impl::Impl() = default;
Subprocess::Impl::~Impl() = default;

namespace subprocess_detail {
namespace {

using Clock = std::chrono::steady_clock;
using Impl = Subprocess::Impl;

// A handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A pipe whose caller's end is overlapped (so every wait can be bounded and
// every pending operation cancelled) and whose child's end is an ordinary,
// inheritable, synchronous handle. Anonymous pipes cannot be overlapped, so
// this is a named pipe of one instance with a name nobody else uses; the
// child's end connects to it at once, before anybody else could.
bool make_pipe(bool child_reads, Handle& caller_end, Handle& child_end) {
  static std::atomic<unsigned long> counter{0};
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  for (int attempt = 0; attempt < 16; ++attempt) {
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\vurn-subprocess-%lu-%lu-%llu",
                  static_cast<unsigned long>(GetCurrentProcessId()), counter.fetch_add(1),
                  static_cast<unsigned long long>(GetTickCount64()));
    const HANDLE server = CreateNamedPipeW(
        name, direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kChunk,
        kChunk, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) continue;  // the name is taken
      return false;
    }
    caller_end.reset(server);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // The access an anonymous pipe's ends carry, so the child's runtime can
    // ask what its stream is.
    const DWORD access =
        child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    const HANDLE client = CreateFileW(name, access, 0, &sa, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
      caller_end.reset();
      return false;
    }
    child_end.reset(client);
    return true;
  }
  return false;
}

HANDLE manual_event() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void end_output(Reader& r, Impl::Received& received) {
  close_overlapped(r.pipe, r.event, r.ov, r.pending);
  received.ended = true;
}

// Takes what completed and keeps one read in flight.
unsigned service_output(Reader& r, Impl::Received& received) {
  unsigned changed = 0;
  // A pipe that keeps completing at once gives way to the others now and then.
  for (int round = 0; r.pipe != INVALID_HANDLE_VALUE && round < 16; ++round) {
    if (r.pending) {
      DWORD n = 0;
      if (!GetOverlappedResult(r.pipe, &r.ov, &n, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) return changed;
        // The writers are gone (or the pipe failed): the stream has ended.
        r.pending = false;
        end_output(r, received);
        return Change::output;
      }
      r.pending = false;
      if (n > 0) {
        received.bytes.append(r.buf, n);
        changed = Change::output;
      }
    }
    ZeroMemory(&r.ov, sizeof r.ov);
    r.ov.hEvent = r.event;
    // Done at once or not, the result is taken through GetOverlappedResult.
    if (ReadFile(r.pipe, r.buf, kChunk, nullptr, &r.ov) || GetLastError() == ERROR_IO_PENDING) {
      r.pending = true;
      continue;
    }
    end_output(r, received);
    return Change::output;
  }
  return changed;
}

void drop_input(Impl& impl) {
  Writer& w = impl.native->in;
  close_overlapped(w.pipe, w.event, w.ov, w.pending);
  w.in_flight.clear();
  impl.input.clear();
  impl.input_head = 0;
  impl.input_in_flight = false;
  impl.input_open = false;
}

unsigned service_input(Impl& impl) {
  Writer& w = impl.native->in;
  unsigned changed = 0;
  while (w.pipe != INVALID_HANDLE_VALUE) {
    if (w.pending) {
      DWORD n = 0;
      if (!GetOverlappedResult(w.pipe, &w.ov, &n, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) break;
        // The child closed its end: what it did not take is dropped.
        w.pending = false;
        impl.input_broken = true;
        drop_input(impl);
        return Change::input;
      }
      w.pending = false;
      w.in_flight.erase(0, n);
      changed = Change::input;
    }
    if (w.in_flight.empty() && impl.input.size() > impl.input_head) {
      const std::size_t size = std::min(kInputChunk, impl.input.size() - impl.input_head);
      w.in_flight.assign(impl.input, impl.input_head, size);
      impl.input_head += size;
      if (impl.input_head == impl.input.size()) {
        impl.input.clear();
        impl.input_head = 0;
      } else if (impl.input_head * 2 >= impl.input.size()) {
        impl.input.erase(0, impl.input_head);
        impl.input_head = 0;
      }
    }
    if (w.in_flight.empty()) {
      if (impl.close_input) {
        drop_input(impl);
        changed = Change::input;
      }
      break;
    }
    ZeroMemory(&w.ov, sizeof w.ov);
    w.ov.hEvent = w.event;
    if (WriteFile(w.pipe, w.in_flight.data(), static_cast<DWORD>(w.in_flight.size()), nullptr,
                  &w.ov) ||
        GetLastError() == ERROR_IO_PENDING) {
      w.pending = true;
      continue;
    }
    w.pending = false;
    impl.input_broken = true;
    drop_input(impl);
    return Change::input;
  }
  impl.input_in_flight = !w.in_flight.empty();
  return changed;
}

unsigned service_exit(Impl& impl) {
  if (impl.status || WaitForSingleObject(impl.native->process, 0) != WAIT_OBJECT_0) return 0;
  impl.status = exit_code_of(impl.native->process);
  return Change::exited;
}

unsigned service(Impl& impl) {
  return service_input(impl) | service_output(impl.native->out, impl.out) |
         service_output(impl.native->err, impl.err) | service_exit(impl);
}

DWORD ms_until(Deadline deadline) {
  if (deadline == no_deadline) return INFINITE;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// Readable now: a connection waiting, data, or the peer gone.
bool socket_readable(const Socket& s) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s.native());
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
}

// For the length of one wait each socket raises an event of its own; after
// it the socket is out of event selection and blocking again, as the
// sockets of util/net are.
class SocketEvents {
 public:
  explicit SocketEvents(std::span<const Socket* const> sockets) : sockets_(sockets) {
    for (const Socket* s : sockets_) {
      const WSAEVENT e = WSACreateEvent();
      events_.push_back(e);
      if (e != WSA_INVALID_EVENT) {
        WSAEventSelect(static_cast<SOCKET>(s->native()), e, FD_ACCEPT | FD_READ | FD_CLOSE);
      }
    }
  }
  SocketEvents(const SocketEvents&) = delete;
  SocketEvents& operator=(const SocketEvents&) = delete;
  ~SocketEvents() {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      const SOCKET s = static_cast<SOCKET>(sockets_[i]->native());
      if (events_[i] == WSA_INVALID_EVENT) continue;
      WSAEventSelect(s, nullptr, 0);
      u_long blocking = 0;
      ioctlsocket(s, FIONBIO, &blocking);
      WSACloseEvent(events_[i]);
    }
  }
  bool ok() const {
    return std::find(events_.begin(), events_.end(), WSA_INVALID_EVENT) == events_.end();
  }
  const std::vector<WSAEVENT>& events() const { return events_; }

 private:
  std::span<const Socket* const> sockets_;
  std::vector<WSAEVENT> events_;
};

}  // namespace

std::expected<std::unique_ptr<Impl>, std::string> start(const SubprocessOptions& options) {
  Handle in_caller, in_child, out_caller, out_child, err_caller, err_child, nul;
  Handle inherited[3];
  if (options.in == Stdio::pipe && !make_pipe(true, in_caller, in_child)) {
    return std::unexpected("CreatePipe (stdin) failed");
  }
  if (options.out == Stdio::pipe && !make_pipe(false, out_caller, out_child)) {
    return std::unexpected("CreatePipe (stdout) failed");
  }
  if (options.err == Stdio::pipe && !make_pipe(false, err_caller, err_child)) {
    return std::unexpected("CreatePipe (stderr) failed");
  }
  const Stdio modes[3] = {options.in, options.out, options.err};
  if (std::find(std::begin(modes), std::end(modes), Stdio::null) != std::end(modes)) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    nul.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &sa, OPEN_EXISTING, 0, nullptr));
    if (!nul.valid()) return std::unexpected("CreateFileW (NUL) failed");
  }

  // The child's three standard handles, and the list of what it inherits:
  // exactly those.
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  const HANDLE piped[3] = {in_child.get(), out_child.get(), err_child.get()};
  HANDLE std_handles[3];
  std::vector<void*> inherit;
  for (int i = 0; i < 3; ++i) {
    std_handles[i] = INVALID_HANDLE_VALUE;
    if (modes[i] == Stdio::pipe) std_handles[i] = piped[i];
    if (modes[i] == Stdio::null) std_handles[i] = nul.get();
    if (modes[i] == Stdio::inherit) {
      // An inheritable duplicate of the caller's stream; none when it has none.
      const HANDLE own = GetStdHandle(std_ids[i]);
      HANDLE dup = nullptr;
      if (own != nullptr && own != INVALID_HANDLE_VALUE &&
          DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &dup, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
        inherited[i].reset(dup);
        std_handles[i] = dup;
      }
    }
    if (std_handles[i] != INVALID_HANDLE_VALUE) inherit.push_back(std_handles[i]);
  }

  DWORD flags = 0;
  if (options.no_window) flags |= CREATE_NO_WINDOW;
  if (options.breakaway_from_job) flags |= CREATE_BREAKAWAY_FROM_JOB;
  // A child without a window has a console of its own: no console event of
  // the caller's reaches it, and a process group would add nothing.
  if (options.new_session && !options.no_window) flags |= CREATE_NEW_PROCESS_GROUP;
  const auto started = create_process({
      .program = options.program,
      .args = options.args,
      .env = options.env,
      .std_in = std_handles[0],
      .std_out = std_handles[1],
      .std_err = std_handles[2],
      .inherit = std::move(inherit),
      .flags = flags,
      .cwd = options.cwd ? &*options.cwd : nullptr,
  });
  if (!started) return std::unexpected(std::string(fault_text(started.error())));
  // The child's ends close here with the other scoped handles: each pipe
  // ends when the child closes its copy.

  auto impl = std::make_unique<Impl>();
  impl->native = std::make_unique<Impl::Native>();
  Impl::Native& n = *impl->native;
  n.process = started->process;
  impl->pid = started->pid;
  if (in_caller.valid()) {
    n.in.event = manual_event();
    n.in.pipe = in_caller.release();
  }
  if (out_caller.valid()) {
    n.out.event = manual_event();
    n.out.pipe = out_caller.release();
  }
  if (err_caller.valid()) {
    n.err.event = manual_event();
    n.err.pipe = err_caller.release();
  }
  impl->input_open = n.in.pipe != INVALID_HANDLE_VALUE;
  impl->out.ended = n.out.pipe == INVALID_HANDLE_VALUE;
  impl->err.ended = n.err.pipe == INVALID_HANDLE_VALUE;
  if ((impl->input_open && n.in.event == nullptr) || (!impl->out.ended && n.out.event == nullptr) ||
      (!impl->err.ended && n.err.event == nullptr)) {
    TerminateProcess(n.process, Subprocess::killed_status);
    WaitForSingleObject(n.process, INFINITE);
    return std::unexpected("CreateEventW failed");
  }
  return impl;
}

std::expected<void, IoError> wait_once(std::span<Impl* const> children,
                                       std::span<const Socket* const> sockets, Deadline deadline,
                                       std::vector<unsigned>& changes,
                                       std::vector<bool>& readable) {
  changes.assign(children.size(), 0);
  readable.assign(sockets.size(), false);
  bool changed = false;
  const auto service_all = [&] {
    for (std::size_t i = 0; i < children.size(); ++i) {
      changes[i] |= service(*children[i]);
      changed = changed || changes[i] != 0;
    }
  };
  const auto check_sockets = [&] {
    bool any = false;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      readable[i] = socket_readable(*sockets[i]);
      any = any || readable[i];
    }
    return any;
  };

  service_all();
  if (check_sockets() || changed) return {};

  std::vector<HANDLE> handles;
  for (;;) {
    handles.clear();
    for (Impl* child : children) {
      const Impl::Native& n = *child->native;
      if (n.in.pending) handles.push_back(n.in.event);
      if (n.out.pending) handles.push_back(n.out.event);
      if (n.err.pending) handles.push_back(n.err.event);
      if (!child->status) handles.push_back(n.process);
    }
    if (handles.size() + sockets.size() > MAXIMUM_WAIT_OBJECTS) {
      return std::unexpected(IoError{IoErrorKind::other, "too many handles for one wait"});
    }
    const DWORD timeout = ms_until(deadline);
    if (handles.empty() && sockets.empty()) {
      if (timeout == INFINITE) {
        return std::unexpected(IoError{IoErrorKind::other, "nothing to wait for"});
      }
      Sleep(timeout);
      return {};
    }
    DWORD r;
    {
      const SocketEvents events(sockets);
      if (!events.ok()) {
        return std::unexpected(IoError{IoErrorKind::other, "WSACreateEvent failed"});
      }
      for (WSAEVENT e : events.events()) handles.push_back(e);
      r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                 timeout);
    }
    if (r == WAIT_FAILED) {
      return std::unexpected(IoError{IoErrorKind::other, "WaitForMultipleObjects failed"});
    }
    service_all();
    if (check_sockets() || changed || Clock::now() >= deadline) return {};
  }
}

void kill(Impl& child) {
  if (!child.status) TerminateProcess(child.native->process, Subprocess::killed_status);
}

void terminate(Impl& child) { kill(child); }

void pass_on_stop(Impl&) {}

std::expected<std::uint32_t, std::string> start_detached(const SubprocessOptions& options) {
  // The one handle the child inherits is the null device, given as all three
  // standard streams. It gets a console of its own without a window and its
  // own process group, and leaves the caller's job, so neither closing the
  // caller's console nor ending the caller's job takes it down.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul;
  nul.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &sa, OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return std::unexpected("CreateFileW (NUL) failed");
  const auto started = create_process({
      .program = options.program,
      .args = options.args,
      .env = options.env,
      .std_in = nul.get(),
      .std_out = nul.get(),
      .std_err = nul.get(),
      .inherit = {nul.get()},
      .flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB,
      .cwd = options.cwd ? &*options.cwd : nullptr,
  });
  if (!started) return std::unexpected(std::string(fault_text(started.error())));
  CloseHandle(started->process);
  return started->pid;
}

void close_output(Impl& child, Output stream) {
  end_output(stream == Output::out ? child.native->out : child.native->err, child.received(stream));
}

}  // namespace subprocess_detail
}  // namespace vurn::util
