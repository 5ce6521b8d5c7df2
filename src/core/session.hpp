#pragma once
// One signed-in session: the web window, the tray icon, the poll thread and the one-time link
// that signs the window in.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api_client.hpp"
#include "core/config.hpp"
#include "core/event.hpp"
#include "core/poll_loop.hpp"
#include "core/single_instance.hpp"
#include "core/target_page.hpp"

namespace trelvo::session {

inline constexpr const char* WINDOW_TITLE = "Trelvo";
inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 840;
inline constexpr int WINDOW_MIN_WIDTH = 480;
inline constexpr int WINDOW_MIN_HEIGHT = 360;
extern const char* const LOADING_HTML;

// The one-time sign-in link, or the origin's "/login" page when it cannot be had.
std::string resolve_webview_url(api::TrelvoApiClient& client, const std::string& token,
                                const std::string& base_url);

// Without a web view, what a show opens in the default browser: a fresh one-time link (one
// fetched earlier may be spent by now), then the page asked for; without a link, that page
// alone, else the origin's "/login" page.
std::vector<std::string> browser_pages(api::TrelvoApiClient& client, const std::string& token,
                                       const std::string& base_url,
                                       const std::optional<std::string>& target);

// How a session ended: for good (quit), by the user's sign-out, or because the service
// rejected the token during a poll (the stored token is left for the account loop to check).
enum class SessionEnd { ended, signed_out, token_rejected };

// Blocks the main thread for the whole session. `take_requests` is handed the session's request
// handler once the session is fully built, on the main loop.
SessionEnd run_session(const std::shared_ptr<config::AppConfig>& config, const std::string& token,
                       const std::shared_ptr<Event>& exit_requested,
                       const std::optional<std::string>& initial_url,
                       const std::function<void(single_instance::RequestHandler)>& take_requests);

}  // namespace trelvo::session
