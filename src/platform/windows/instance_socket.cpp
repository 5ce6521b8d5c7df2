// The instance channel's loopback sockets on Winsock, and its per-user named pipe. A blocked
// accept is woken through an event of our own, since closing or shutting down a listening
// socket does not reliably end an accept on Windows. The peer's owner, and the owner of the
// port's listener, are found through the TCP table's owning process and that process's user
// SID. A Socket holds either a Winsock socket or a pipe handle; the pipes are known by a table
// of their own.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/instance_socket.hpp"
#include "core/platform.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::single_instance::net {
namespace {

using Clock = std::chrono::steady_clock;

static_assert(static_cast<unsigned long>(WindowsTcpState::established) == MIB_TCP_STATE_ESTAB &&
              static_cast<unsigned long>(WindowsTcpState::fin_wait_2) == MIB_TCP_STATE_FIN_WAIT2 &&
              static_cast<unsigned long>(WindowsTcpState::time_wait) == MIB_TCP_STATE_TIME_WAIT &&
              static_cast<unsigned long>(WindowsTcpState::delete_tcb) == MIB_TCP_STATE_DELETE_TCB);

SOCKET raw(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

// Not inheritable: a child process that the program starts must not keep the instance port or
// a sender's connection open. Overlapped, as ::socket makes them.
SOCKET new_tcp_socket() {
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
Socket::Handle wrap(SOCKET socket) {
  return socket == INVALID_SOCKET ? Socket::INVALID : static_cast<Socket::Handle>(socket);
}

std::error_code last_error() { return {WSAGetLastError(), std::system_category()}; }

// Winsock needs one WSAStartup per process before any socket call; it stays up until exit.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Waits until the socket is readable (or writable) or the deadline passes.
bool wait_for(SOCKET socket, bool write, Clock::time_point deadline, std::error_code& error) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    error = std::make_error_code(std::errc::timed_out);
    return false;
  }
  WSAPOLLFD entry{};
  entry.fd = socket;
  entry.events = write ? POLLWRNORM : POLLRDNORM;
  int ready = WSAPoll(&entry, 1, static_cast<INT>(left.count()));
  if (ready > 0) return true;
  error = ready == 0 ? std::make_error_code(std::errc::timed_out) : last_error();
  return false;
}

bool set_blocking(SOCKET socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

// The events of one listening socket: a connection is waiting, or accepting is to stop.
class Waker {
 public:
  Waker() : accept_(WSACreateEvent()), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Waker() {
    if (accept_ != WSA_INVALID_EVENT) WSACloseEvent(accept_);
    if (stop_) CloseHandle(stop_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool valid() const { return accept_ != WSA_INVALID_EVENT && stop_; }
  WSAEVENT accept_event() const { return accept_; }
  HANDLE stop_event() const { return stop_; }

 private:
  WSAEVENT accept_;
  HANDLE stop_;
};

std::mutex wakers_mutex;
std::map<Socket::Handle, std::shared_ptr<Waker>>& wakers() {
  // Leaked on purpose: the listener thread may still look here during static destruction.
  static auto* map = new std::map<Socket::Handle, std::shared_ptr<Waker>>();
  return *map;
}

std::shared_ptr<Waker> waker_of(const Socket& listener) {
  std::lock_guard lock(wakers_mutex);
  auto found = wakers().find(listener.handle());
  return found == wakers().end() ? nullptr : found->second;
}

std::optional<sockaddr_in> endpoint_of(SOCKET socket, bool peer) {
  sockaddr_in address{};
  int length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  int result = peer ? getpeername(socket, any, &length) : getsockname(socket, any, &length);
  if (result != 0 || address.sin_family != AF_INET) return std::nullopt;
  return address;
}

// The process that holds the live socket with this local and remote end, from the system's
// IPv4 TCP table with owning process ids.
std::optional<DWORD> tcp_owner_pid(const sockaddr_in& local, const sockaddr_in& remote) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD status = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                       TCP_TABLE_OWNER_PID_ALL, 0);
    if (status == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);  // the table may grow between the two calls
      continue;
    }
    if (status != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // Ports are kept in network order in the low 16 bits.
      if (row.dwLocalAddr == local.sin_addr.s_addr &&
          static_cast<u_short>(row.dwLocalPort) == local.sin_port &&
          row.dwRemoteAddr == remote.sin_addr.s_addr &&
          static_cast<u_short>(row.dwRemotePort) == remote.sin_port &&
          windows_tcp_state_has_owner(row.dwState) && row.dwOwningPid != 0)
        return row.dwOwningPid;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token, as bytes; absent when the process or its token cannot be
// opened.
std::optional<std::vector<unsigned char>> process_user_sid(DWORD pid) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) return std::nullopt;
  UniqueHandle token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return std::nullopt;
  auto* first = static_cast<unsigned char*>(sid);
  return std::vector<unsigned char>(first, first + GetLengthSid(sid));
}

std::optional<std::vector<unsigned char>> current_user_sid() {
  static const auto sid = process_user_sid(GetCurrentProcessId());
  return sid;
}

// One end of the per-user pipe that a Socket holds, or a listening pipe: its name, the instance
// that waits for the next client, and the event that stops a waiting accept.
struct Pipe {
  HANDLE handle = INVALID_HANDLE_VALUE;  // a connection's own, or the waiting instance
  std::wstring name;                      // a listener's
  std::wstring descriptor;                // a listener's security descriptor (SDDL)
  std::chrono::milliseconds send_timeout{2000};  // a client's
  HANDLE stop = nullptr;                  // a listener's, also its Socket's handle value
  HANDLE lock = nullptr;                  // a listener's: the name is this process's
  bool listener = false;

