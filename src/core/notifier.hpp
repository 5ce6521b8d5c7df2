#pragma once
// A notification record as a native desktop notification, and the Windows activation URI that
// a toast click carries back to the program.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api_client.hpp"

namespace trelvo::notifier {

inline constexpr std::string_view APP_DISPLAY_NAME = "Trelvo";
inline constexpr std::string_view DEFAULT_LABEL = "🔔 Trelvo Bildirimi";
inline constexpr std::size_t BODY_LIMIT = 200;
// notify-send and osascript are killed when they run longer.
inline constexpr std::chrono::seconds TOOL_TIME_LIMIT{10};
// How log lines name the Windows toast component.
inline constexpr std::string_view TOAST_COMPONENT = "Windows bildirim bileşeni";

// Shows one notification on the running platform; never throws. Called on the poll thread.
void notify(const api::Notification& notification);

std::string label_for(const api::Notification& notification);
// At most `limit` code points; a longer text ends in "…". A byte that is not part of valid
// UTF-8 counts as one code point and is kept as it is; a cut never splits a valid sequence.
std::string truncate(std::string_view text, std::size_t limit = BODY_LIMIT);

// A body for notify-send that arrives as the text itself: backslashes doubled, and for a server
// that reads the body as markup, "&", "<" and ">" as entity references.
std::string notify_send_text(std::string_view text, bool markup);

// "Trelvo:" followed by the percent-encoded URL; the prefix alone without a URL.
std::string format_app_id(std::string_view name);
std::string protocol_prefix();
std::string encode_activation_uri(const std::optional<std::string>& url);
// %XX of either case becomes its byte within each ASCII stretch; the bytes are then read as
// UTF-8 with each invalid sequence turned into U+FFFD. "+" stays as it is. Characters outside
// ASCII pass through; bytes outside ASCII that form no character become U+FFFD too.
std::string percent_decode(std::string_view text);

// Whether the first of the arguments (argv without the program) is an activation URI, and
// its decoded target. Always (false, none) outside Windows.
std::pair<bool, std::optional<std::string>> relaunch_target_url(
    const std::vector<std::string>& arguments);
// Windows only; nothing elsewhere. Never throw.
void ensure_windows_aumid();
void register_windows_protocol();

// What the Windows back-end hands to the toast component.
struct WindowsToast {
  std::string app_id;
  std::string title;
  std::string message;
  std::string duration;
  std::string launch;

  bool operator==(const WindowsToast&) const = default;
};
WindowsToast compose_windows_toast(std::string_view label, std::string_view title,
                                   std::string_view body, const std::optional<std::string>& url);
// The scheme's open command: the quoted executable path and an unquoted %1.
std::string windows_open_command(const std::filesystem::path& executable);

}  // namespace trelvo::notifier
