#pragma once
// The notification server's answer that the notify-send back-end escapes the body by.

#include <optional>

namespace trelvo::notifier {

// Whether the desktop's notification server advertises "body-markup"; no value when it cannot
// be asked within a short bound. Never throws.
std::optional<bool> server_reads_body_markup();

}  // namespace trelvo::notifier
