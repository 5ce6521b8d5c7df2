#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/instance_socket.hpp"

namespace trelvo::single_instance::net {
namespace {

using Clock = std::chrono::steady_clock;

int fd(const Socket& socket) { return static_cast<int>(socket.handle()); }

std::error_code last_error() { return {errno, std::system_category()}; }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Waits for the events until the deadline; false on a time-out, errno set on an error.
bool wait_for(int handle, short events, Clock::time_point deadline, std::error_code& error) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      error = std::make_error_code(std::errc::timed_out);
      return false;
    }
    pollfd entry{handle, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      error = last_error();
      return false;
    }
  }
}

bool set_blocking(int handle, bool blocking) {
  int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(handle, F_SETFL, flags) == 0;
}

}  // namespace

Socket::~Socket() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Socket old(handle_);
    handle_ = other.release();
  }
  return *this;
}

Socket connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout,
                        std::error_code& error) {
  auto deadline = Clock::now() + timeout;
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || !set_blocking(fd(socket), false)) {
    error = last_error();
    return {};
  }
  sockaddr_in address = loopback(port);
  if (::connect(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      error = last_error();
      return {};
    }
    if (!wait_for(fd(socket), POLLOUT, deadline, error)) return {};
    int result = 0;
    socklen_t length = sizeof result;
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
      error = last_error();
      return {};
    }
    if (result != 0) {
      error = {result, std::system_category()};
      return {};
    }
  }
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval send_timeout{static_cast<time_t>(micros / 1000000),
                       static_cast<suseconds_t>(micros % 1000000)};
  if (!set_blocking(fd(socket), true) ||
      ::setsockopt(fd(socket), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    error = last_error();
    return {};
  }
  return socket;
}

bool send_all(const Socket& connection, std::string_view bytes, std::error_code& error) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd(connection), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      error = errno == EAGAIN || errno == EWOULDBLOCK ? std::make_error_code(std::errc::timed_out)
                                                      : last_error();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void finish_and_wait_for_close(const Socket& connection, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (::shutdown(fd(connection), SHUT_WR) != 0) return;
  char discard[512];
  std::error_code ignored;
  while (wait_for(fd(connection), POLLIN, deadline, ignored)) {
    ssize_t got = ::recv(fd(connection), discard, sizeof discard, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

Socket listen_loopback(std::uint16_t port, int backlog) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw std::system_error(last_error(), "Dinleme soketi oluşturulamadı");
  int on = 1;
  sockaddr_in address = loopback(port);
  if (::setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd(socket), backlog) != 0)
    return {};
  return socket;
}

Socket accept_connection(const Socket& listener) {
  for (;;) {
    int accepted = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) return Socket(accepted);
    if (errno != EINTR) return {};
  }
}

void interrupt_accept(const Socket& listener) {
  // On a listening socket shutdown wakes a blocked accept, which then fails.
  ::shutdown(fd(listener), SHUT_RDWR);
}

std::optional<std::string> receive_once(const Socket& connection, std::size_t max_bytes,
                                        std::chrono::milliseconds timeout) {
  std::error_code error;
  if (!wait_for(fd(connection), POLLIN, Clock::now() + timeout, error)) return std::nullopt;
  std::string bytes(max_bytes, '\0');
  for (;;) {
    ssize_t got = ::recv(fd(connection), bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return bytes;
    }
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace trelvo::single_instance::net
