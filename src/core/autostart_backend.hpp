#pragma once
// The Windows run key behind the autostart entry: platform/windows/autostart_run_key.cpp on
// Windows, platform/posix/autostart_posix.cpp (no registry, every call fails) elsewhere.

#include <string>

namespace trelvo::autostart::backend {

// False when the key or the value is missing; other failures throw.
bool run_value_exists();
// Sets the value in the existing run key; a missing key throws.
void set_run_value(const std::string& command);
// Deletes the value; a missing key or value is no failure.
void delete_run_value();

}  // namespace trelvo::autostart::backend
