#pragma once
// One instance per user: the primary listens on a per-user channel that no other user can open
// and on 127.0.0.1:51342, where earlier versions and scripts find it; a later start sends it
// "SHOW" or "SHOW:<url>" and exits. The launcher's menu actions send "CHECK", "LOGOUT" or
// "QUIT" instead, and a start that was given an activation token puts it on the line before
// its show request, as "ACTIVATION-TOKEN:<token>", on the same connection.
// A start looks for its own user's primary on the per-user channel first, then on the port, and
// sends there only when the port's listener is a process of its own user. A port held by
// another user's program leaves this user's primary on the per-user channel alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::single_instance {

inline constexpr std::uint16_t DEFAULT_PORT = 51342;
// The primary reads one message of at most this many bytes.
inline constexpr std::size_t RECEIVE_LIMIT = 4096;

using ShowHandler = std::function<void(const std::optional<std::string>& url)>;

// One request from another start of the program.
struct Request {
  enum class Kind { show, poll_now, logout, quit };
  Kind kind = Kind::show;
  std::optional<std::string> url;  // show only
  // Show only: the token the sending start was given by the desktop (XDG_ACTIVATION_TOKEN or
  // DESKTOP_STARTUP_ID), with which the window may take the focus.
  std::optional<std::string> activation_token;
};
using RequestHandler = std::function<void(const Request& request)>;

// The request that a start's options ask for: none or "--show" shows the window,
// "--check-now", "--logout" and "--quit" ask for the tray's actions. Other arguments are
// left to their own readers.
Request::Kind requested_action(const std::vector<std::string>& arguments);
// The line a start logs as it hands the request over to the running primary.
std::string hand_over_log_line(const Request& request);
// The desktop's activation token in this process's environment, if any.
std::optional<std::string> activation_token_from_environment();

bool try_become_primary();
bool send_show_to_primary(const std::optional<std::string>& url, double timeout_seconds = 2.0);
// Sends the request with its activation token; true when it was written.
bool send_to_primary(const Request& request, double timeout_seconds = 2.0);
// For an entry that has not tried to become primary: when this user's primary answers, calls
// on_connected, sends it the request as send_to_primary does and returns true; when nothing
// answers, or only another user's program on the port, sends and logs nothing and returns
// false. The probe's connection carries the first message, so a plain show request costs the
// primary one connection instead of two.
bool hand_over_if_primary_runs(const Request& request,
                               const std::function<void()>& on_connected = {},
                               std::uint16_t port = DEFAULT_PORT);
bool hand_over_if_primary_runs(const std::optional<std::string>& url,
                               const std::function<void()>& on_connected = {},
                               std::uint16_t port = DEFAULT_PORT);
// Replaces the handler and hands it, on this thread, the show requests held so far. Requests
// for the tray's actions that arrive while no handler is registered are dropped.
void set_request_handler(RequestHandler handler);
// A request handler that serves show requests only.
void set_show_handler(ShowHandler handler);

// What one received message asks for.
struct Message {
  enum class Kind { empty, show, poll_now, logout, quit, activation_token, unrecognised };
  Kind kind = Kind::empty;
  std::optional<std::string> url;  // a show request's URL, when it has one
  // The token on the line before a show request, or of a message with nothing but a token.
  std::optional<std::string> activation_token;
  std::string text;                // the decoded and trimmed text
};
// The message that carries one request's main part (the token is sent before it).
std::string wire_message(const Request& request);
// Decodes the bytes as UTF-8 (each invalid sequence becomes U+FFFD), trims white space at both
// ends and interprets the rest. Pure: logs nothing.
Message interpret_message(std::string_view bytes);
// UTF-8 with every invalid sequence replaced by U+FFFD, maximal subparts as Unicode recommends.
std::string decode_utf8_lossy(std::string_view bytes);
// The text in quotes with control characters escaped, as Python's repr writes it.
std::string quoted_for_log(std::string_view utf8);

// One instance lock and show-request channel on one port. The functions above use one that
// lives as long as the process; tests make their own.
class Channel {
 public:
  explicit Channel(std::uint16_t port);
  // Stops the listener and waits briefly for it to end; the program never destroys its channel.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Call once. Throws std::system_error when no socket can be created at all.
  bool try_become_primary();
  void set_request_handler(RequestHandler handler);
  void set_show_handler(ShowHandler handler);
  std::uint16_t port() const;

  struct State;  // shared with the listener thread; defined beside it

 private:
  std::shared_ptr<State> state_;
};

// Sends one show request to the primary listening on the port.
bool send_show(std::uint16_t port, const std::optional<std::string>& url,
               double timeout_seconds = 2.0);
bool send_request(std::uint16_t port, const Request& request, double timeout_seconds = 2.0);

}  // namespace trelvo::single_instance
