// The floor of a delivery: a program that does nothing but connect to a
// listener at 127.0.0.1:<port> and write one frame (4-byte big-endian length,
// then the payload "__REPLY_TO__:<sender>\n<body>\n"). No data home, no
// registry, no spool. Linked statically, so its start is as cheap as a
// program's start gets.
//   frame_writer <port> <sender> <body>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string payload = std::string("__REPLY_TO__:") + argv[2] + "\n" + argv[3] + "\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(payload.size()));
  std::string frame(reinterpret_cast<const char*>(&length), 4);
  frame += payload;
  for (std::size_t done = 0; done < frame.size();) {
    const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : 1;
}
