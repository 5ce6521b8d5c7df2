#pragma once
// One instance per machine: the primary listens on 127.0.0.1:51342; a later start sends it
// "SHOW" or "SHOW:<url>" and exits.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo::single_instance {

inline constexpr std::uint16_t DEFAULT_PORT = 51342;
// The primary reads one message of at most this many bytes.
inline constexpr std::size_t RECEIVE_LIMIT = 4096;

using ShowHandler = std::function<void(const std::optional<std::string>& url)>;

bool try_become_primary();
bool send_show_to_primary(const std::optional<std::string>& url, double timeout_seconds = 2.0);
// For an entry that has not tried to become primary: when a primary answers on the port, calls
// on_connected, sends it the show request as send_show_to_primary does and returns true; when
// nothing answers, sends and logs nothing and returns false. One connection is both the probe
// and the request, so the primary serves one connection instead of two.
bool hand_over_if_primary_runs(const std::optional<std::string>& url,
                               const std::function<void()>& on_connected = {});
// Replaces the handler and hands it, on this thread, the requests held so far.
void set_show_handler(ShowHandler handler);

// Tests run beside a real instance: the port is injectable.
void set_port_for_tests(std::uint16_t port);
std::uint16_t port();

// What one received message asks for.
struct Message {
  enum class Kind { empty, show, unrecognised };
  Kind kind = Kind::empty;
  std::optional<std::string> url;  // a show request's URL, when it has one
  std::string text;                // the decoded and trimmed text
};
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
  void set_show_handler(ShowHandler handler);
  void set_port(std::uint16_t port);
  std::uint16_t port() const;

  struct State;  // shared with the listener thread; defined beside it

 private:
  std::shared_ptr<State> state_;
};

// Sends one show request to the primary listening on the port.
bool send_show(std::uint16_t port, const std::optional<std::string>& url,
               double timeout_seconds = 2.0);

}  // namespace trelvo::single_instance
