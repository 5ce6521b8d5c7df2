#pragma once
// The loopback TCP sockets of the instance channel; one implementation file per socket API
// (BSD sockets in src/platform/posix/, Winsock in src/platform/windows/).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace trelvo::single_instance::net {

// Owns one socket handle; closed when the owner goes.
class Socket {
 public:
  using Handle = std::intptr_t;
  static constexpr Handle INVALID = -1;

  Socket() = default;
  explicit Socket(Handle handle) : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Handle handle() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID; }
  Handle release() noexcept {
    Handle handle = handle_;
    handle_ = INVALID;
    return handle;
  }

 private:
  Handle handle_ = INVALID;
};

// Connects to 127.0.0.1:port within the time-out, which then also bounds each send.
// An empty socket and the reason when that fails.
Socket connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout,
                        std::error_code& error);
bool send_all(const Socket& connection, std::string_view bytes, std::error_code& error);
// Ends our side of the conversation and waits, at most the time-out, until the other side
// closes too, so that our socket is still ours while the listener looks at it.
void finish_and_wait_for_close(const Socket& connection, std::chrono::milliseconds timeout);

// Throws std::system_error when no socket can be created at all; an empty socket when the
// address option, the bind to 127.0.0.1:port or the listen fails.
Socket listen_loopback(std::uint16_t port, int backlog);
// An empty socket when accepting fails (also after interrupt_accept).
Socket accept_connection(const Socket& listener);
// Makes a blocked accept_connection on this listener return.
void interrupt_accept(const Socket& listener);
// One read of at most max_bytes, waiting at most the time-out for data; absent on a time-out
// or an error, empty when the peer closed without sending.
std::optional<std::string> receive_once(const Socket& connection, std::size_t max_bytes,
                                        std::chrono::milliseconds timeout);

// The per-user channel beside the port, which no other user can open: a Unix socket in
// XDG_RUNTIME_DIR, else in the user's cache directory (src/platform/posix/), a named pipe
// carrying the user's session and SID with a DACL for that user alone (src/platform/windows/).
// Its name for the port's program and this user; empty when there is no place for it.
std::string user_channel_name(std::uint16_t port);
// Connects within the time-out, which then also bounds each send.
Socket connect_user_channel(const std::string& name, std::chrono::milliseconds timeout,
                            std::error_code& error);
// Whether a primary of this user listens on it (or holds it, busy), without sending anything.
bool user_channel_answers(const std::string& name, std::chrono::milliseconds timeout);
// An empty socket when it cannot be set up, another process of this user listening on it
// included. Accepted, read and closed as the loopback listener is.
Socket listen_user_channel(const std::string& name, int backlog);

// Who opened the other end of an accepted connection (loopback or per-user channel).
struct PeerOwner {
  enum class Verdict { same_user, other_user, unknown };
  Verdict verdict = Verdict::unknown;
  std::optional<std::uint32_t> uid;
};
PeerOwner peer_owner(const Socket& connection);
// Who owns the socket listening on 127.0.0.1:port; unknown when that cannot be found out.
PeerOwner listener_owner(std::uint16_t port);

// One end of an IPv4 connection: the address as it lies in memory (network order), the port
// as a number.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};
// The owner uid of the live socket whose local end is `local` and remote end `remote` in a
// /proc/net/tcp table; absent when there is none (a closed socket in TIME_WAIT has no owner).
std::optional<std::uint32_t> find_tcp_owner(std::string_view table, Endpoint local,
                                            Endpoint remote);

// The states of the Windows TCP table (MIB_TCP_STATE, whose numbering this follows).
enum class WindowsTcpState : unsigned long {
  closed = 1, listen, syn_sent, syn_received, established, fin_wait_1, fin_wait_2, close_wait,
  closing, last_ack, time_wait, delete_tcb
};
// Whether a connection's socket in this state is still held by a process. A sender shuts down
// its side right after writing, so the primary mostly finds its socket in FIN_WAIT already;
// a closed socket in TIME_WAIT belongs to nobody.
constexpr bool windows_tcp_state_has_owner(unsigned long state) {
  switch (static_cast<WindowsTcpState>(state)) {
    case WindowsTcpState::syn_sent:
    case WindowsTcpState::syn_received:
    case WindowsTcpState::established:
    case WindowsTcpState::fin_wait_1:
    case WindowsTcpState::fin_wait_2:
    case WindowsTcpState::close_wait:
    case WindowsTcpState::closing:
    case WindowsTcpState::last_ack:
      return true;
    default:
      return false;
  }
}

// Names the calling thread, cut to what the platform allows.
void name_current_thread(std::string_view name);

}  // namespace trelvo::single_instance::net