  ~Pipe() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (stop) CloseHandle(stop);
    if (lock) CloseHandle(lock);
  }
};

std::mutex pipes_mutex;
std::map<Socket::Handle, std::shared_ptr<Pipe>>& pipes() {
  static auto* map = new std::map<Socket::Handle, std::shared_ptr<Pipe>>();
  return *map;
}

std::shared_ptr<Pipe> pipe_of(Socket::Handle handle) {
  std::lock_guard lock(pipes_mutex);
  auto found = pipes().find(handle);
  return found == pipes().end() ? nullptr : found->second;
}

Socket adopt_pipe(std::shared_ptr<Pipe> pipe, Socket::Handle key) {
  std::lock_guard lock(pipes_mutex);
  pipes()[key] = std::move(pipe);
  return Socket(key);
}

std::wstring sid_text(const std::vector<unsigned char>& sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<unsigned char*>(sid.data()), &text)) return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// An instance of the pipe that only this user may open, with this user as its owner.
HANDLE create_instance(const Pipe& listener, bool first) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(listener.descriptor.c_str(),
                                                            SDDL_REVISION_1, &descriptor, nullptr))
    return INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Duplex: the client reads to learn that we have closed, as a socket's sender does.
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                    (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE instance = CreateNamedPipeW(
      listener.name.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
  LocalFree(descriptor);
  return instance;
}

// Whether the pipe object was made by this user: another user could have made one of the same
// name first, to catch what we send.
bool made_by_this_user(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  auto ours = current_user_sid();
  bool same = owner && ours && IsValidSid(owner) &&
              EqualSid(owner, const_cast<unsigned char*>(ours->data()));
  LocalFree(descriptor);
  return same;
}

// One read or write on an overlapped pipe handle, waited for at most the time-out (cancelled
// then). The bytes moved, or the system's error code.
struct PipeIo {
  DWORD bytes = 0;
  DWORD error = ERROR_SUCCESS;
};
PipeIo pipe_io(HANDLE pipe, bool write, void* buffer, DWORD size,
               std::chrono::milliseconds timeout) {
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return {0, GetLastError()};
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  BOOL started = write ? WriteFile(pipe, buffer, size, nullptr, &overlapped)
                       : ReadFile(pipe, buffer, size, nullptr, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) return {0, GetLastError()};
  PipeIo io;
  if (!started &&
      WaitForSingleObject(done.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, &io.bytes, TRUE);
    return {0, WAIT_TIMEOUT};
  }
  if (!GetOverlappedResult(pipe, &overlapped, &io.bytes, FALSE)) io.error = GetLastError();
  return io;
}

}  // namespace

