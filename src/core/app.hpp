#pragma once
// The program entry: single-instance hand-off, sign-in, and the account loop of sessions.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace trelvo::app {

// The whole program; `arguments` is argv without the program name. Always returns 0.
int run(const std::vector<std::string>& arguments);

// A token to use: the stored one once verified (or unverifiable), else one from the sign-in
// dialog; no value when the user cancelled. Called between sessions: a second start meanwhile
// brings the dialog forward.
std::optional<std::string> ensure_logged_in(config::AppConfig& config);
// Brings the start-at-login entry in line with the configuration; never fails.
void apply_autostart_preference(const config::AppConfig& config);

}  // namespace trelvo::app
