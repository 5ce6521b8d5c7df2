// The launch agent of macOS: a property list in the user's LaunchAgents folder.

#include "core/autostart.hpp"

namespace trelvo::autostart {

std::unique_ptr<Backend> make_launch_agent_autostart() {
  return make_entry_file_autostart(macos_plist_path(), macos_plist);
}

}  // namespace trelvo::autostart
