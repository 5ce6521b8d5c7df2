#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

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

// The lock file each per-user listener holds for as long as it lives (listen_user_channel).
struct ChannelLocks {
  std::mutex mutex;
  std::unordered_map<int, int> by_listener;  // listener -> its lock file
};

ChannelLocks& channel_locks() {
  static ChannelLocks locks;
  return locks;
}

void keep_channel_lock(int listener, int lock) {
  auto& locks = channel_locks();
  std::lock_guard guard(locks.mutex);
  locks.by_listener[listener] = lock;
}

// Before the listener's own close, so that a socket given the same number later finds no lock.
void release_channel_lock(int listener) {
  auto& locks = channel_locks();
  std::lock_guard guard(locks.mutex);
  if (auto found = locks.by_listener.find(listener); found != locks.by_listener.end()) {
    ::close(found->second);
    locks.by_listener.erase(found);
  }
}

}  // namespace

Socket::~Socket() {
  if (handle_ == INVALID) return;
  release_channel_lock(static_cast<int>(handle_));
  ::close(static_cast<int>(handle_));
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Socket old(handle_);
    handle_ = other.release();
  }
  return *this;
}

namespace {

// Connects a new socket of the family to the address within the time-out, which then bounds
// each send too.
Socket connect_to(int family, const sockaddr* address, socklen_t length,
                  std::chrono::milliseconds timeout, std::error_code& error) {
  auto deadline = Clock::now() + timeout;
  Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || !set_blocking(fd(socket), false)) {
    error = last_error();
    return {};
  }
  if (::connect(fd(socket), address, length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      error = last_error();
      return {};
    }
    if (!wait_for(fd(socket), POLLOUT, deadline, error)) return {};
    int result = 0;
    socklen_t size = sizeof result;
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &result, &size) != 0) {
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

std::optional<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

namespace fs = std::filesystem;

// A directory that only this user can enter: XDG_RUNTIME_DIR is one by its rules, and is
// checked all the same, since a socket in a directory others can enter is theirs to replace.
bool is_private_directory(const fs::path& directory) {
  struct stat status{};
  return ::lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

std::optional<fs::path> private_directory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    fs::path directory(runtime);
    if (directory.is_absolute() && is_private_directory(directory)) return directory;
  }
  fs::path cache;
  if (const char* value = std::getenv("XDG_CACHE_HOME"); value && *value && value[0] == '/')
    cache = value;
  else if (const char* home = std::getenv("HOME"); home && *home)
    cache = fs::path(home) / ".cache";
  else
    return std::nullopt;
  fs::path directory = cache / "TrelvoDesktop";
  std::error_code error;
  fs::create_directories(directory, error);
  ::chmod(directory.c_str(), 0700);
  if (is_private_directory(directory)) return directory;
  return std::nullopt;
}

}  // namespace

Socket connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout,
                        std::error_code& error) {
  sockaddr_in address = loopback(port);
  return connect_to(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout,
                    error);
}

std::string user_channel_name(std::uint16_t port) {
  auto directory = private_directory();
  if (!directory) return {};
  auto path = (*directory / ("trelvo-desktop-" + std::to_string(port) + ".sock")).string();
  return unix_address(path) ? path : std::string();
}

Socket connect_user_channel(const std::string& name, std::chrono::milliseconds timeout,
                            std::error_code& error) {
  auto address = unix_address(name);
  if (!address) {
    error = std::make_error_code(std::errc::filename_too_long);
    return {};
  }
  return connect_to(AF_UNIX, reinterpret_cast<const sockaddr*>(&*address), sizeof *address,
                    timeout, error);
}

bool user_channel_answers(const std::string& name, std::chrono::milliseconds timeout) {
  std::error_code ignored;
  return static_cast<bool>(connect_user_channel(name, timeout, ignored));
}

Socket listen_user_channel(const std::string& name, int backlog) {
  using namespace std::chrono_literals;
  auto address = unix_address(name);
  if (!address) return {};
  // Two starts at once would each find nobody listening and each unlink the other's fresh
  // socket file; the lock beside it lets one through and is held as long as its listener.
  int lock = ::open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return {};
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    // The other start is setting up; this one's request goes to it once it listens.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
      if (user_channel_answers(name, 300ms)) break;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  // A live listener answers; a file left by a process that has ended does not, and goes.
  if (user_channel_answers(name, 300ms)) {
    ::close(lock);
    return {};
  }
  ::unlink(name.c_str());
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || ::bind(fd(socket), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(name.c_str(), 0600) != 0 || ::listen(fd(socket), backlog) != 0) {
    ::close(lock);
    return {};
  }
  keep_channel_lock(fd(socket), lock);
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
