#pragma once
// The GUI toolkit's start-up, done once by the primary instance before any window opens.

namespace trelvo::gui {

// False when no display can be opened; the caller then shows nothing.
bool initialize();

}  // namespace trelvo::gui
