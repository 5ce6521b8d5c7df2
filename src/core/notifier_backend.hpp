#pragma once
// The Windows calls behind the notifier: platform/windows/ on Windows, notifier_posix.cpp
// (nothing available) elsewhere. Every function may throw.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/notifier.hpp"

namespace trelvo::notifier::backend {

// Whether the toast component can be used; asked anew for each notification.
bool toast_available();
void show_toast(const WindowsToast& toast);
// Registers the per-user URI scheme for the application id, replacing an earlier one, and
// returns the scheme key's path under HKEY_CURRENT_USER.
std::string register_protocol(std::string_view app_id, const std::filesystem::path& executable);
// Sets the default value of an existing key under HKEY_CURRENT_USER; a missing key throws.
void set_default_value(std::string_view key_path, std::string_view value);
void set_app_user_model_id(std::string_view app_id);

// Whether the desktop's notification server advertises "body-markup"; no value when it cannot
// be asked within a short bound. Never throws.
std::optional<bool> server_reads_body_markup();

}  // namespace trelvo::notifier::backend
