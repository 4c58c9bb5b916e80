#include "support/python_peer.h"

namespace vurn::test {

std::string python_frame_reader(std::string_view report) {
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
        after = conn.recv(1)
)";
  script += report;
  return script;
}

}  // namespace vurn::test
