#pragma once
// The GUI toolkit's start-up, done once by the primary instance before any window opens.

#include <chrono>

#include "core/event.hpp"

namespace trelvo::gui {

// False when no display can be opened; the caller then shows nothing.
bool initialize();

// Waits at most `limit` for the event while the GUI thread's events go on being dispatched, so
// that what it serves on the bus (the tray's item) keeps answering. True when the event was set.
// Main thread only.
bool wait_dispatching(const Event& event, std::chrono::milliseconds limit);

}  // namespace trelvo::gui
