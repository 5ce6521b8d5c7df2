#pragma once
// One signed-in session: the web window, the tray icon, the poll thread and the one-time link
// that signs the window in. Also the notification poll loop that the session runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/api_client.hpp"
#include "core/config.hpp"
#include "core/event.hpp"

namespace trelvo::session {

inline constexpr std::chrono::milliseconds MIN_CHECKING_VISIBLE{600};
inline constexpr const char* WINDOW_TITLE = "Trelvo";
inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 840;
inline constexpr int WINDOW_MIN_WIDTH = 480;
inline constexpr int WINDOW_MIN_HEIGHT = 360;
extern const char* const LOADING_HTML;

// What the poll loop works with; the session fills it with the real client, notifier and tray.
struct PollContext {
  std::function<api::PollResult(const std::string& token, std::int64_t after_id)> poll;
  std::function<void(const api::Notification&)> notify;
  std::function<void(bool checking)> set_checking;
  std::shared_ptr<config::AppConfig> config;
  std::string token;
  std::shared_ptr<Event> stop_event = std::make_shared<Event>();
  std::shared_ptr<Event> wake_event = std::make_shared<Event>();
  std::shared_ptr<Event> relogin_requested = std::make_shared<Event>();
  std::chrono::milliseconds poll_interval{config::DEFAULT_POLL_INTERVAL_SECONDS * 1000};
  std::chrono::milliseconds min_checking_visible = MIN_CHECKING_VISIBLE;
};

// A century: far beyond any wish, and far from the clock's overflow.
inline constexpr std::chrono::milliseconds MAX_POLL_INTERVAL{std::int64_t{100} * 366 * 24 * 3600 * 1000};

// The larger of the configured interval and the floor of 15 seconds, saturated at
// MAX_POLL_INTERVAL.
std::chrono::milliseconds effective_poll_interval(std::int64_t configured_seconds);

// Called on the poll thread.
void poll_once(const PollContext& context);
void poll_loop(const PollContext& context);

// Whether a URL from outside the program (a show request, the activation target) may be
// loaded: an absolute http(s) URL on the scheme, host and port of the service origin.
bool is_allowed_target(const std::string& url, const std::string& base_url);

// The one-time sign-in link, or the origin's "/login" page when it cannot be had.
std::string resolve_webview_url(api::TrelvoApiClient& client, const std::string& token,
                                const std::string& base_url);

// Blocks the main thread for the whole session; true when re-login was requested.
bool run_session(const std::shared_ptr<config::AppConfig>& config, const std::string& token,
                 const std::shared_ptr<Event>& exit_requested,
                 const std::optional<std::string>& initial_url);

}  // namespace trelvo::session
