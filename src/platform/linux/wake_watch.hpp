#pragma once
// The Linux wake watch over a given network monitor and system bus, so that a test can hand in
// its own.

#include <gio/gio.h>

#include <functional>
#include <memory>

#include "core/poll_loop.hpp"

namespace trelvo::session {

// Either may be null, and then is not watched. Signals arrive in the main context that is the
// thread's default when this is called.
std::unique_ptr<WakeWatch> make_wake_watch(GNetworkMonitor* monitor, GDBusConnection* system_bus,
                                           std::function<void()> on_wake);

}  // namespace trelvo::session
