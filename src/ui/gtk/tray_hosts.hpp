#pragma once
// The GTK front-end's two kinds of tray icon and the watches for their hosts.

#include <memory>
#include <string_view>

#include "core/tray_backend.hpp"

namespace trelvo::tray {

inline constexpr std::string_view SNI_COMPONENT = "StatusNotifierItem";
inline constexpr std::string_view XEMBED_COMPONENT = "GtkStatusIcon";

// Exports the item and its menu on the session bus without claiming a name yet; throws.
std::unique_ptr<Backend> create_sni_backend(IconSpec description);
// Watches the session bus for a StatusNotifierWatcher; nullptr when there is no session bus.
std::unique_ptr<HostWatch> watch_sni_watcher(HostChanged changed);
// Needs a display; throws without one. The icon may appear before show().
std::unique_ptr<Backend> create_xembed_backend(IconSpec description);
// Watches for an owner of the X11 system-tray selection; nullptr when the display is not X11.
std::unique_ptr<HostWatch> watch_xembed_tray(HostChanged changed);

}  // namespace trelvo::tray
