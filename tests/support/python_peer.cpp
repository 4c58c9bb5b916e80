/*
 * Runs a throwaway Python script as a peer process. python_frame_reader builds a script that reads
 * one length-prefixed frame. PythonPeer writes the script to its temporary folder, starts python3
 * on it with stdout piped, and lets the test read the lines it prints. The destructor waits for
 * the child.
 */
#include "support/python_peer.h"

#include "support/child_process.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::test {

std::string python_frame_reader(std::string_view report) {
  // The script prints its port first, then accepts one connection, reads a 4-byte big-endian
  // length and that many UTF-8 bytes into text, and leaves after empty once the sender closes.
  std::string script = R"(
import socket, struct, sys

def read_exact(conn, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            sys.exit("early close after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)

with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as srv:
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(20)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    with conn:
        conn.settimeout(20)
        (n,) = struct.unpack(">I", read_exact(conn, 4))
        text = read_exact(conn, n).decode("utf-8")
        # As a perch listener does: its end of the stream tells the sender
        # that the frame is held; the sender then closes.
        conn.shutdown(socket.SHUT_WR)
        after = conn.recv(1)
)";
  // The caller's report code runs after that with n, text and after set, and its output reaches
  // the test through read_line.
  script += report;
  return script;
}

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args) {
  // When python3 is missing or the script can't be written, child_ stays empty, read_line returns
  // nothing and wait() has no child to wait on.
  if (!available()) return;
  const auto path = dir_.path() / "peer.py";
  if (!util::write_file(path, script)) return;
  std::vector<std::string> words{util::to_utf8(path)};
  words.insert(words.end(), args.begin(), args.end());
  util::SubprocessOptions options = shared_stream_options("python3", words);
  // Stdout is piped so read_line can pick up the port the script prints.
  options.out = util::Stdio::pipe;
  auto child = start_child(options);
  if (child) child_.emplace(std::move(*child));
}

PythonPeer::~PythonPeer() { wait(); }

std::optional<std::string> PythonPeer::read_line() {
  if (!child_) return std::nullopt;
  // With no deadline, this blocks until the child prints a line or its output ends.
  auto line = child_->read_line(util::Output::out, util::no_deadline);
  if (!line) return std::nullopt;
  return std::move(*line);
}

int PythonPeer::wait() { return wait_and_release(child_); }

}  // namespace vurn::test
