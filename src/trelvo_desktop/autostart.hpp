#pragma once
// The per-user start-at-login entry: XDG autostart, a macOS launch agent, or the Windows run key.
// No failure reaches the caller: each is logged.

namespace trelvo::autostart {

bool is_enabled();
void enable();
void disable();

}  // namespace trelvo::autostart
