#pragma once
// What a GUI front-end defines for the core: the toolkit's start-up, done once by the primary
// instance before any window opens, and the web window's engine here; the tray's toolkit
// (core/tray.hpp) and the sign-in dialog's run (core/auth.hpp).

#include <chrono>
#include <memory>

#include "core/event.hpp"
#include "core/webview.hpp"

namespace trelvo::gui {

// False when no display can be opened; the caller then shows nothing.
bool initialize();

// Waits at most `limit` for the event while the GUI thread's events go on being dispatched, so
// that what it serves on the bus (the tray's item) keeps answering. True when the event was set.
// Main thread only.
bool wait_dispatching(const Event& event, std::chrono::milliseconds limit);

}  // namespace trelvo::gui

namespace trelvo::webview {

// The toolkit's window for the options; throws WindowError when no window can be made.
std::shared_ptr<WindowEngine> make_window_engine(WindowOptions options);

}  // namespace trelvo::webview