Socket::~Socket() {
  if (handle_ == INVALID) return;
  {
    std::lock_guard lock(pipes_mutex);
    if (pipes().erase(handle_) > 0) return;  // the Pipe closes its handles
  }
  {
    std::lock_guard lock(wakers_mutex);
    wakers().erase(handle_);
  }
  closesocket(static_cast<SOCKET>(handle_));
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
  if (!winsock_ready()) {
    error = std::make_error_code(std::errc::network_down);
    return {};
  }
  Socket socket(wrap(new_tcp_socket()));
  if (!socket || !set_blocking(raw(socket), false)) {
    error = last_error();
    return {};
  }
  sockaddr_in address = loopback(port);
  if (::connect(raw(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      error = last_error();
      return {};
    }
    if (!wait_for(raw(socket), true, deadline, error)) return {};
    int result = 0;
    int length = sizeof result;
    if (getsockopt(raw(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result),
                   &length) != 0) {
      error = last_error();
      return {};
    }
    if (result != 0) {
      error = {result, std::system_category()};
      return {};
    }
  }
  DWORD send_timeout = static_cast<DWORD>(timeout.count());
  if (!set_blocking(raw(socket), true) ||
      setsockopt(raw(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_timeout),
                 sizeof send_timeout) != 0) {
    error = last_error();
    return {};
  }
  return socket;
}

bool send_all(const Socket& connection, std::string_view bytes, std::error_code& error) {
  if (auto pipe = pipe_of(connection.handle())) {
    while (!bytes.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 64 * 1024));
      auto io = pipe_io(pipe->handle, true, const_cast<char*>(bytes.data()), chunk,
                        pipe->send_timeout);
      if (io.error != ERROR_SUCCESS) {
        error = io.error == WAIT_TIMEOUT
                    ? std::make_error_code(std::errc::timed_out)
                    : std::error_code(static_cast<int>(io.error), std::system_category());
        return false;
      }
      bytes.remove_prefix(io.bytes);
    }
    return true;
  }
  while (!bytes.empty()) {
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 64 * 1024));
    int sent = ::send(raw(connection), bytes.data(), chunk, 0);
    if (sent == SOCKET_ERROR) {
      error = WSAGetLastError() == WSAETIMEDOUT ? std::make_error_code(std::errc::timed_out)
                                                : last_error();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void finish_and_wait_for_close(const Socket& connection, std::chrono::milliseconds timeout) {
  // A client that closed at once could take its unread bytes with it.
  if (auto pipe = pipe_of(connection.handle())) {
    char discard[512];
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      if (pipe_io(pipe->handle, false, discard, sizeof discard, left).error != ERROR_SUCCESS) return;
    }
  }
  auto deadline = Clock::now() + timeout;
  if (::shutdown(raw(connection), SD_SEND) != 0) return;
  char discard[512];
  std::error_code ignored;
  while (wait_for(raw(connection), false, deadline, ignored)) {
    int got = ::recv(raw(connection), discard, sizeof discard, 0);
    if (got <= 0) return;
  }
}

