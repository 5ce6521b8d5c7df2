#include "core/single_instance.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "core/instance_socket.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"

namespace trelvo::single_instance {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.single_instance"};

using namespace std::chrono_literals;

constexpr auto PROBE_TIMEOUT = 300ms;
constexpr int BACKLOG = 5;
// A client that connects and sends nothing must not hold the listener and every later request.
constexpr auto READ_TIMEOUT = 2s;
// The sender keeps its socket until the primary has read, so that the primary can still see
// who owns it. Connections are served one at a time, each silent one for the read bound, so a
// request may wait behind a full backlog of silent ones and the one being read: no fewer of
// them may cost it.
constexpr auto HANDOVER_WAIT = (BACKLOG + 2) * READ_TIMEOUT;
constexpr auto STOP_WAIT = 5s;
constexpr const char* THREAD_NAME = "trelvo-single-instance";
constexpr const char* NO_URL = "yok";
constexpr std::string_view SHOW = "SHOW";
constexpr std::string_view SHOW_PREFIX = "SHOW:";
constexpr std::string_view CHECK = "CHECK";
constexpr std::string_view LOGOUT = "LOGOUT";
constexpr std::string_view QUIT = "QUIT";
constexpr std::string_view TOKEN_PREFIX = "ACTIVATION-TOKEN:";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Separators, format characters (bidirectional overrides among them) and private use: what
// Python's repr writes as escapes beyond the C0 and C1 controls.
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || (c >= 0x600 && c <= 0x605) ||
         c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0x3000 ||
         (c >= 0xE000 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c >= 0xF0000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) { return utf8::replace_invalid(bytes); }

Message interpret_message(std::string_view bytes) {
  std::u32string text = utf8::decode(bytes);
  std::u32string_view rest = text;
  while (!rest.empty() && is_white_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_white_space(rest.back())) rest.remove_suffix(1);
  Message message;
  message.text = utf8::encode(rest);
  std::string_view trimmed = message.text;
  if (trimmed.empty()) {
    message.kind = Message::Kind::empty;
  } else if (trimmed == SHOW) {
    message.kind = Message::Kind::show;
  } else if (trimmed.starts_with(SHOW_PREFIX)) {
    message.kind = Message::Kind::show;
    if (trimmed.size() > SHOW_PREFIX.size())
      message.url = std::string(trimmed.substr(SHOW_PREFIX.size()));
  } else if (trimmed == CHECK) {
    message.kind = Message::Kind::poll_now;
  } else if (trimmed == LOGOUT) {
    message.kind = Message::Kind::logout;
  } else if (trimmed == QUIT) {
    message.kind = Message::Kind::quit;
  } else if (trimmed.starts_with(TOKEN_PREFIX) && trimmed.size() > TOKEN_PREFIX.size()) {
    // The token and the request it goes with share one connection, one line each.
    auto line_end = trimmed.find('\n', TOKEN_PREFIX.size());
    std::string token(trimmed.substr(TOKEN_PREFIX.size(), line_end - TOKEN_PREFIX.size()));
    while (!token.empty() && token.back() == '\r') token.pop_back();
    if (line_end == std::string_view::npos) {
      message.kind = Message::Kind::activation_token;
      message.activation_token = std::move(token);
      return message;
    }
    // Only a show request takes the focus with it.
    Message request = interpret_message(trimmed.substr(line_end + 1));
    if (request.kind == Message::Kind::show && !token.empty())
      request.activation_token = std::move(token);
    return request;
  } else {
    message.kind = Message::Kind::unrecognised;
  }
  return message;
}

std::string quoted_for_log(std::string_view utf8) {
  std::u32string text = utf8::decode(utf8);
  bool has_single = text.find(U'\'') != std::u32string::npos;
  bool has_double = text.find(U'"') != std::u32string::npos;
  char32_t quote = has_single && !has_double ? U'"' : U'\'';
  std::string out(1, static_cast<char>(quote));
  for (char32_t c : text) {
    if (c == quote || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (is_unprintable(c)) {
      char escape[16];
      const char* format = c < 0x100 ? "\\x%02x" : c < 0x10000 ? "\\u%04x" : "\\U%08x";
      std::snprintf(escape, sizeof escape, format, static_cast<unsigned>(c));
      out += escape;
    } else {
      utf8::append(out, c);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

std::string wire_message(const Request& request) {
  switch (request.kind) {
    case Request::Kind::poll_now:
      return std::string(CHECK);
    case Request::Kind::logout:
      return std::string(LOGOUT);
    case Request::Kind::quit:
      return std::string(QUIT);
    case Request::Kind::show:
      break;
  }
  return request.url && !request.url->empty() ? std::string(SHOW_PREFIX) + *request.url
                                              : std::string(SHOW);
}

Request::Kind requested_action(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--check-now") return Request::Kind::poll_now;
    if (argument == "--logout") return Request::Kind::logout;
    if (argument == "--quit") return Request::Kind::quit;
  }
  return Request::Kind::show;
}

std::string hand_over_log_line(const Request& request) {
  std::string what = request.kind == Request::Kind::show
                         ? std::string("'beni göster' sinyali")
                         : "'" + wire_message(request) + "' isteği";
  return "Zaten çalışan bir Trelvo kopyası tespit edildi - yeni bir uygulama penceresi AÇILMIYOR, "
         "mevcut kopyaya " + what + " gönderiliyor.";
}

std::optional<std::string> activation_token_from_environment() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

struct Channel::State {
  std::atomic<std::uint16_t> port;
  const std::string user_channel;  // the per-user channel's name; empty when it has no place
  // Set once, before the listener threads start; either may stay empty.
  net::Socket listener;
  net::Socket user_listener;

  std::mutex handler_lock;  // guards handler and pending_urls
  std::shared_ptr<const RequestHandler> handler;
  std::deque<Request> pending_urls;

  std::mutex loop_lock;  // guards loops_running
  std::condition_variable loop_end;
  int loops_running = 0;

  explicit State(std::uint16_t initial_port)
      : port(initial_port), user_channel(net::user_channel_name(initial_port)) {}
};

namespace {

void safe_call(const RequestHandler& handler, const Request& request) noexcept {
  try {
    handler(request);
  } catch (...) {
    _log.error("Tek-kopya 'beni göster' isteği işlenirken hata.");
  }
}

// Called on the listener thread.
void dispatch(Channel::State& state, Request request) {
  std::shared_ptr<const RequestHandler> handler;
  {
    std::lock_guard lock(state.handler_lock);
    if (!state.handler) {
      // A sign-out or quit kept for a session that does not exist yet would hit the wrong one.
      if (request.kind == Request::Kind::show) {
        state.pending_urls.push_back(std::move(request));
      } else {
        _log.info("Çalışan bir oturum yok; '" + wire_message(request) + "' isteği yok sayıldı.");
      }
      return;
    }
    handler = state.handler;
  }
  safe_call(*handler, request);
}

std::optional<Request::Kind> command_kind(Message::Kind kind) {
  switch (kind) {
    case Message::Kind::poll_now:
      return Request::Kind::poll_now;
    case Message::Kind::logout:
      return Request::Kind::logout;
    case Message::Kind::quit:
      return Request::Kind::quit;
    default:
      return std::nullopt;
  }
}

// Called on the listener thread.
void serve_one(Channel::State& state, net::Socket connection) {
  // Asked before reading: the sender's socket carries its owner only while the sender holds it.
  net::PeerOwner owner = net::peer_owner(connection);
  auto bytes = net::receive_once(connection, RECEIVE_LIMIT, READ_TIMEOUT);
  connection = net::Socket();
  if (!bytes) return;
  Message message = interpret_message(*bytes);
  if (message.kind == Message::Kind::empty) return;
  if (owner.verdict == net::PeerOwner::Verdict::other_user) {
    _log.warning("Başka bir kullanıcıdan gelen tek-kopya isteği reddedildi (uid=" +
                 std::to_string(*owner.uid) + ").");
    return;
  }
  // A sender that wrote and closed at once (an earlier version, a script) has no owner left to
  // look up. Showing the window is harmless, and its URL still meets the target-page rule; the
  // other words act for the user and need a sender known to be the same user.
  if (owner.verdict == net::PeerOwner::Verdict::unknown) {
    if (message.kind != Message::Kind::show) {
      _log.warning("Tek-kopya isteğini gönderen kullanıcı belirlenemedi; istek reddedildi.");
      return;
    }
    message.activation_token.reset();
  }
  if (message.kind == Message::Kind::unrecognised) {
    _log.warning("Tanınmayan tek-kopya mesajı yok sayıldı: " + quoted_for_log(message.text));
    return;
  }
  if (message.kind == Message::Kind::activation_token) {
    // A token belongs to the request on its own connection; alone it asks for nothing.
    _log.info("Başka bir kopyadan isteksiz bir pencere etkinleştirme belirteci alındı; yok sayıldı.");
    return;
  }
  Request request;
  request.activation_token = std::move(message.activation_token);
  if (auto command = command_kind(message.kind)) {
    request.kind = *command;
    _log.info("Başka bir kopyadan '" + message.text + "' isteği alındı.");
  } else {
    request.url = std::move(message.url);
    _log.info("Başka bir kopyadan 'beni göster' sinyali alındı (url=" +
              request.url.value_or(NO_URL) + ").");
  }
  dispatch(state, std::move(request));
}

// A listener thread, one for each listening socket; ends only when accepting fails.
void serve(std::shared_ptr<Channel::State> state, const net::Socket& listener) noexcept {
  net::name_current_thread(THREAD_NAME);
  for (;;) {
    net::Socket connection = net::accept_connection(listener);
    if (!connection) break;
    try {
      serve_one(*state, std::move(connection));
    } catch (...) {
      // Only a failing allocation lands here; the one connection is lost.
    }
  }
  {
    std::lock_guard lock(state->loop_lock);
    --state->loops_running;
  }
  state->loop_end.notify_all();
}

bool probe_live_listener(std::uint16_t port) {
  std::error_code ignored;
  return static_cast<bool>(net::connect_loopback(port, PROBE_TIMEOUT, ignored));
}

bool user_primary_answers(const std::string& user_channel) {
  return !user_channel.empty() && net::user_channel_answers(user_channel, PROBE_TIMEOUT);
}

std::string owner_text(const net::PeerOwner& owner) {
  return owner.uid ? "uid=" + std::to_string(*owner.uid) : std::string("sahibi belirlenemedi");
}

}  // namespace

Channel::Channel(std::uint16_t port) : state_(std::make_shared<State>(port)) {}

Channel::~Channel() {
  for (const auto* listener : {&state_->listener, &state_->user_listener})
    if (*listener) net::interrupt_accept(*listener);
  std::unique_lock lock(state_->loop_lock);
  if (!state_->loop_end.wait_for(lock, STOP_WAIT, [&] { return state_->loops_running == 0; }))
    return;  // a thread still blocked in accept keeps its socket until it leaves
  // The listener threads keep the state alive a moment after they are done; the port and the
  // pipe must be free when this returns, for the next primary of this process.
  state_->listener = net::Socket();
  state_->user_listener = net::Socket();
}

bool Channel::try_become_primary() {
  auto& state = *state_;
  // Already primary: our own listener would answer the probe.
  if (state.listener || state.user_listener) return false;
  std::uint16_t port = state.port;
  if (user_primary_answers(state.user_channel)) return false;
  // A port held only by connections in TIME_WAIT answers nobody; only a live primary does.
  std::optional<net::PeerOwner> port_owner;
  if (probe_live_listener(port)) {
    port_owner = net::listener_owner(port);
    if (port_owner->verdict == net::PeerOwner::Verdict::same_user) return false;
  }
  net::Socket listener;
  if (!port_owner) {
    listener = net::listen_loopback(port, BACKLOG);
    if (!listener) return false;
  }
  net::Socket user_listener;
  if (!state.user_channel.empty()) user_listener = net::listen_user_channel(state.user_channel, BACKLOG);
  if (!listener && !user_listener) return false;
  state.listener = std::move(listener);
  state.user_listener = std::move(user_listener);
  for (const auto* socket : {&state.listener, &state.user_listener}) {
    if (!*socket) continue;
    {
      std::lock_guard lock(state.loop_lock);
      ++state.loops_running;
    }
    platform::start_detached([state = state_, socket] { serve(state, *socket); });
  }
  if (port_owner)
    _log.info("Port " + std::to_string(port) + " başka bir kullanıcının programında (" +
              owner_text(*port_owner) +
              "); bu süreç bu kullanıcının birincil kopyası olarak yalnızca kullanıcıya özel "
              "kanalda kuruldu.");
  else
    _log.info("Bu süreç birincil (tek çalışan) kopya olarak kuruldu (port " +
              std::to_string(port) + ").");
  return true;
}

void Channel::set_request_handler(RequestHandler handler) {
  auto shared = std::make_shared<const RequestHandler>(std::move(handler));
  std::deque<Request> held;
  {
    std::lock_guard lock(state_->handler_lock);
    state_->handler = shared;
    held.swap(state_->pending_urls);
  }
  for (const auto& request : held) safe_call(*shared, request);
}

void Channel::set_show_handler(ShowHandler handler) {
  set_request_handler([handler = std::move(handler)](const Request& request) {
    if (request.kind == Request::Kind::show) handler(request.url);
  });
}

std::uint16_t Channel::port() const { return state_->port; }

namespace {

// The token goes on the line before its show request, on the same connection: kept apart, a
// token could be taken by another sender's request that the primary happens to serve next.
std::vector<std::string> wire_messages(const Request& request) {
  std::string message = wire_message(request);
  if (request.kind == Request::Kind::show && request.activation_token &&
      !request.activation_token->empty() &&
      request.activation_token->find_first_of("\r\n") == std::string::npos)
    message = std::string(TOKEN_PREFIX) + *request.activation_token + "\n" + message;
  return {message};
}

bool send_one(const net::Socket& connection, const std::string& message) {
  std::error_code error;
  if (!net::send_all(connection, message, error)) {
    _log.warning("Çalışan kopyaya sinyal gönderilemedi: " + error.message());
    return false;
  }
  net::finish_and_wait_for_close(connection, HANDOVER_WAIT);
  return true;
}

// Where this user's primary listens: its own channel, or the port when a process of this user
// listens there. Another user's listener on the port is never sent anything.
struct Route {
  std::uint16_t port = 0;
  std::optional<std::string> user_channel;  // set: the per-user channel

  net::Socket connect(std::chrono::milliseconds timeout, std::error_code& error) const {
    return user_channel ? net::connect_user_channel(*user_channel, timeout, error)
                        : net::connect_loopback(port, timeout, error);
  }
};

struct Opened {
  Route route;
  net::Socket connection;  // for the first message
};

// The route to this user's primary and the first message's connection; nothing when none
// answers, or only another user's listener on the port (then `foreign` holds its owner).
std::optional<Opened> open_route(std::uint16_t port, std::chrono::milliseconds timeout,
                                 std::error_code& error,
                                 std::optional<net::PeerOwner>& foreign) {
  std::string user_channel = net::user_channel_name(port);
  if (!user_channel.empty() && net::user_channel_answers(user_channel, PROBE_TIMEOUT)) {
    auto connection = net::connect_user_channel(user_channel, timeout, error);
    if (!connection) return std::nullopt;
    return Opened{Route{port, user_channel}, std::move(connection)};
  }
  auto connection = net::connect_loopback(port, timeout, error);
  if (!connection) return std::nullopt;
  auto owner = net::listener_owner(port);
  if (owner.verdict != net::PeerOwner::Verdict::same_user) {
    foreign = owner;
    return std::nullopt;
  }
  return Opened{Route{port, std::nullopt}, std::move(connection)};
}

// Sends each message on a connection of its own, the first on the one already open.
bool send_messages(Opened opened, const std::vector<std::string>& messages,
                   std::chrono::milliseconds timeout) {
  bool sent = false;
  net::Socket first = std::move(opened.connection);
  for (const auto& message : messages) {
    net::Socket connection = std::move(first);
    if (!connection) {
      std::error_code error;
      connection = opened.route.connect(timeout, error);
      if (!connection) {
        _log.warning("Çalışan kopyaya sinyal gönderilemedi: " + error.message());
        return false;
      }
    }
    sent = send_one(connection, message);
    if (!sent) return false;
  }
  return sent;
}

std::chrono::milliseconds milliseconds_of(double seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

bool send_request(std::uint16_t port, const Request& request, double timeout_seconds) {
  auto timeout = milliseconds_of(timeout_seconds);
  std::error_code error;
  std::optional<net::PeerOwner> foreign;
  auto opened = open_route(port, timeout, error, foreign);
  if (!opened) {
    _log.warning("Çalışan kopyaya sinyal gönderilemedi: " +
                 (foreign ? "port başka bir kullanıcının programında (" + owner_text(*foreign) + ")"
                          : error.message()));
    return false;
  }
  return send_messages(std::move(*opened), wire_messages(request), timeout);
}

bool send_show(std::uint16_t port, const std::optional<std::string>& url,
               double timeout_seconds) {
  Request request;
  request.url = url;
  return send_request(port, request, timeout_seconds);
}

namespace {

Channel& process_channel() {
  // Leaked on purpose: the listener thread uses it until the process ends.
  static Channel* const channel = new Channel(DEFAULT_PORT);
  return *channel;
}

}  // namespace

bool try_become_primary() { return process_channel().try_become_primary(); }

bool send_show_to_primary(const std::optional<std::string>& url, double timeout_seconds) {
  return send_show(DEFAULT_PORT, url, timeout_seconds);
}

bool send_to_primary(const Request& request, double timeout_seconds) {
  return send_request(DEFAULT_PORT, request, timeout_seconds);
}

bool hand_over_if_primary_runs(const Request& request,
                               const std::function<void()>& on_connected, std::uint16_t port) {
  std::error_code error;
  std::optional<net::PeerOwner> foreign;
  auto opened = open_route(port, PROBE_TIMEOUT, error, foreign);
  if (!opened) return false;
  if (on_connected) on_connected();
  send_messages(std::move(*opened), wire_messages(request), milliseconds_of(2.0));
  return true;
}

bool hand_over_if_primary_runs(const std::optional<std::string>& url,
                               const std::function<void()>& on_connected, std::uint16_t port) {
  Request request;
  request.url = url;
  return hand_over_if_primary_runs(request, on_connected, port);
}

void set_request_handler(RequestHandler handler) {
  process_channel().set_request_handler(std::move(handler));
}

void set_show_handler(ShowHandler handler) { process_channel().set_show_handler(std::move(handler)); }

}  // namespace trelvo::single_instance
