// The floor of a hand-off: connect to the running primary, write "SHOW" and, as the
// program's own sender does, wait until the primary has closed its end.
//   floor_handoff [port]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 51342;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  if (send(fd, "SHOW", 4, MSG_NOSIGNAL) != 4) return 1;
  shutdown(fd, SHUT_WR);
  char discard[64];
  pollfd entry{fd, POLLIN, 0};
  while (poll(&entry, 1, 5000) > 0 && recv(fd, discard, sizeof discard, 0) > 0) {
  }
  close(fd);
  return 0;
}