Socket listen_loopback(std::uint16_t port, int backlog) {
  if (!winsock_ready())
    throw std::system_error(std::make_error_code(std::errc::network_down),
                            "Dinleme soketi oluşturulamadı");
  Socket socket(wrap(new_tcp_socket()));
  if (!socket) throw std::system_error(last_error(), "Dinleme soketi oluşturulamadı");
  // SO_REUSEADDR would let a second process bind the same port on Windows; exclusive use is
  // what makes the port a lock.
  BOOL on = TRUE;
  sockaddr_in address = loopback(port);
  if (setsockopt(raw(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0 ||
      ::bind(raw(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(raw(socket), backlog) != 0)
    return {};
  auto waker = std::make_shared<Waker>();
  if (!waker->valid() || WSAEventSelect(raw(socket), waker->accept_event(), FD_ACCEPT) != 0)
    return {};
  std::lock_guard lock(wakers_mutex);
  wakers()[socket.handle()] = std::move(waker);
  return socket;
}

namespace {

Socket accept_pipe(Pipe& listener) {
  UniqueHandle connected_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected_event) return {};
  OVERLAPPED overlapped{};
  overlapped.hEvent = connected_event.get();
  if (!ConnectNamedPipe(listener.handle, &overlapped)) {
    DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) {
      HANDLE events[] = {listener.stop, connected_event.get()};
      DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0 + 1) {
        CancelIoEx(listener.handle, &overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(listener.handle, &overlapped, &ignored, TRUE);
        return {};
      }
      DWORD ignored = 0;
      if (!GetOverlappedResult(listener.handle, &overlapped, &ignored, FALSE)) return {};
    } else if (code != ERROR_PIPE_CONNECTED) {
      return {};
    }
  }
  // The next client finds the next instance while this one is served.
  auto connection = std::make_shared<Pipe>();
  connection->handle = listener.handle;
  listener.handle = create_instance(listener, false);
  if (listener.handle == INVALID_HANDLE_VALUE) return {};
  auto key = reinterpret_cast<Socket::Handle>(connection->handle);
  return adopt_pipe(std::move(connection), key);
}

}  // namespace

Socket accept_connection(const Socket& listener) {
  if (auto pipe = pipe_of(listener.handle())) return accept_pipe(*pipe);
  auto waker = waker_of(listener);
  if (!waker) return {};
  for (;;) {
    SOCKET accepted = ::accept(raw(listener), nullptr, nullptr);
    if (accepted != INVALID_SOCKET) {
      Socket connection(wrap(accepted));
      SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
      // The accepted socket inherits the listener's event selection and non-blocking mode.
      if (WSAEventSelect(accepted, nullptr, 0) != 0 || !set_blocking(accepted, true)) continue;
      return connection;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return {};
    HANDLE events[] = {waker->stop_event(), waker->accept_event()};
    DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0 + 1) return {};  // stopped, or the wait itself failed
    WSAResetEvent(waker->accept_event());
  }
}

void interrupt_accept(const Socket& listener) {
  if (auto pipe = pipe_of(listener.handle())) SetEvent(pipe->stop);
  if (auto waker = waker_of(listener)) SetEvent(waker->stop_event());
}

std::optional<std::string> receive_once(const Socket& connection, std::size_t max_bytes,
                                        std::chrono::milliseconds timeout) {
  if (auto pipe = pipe_of(connection.handle())) {
    std::string bytes(max_bytes, '\0');
    auto io = pipe_io(pipe->handle, false, bytes.data(), static_cast<DWORD>(bytes.size()), timeout);
    if (io.error == ERROR_BROKEN_PIPE) return std::string();  // closed without sending
    if (io.error != ERROR_SUCCESS) return std::nullopt;
    bytes.resize(io.bytes);
    return bytes;
  }
  std::error_code error;
  if (!wait_for(raw(connection), false, Clock::now() + timeout, error)) return std::nullopt;
  std::string bytes(max_bytes, '\0');
  int got = ::recv(raw(connection), bytes.data(), static_cast<int>(bytes.size()), 0);
  if (got < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

PeerOwner peer_owner(const Socket& connection) {
  // Only this user can open the pipe (its DACL); the client's process id fills the log's place.
  if (auto pipe = pipe_of(connection.handle())) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe->handle, &pid)) return {PeerOwner::Verdict::same_user, {}};
    return {PeerOwner::Verdict::same_user, static_cast<std::uint32_t>(pid)};
  }
  auto theirs = endpoint_of(raw(connection), true);
  auto ours = endpoint_of(raw(connection), false);
  if (!theirs || !ours) return {};
  // Their socket lists their end as local and ours as remote.
  auto pid = tcp_owner_pid(*theirs, *ours);
  if (!pid) return {};
  auto their_sid = process_user_sid(*pid);
  auto our_sid = process_user_sid(GetCurrentProcessId());
  if (!their_sid || !our_sid) return {};
  // Windows has no uid: the log line names the sender's process id in its place.
  auto verdict = *their_sid == *our_sid ? PeerOwner::Verdict::same_user
                                        : PeerOwner::Verdict::other_user;
  return {verdict, static_cast<std::uint32_t>(*pid)};
}

std::string user_channel_name(std::uint16_t port) {
  auto sid = current_user_sid();
  DWORD session = 0;
  if (!sid || !ProcessIdToSessionId(GetCurrentProcessId(), &session)) return {};
  std::wstring text = sid_text(*sid);
  if (text.empty()) return {};
  return windows::narrow(L"\\\\.\\pipe\\TrelvoDesktop-" + std::to_wstring(session) + L"-" + text +
                         L"-" + std::to_wstring(port));
}

Socket connect_user_channel(const std::string& name, std::chrono::milliseconds timeout,
                            std::error_code& error) {
  auto deadline = Clock::now() + timeout;
  std::wstring wide = windows::widen(name);
  for (;;) {
    // Identification only: a server may learn who we are, never act as us.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                    SECURITY_IDENTIFICATION,
                                nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      auto pipe = std::make_shared<Pipe>();
      pipe->handle = handle;
      pipe->send_timeout = timeout;
      if (!made_by_this_user(handle)) {
        error = std::make_error_code(std::errc::permission_denied);
        return {};
      }
      auto key = reinterpret_cast<Socket::Handle>(handle);
      return adopt_pipe(std::move(pipe), key);
    }
    DWORD code = GetLastError();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Every instance is busy for a moment, between one client's accept and the next instance.
    if (code != ERROR_PIPE_BUSY || left.count() <= 0 ||
        !WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(left.count()))) {
      error = code == ERROR_PIPE_BUSY || code == ERROR_SEM_TIMEOUT
                  ? std::make_error_code(std::errc::timed_out)
                  : std::error_code(static_cast<int>(code), std::system_category());
      if (code == ERROR_FILE_NOT_FOUND) error = std::make_error_code(std::errc::connection_refused);
      return {};
    }
  }
}

