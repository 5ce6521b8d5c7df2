#pragma once
// Work handed to the GTK main loop from any thread.

#include <glib.h>

#include <functional>
#include <string_view>

#include "core/log.hpp"

namespace trelvo::ui::gtk {

// Queues `work` as an idle source on the default context; it runs once the main loop takes it
// up. A failure it throws is logged to `log` (of static storage: it is kept by reference) as
// `failure`.
void post_to_ui(std::function<void()> work, const log::Logger& log, std::string_view failure,
                int priority = G_PRIORITY_DEFAULT);

}  // namespace trelvo::ui::gtk
