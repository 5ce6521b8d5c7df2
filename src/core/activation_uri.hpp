#pragma once
// The activation URI that a Windows toast click carries back to the program: the scheme named
// after the application and the percent-encoded target URL.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvo::notifier {

inline constexpr std::string_view APP_DISPLAY_NAME = "Trelvo";

// "Trelvo:" followed by the percent-encoded URL; the prefix alone without a URL.
std::string format_app_id(std::string_view name);
std::string protocol_prefix();
std::string encode_activation_uri(const std::optional<std::string>& url);
// %XX of either case becomes its byte within each ASCII stretch; the bytes are then read as
// UTF-8 with each invalid sequence turned into U+FFFD. "+" stays as it is. Characters outside
// ASCII pass through; bytes outside ASCII that form no character become U+FFFD too.
std::string percent_decode(std::string_view text);

// Whether the first of the arguments (argv without the program) is an activation URI, and
// its decoded target.
std::pair<bool, std::optional<std::string>> parse_activation_arguments(
    const std::vector<std::string>& arguments);
// The same where a start may carry one (platform::uri_activation()); (false, none) elsewhere.
std::pair<bool, std::optional<std::string>> relaunch_target_url(
    const std::vector<std::string>& arguments);

}  // namespace trelvo::notifier