bool user_channel_answers(const std::string& name, std::chrono::milliseconds timeout) {
  // Waits for a free instance without taking it; all of them busy still means a primary.
  std::wstring wide = windows::widen(name);
  if (WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(std::max<long long>(1, timeout.count()))))
    return true;
  return GetLastError() == ERROR_SEM_TIMEOUT;
}

Socket listen_user_channel(const std::string& name, int) {
  auto sid = current_user_sid();
  if (!sid) return {};
  std::wstring user = sid_text(*sid);
  if (user.empty()) return {};
  auto pipe = std::make_shared<Pipe>();
  pipe->listener = true;
  pipe->name = windows::widen(name);
  // One listener per name in this session, also where the first instance's flag is not kept
  // (Wine): a mutex of the same name in the session's own namespace.
  std::wstring lock_name = L"Local\\" + pipe->name.substr(pipe->name.rfind(L'\\') + 1);
  pipe->lock = CreateMutexW(nullptr, FALSE, lock_name.c_str());
  if (!pipe->lock || GetLastError() == ERROR_ALREADY_EXISTS) return {};
  // Owned by this user, open to this user alone, with no inherited entries.
  pipe->descriptor = L"O:" + user + L"D:P(A;;GA;;;" + user + L")";
  pipe->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!pipe->stop) return {};
  // The first instance fails when the name exists: this user's primary, or someone's squatter.
  pipe->handle = create_instance(*pipe, true);
  if (pipe->handle == INVALID_HANDLE_VALUE) return {};
  auto key = reinterpret_cast<Socket::Handle>(pipe->stop);
  return adopt_pipe(std::move(pipe), key);
}

PeerOwner listener_owner(std::uint16_t port) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD status = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                       TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);
      continue;
    }
    if (status != NO_ERROR) return {};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (static_cast<u_short>(row.dwLocalPort) != htons(port) ||
          (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != INADDR_ANY))
        continue;
      // Wine lists another process's sockets with process id 0: unknown, as a process of
      // another user that this one may not open is.
      if (row.dwOwningPid == 0) return {};
      auto theirs = process_user_sid(row.dwOwningPid);
      auto ours = current_user_sid();
      if (!theirs || !ours) return {};
      auto verdict = *theirs == *ours ? PeerOwner::Verdict::same_user
                                      : PeerOwner::Verdict::other_user;
      return {verdict, static_cast<std::uint32_t>(row.dwOwningPid)};
    }
    return {};
  }
  return {};
}

void name_current_thread(std::string_view name) {
  platform::set_current_thread_name(std::string(name).c_str());
}

}  // namespace trelvo::single_instance::net
