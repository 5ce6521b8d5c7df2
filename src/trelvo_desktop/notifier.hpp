#pragma once
// A notification record as a native desktop notification, and the Windows activation URI that
// a toast click carries back to the program.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trelvo_desktop/api_client.hpp"

namespace trelvo::notifier {

inline constexpr std::string_view APP_DISPLAY_NAME = "Trelvo";
inline constexpr std::string_view DEFAULT_LABEL = "🔔 Trelvo Bildirimi";
inline constexpr std::size_t BODY_LIMIT = 200;

// Shows one notification on the running platform; never throws.
void notify(const api::Notification& notification);

std::string label_for(const api::Notification& notification);
// At most `limit` code points; a longer text ends in "…".
std::string truncate(std::string_view text, std::size_t limit = BODY_LIMIT);

// "Trelvo:" followed by the percent-encoded URL; the prefix alone without a URL.
std::string format_app_id(std::string_view name);
std::string protocol_prefix();
std::string encode_activation_uri(const std::optional<std::string>& url);
std::string percent_decode(std::string_view text);

// Whether the first of the arguments (argv without the program) is an activation URI, and
// its decoded target. Always (false, none) outside Windows.
std::pair<bool, std::optional<std::string>> relaunch_target_url(
    const std::vector<std::string>& arguments);
// Windows only; nothing elsewhere. Never throw.
void ensure_windows_aumid();
void register_windows_protocol();

}  // namespace trelvo::notifier
