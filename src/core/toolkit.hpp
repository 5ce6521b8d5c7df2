#pragma once
// What a GUI front-end defines for the core, beside the start-up of core/gui.hpp: the web
// window's engine here, the tray's toolkit (core/tray.hpp) and the sign-in dialog's run
// (core/auth.hpp).

#include <memory>

#include "core/gui.hpp"
#include "core/webview.hpp"

namespace trelvo::webview {

// The toolkit's window for the options; throws WindowError when no window can be made.
std::shared_ptr<WindowEngine> make_window_engine(WindowOptions options);

}  // namespace trelvo::webview
