#pragma once
// The per-user start-at-login entry: XDG autostart, a macOS launch agent, or the Windows run key.
// No failure reaches the caller: each is logged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::autostart {

inline constexpr std::string_view APP_NAME = "TrelvoDesktop";

bool is_enabled();
void enable();
void disable();

// Where the entries live under the user's home directory (XDG_CONFIG_HOME is not consulted).
std::filesystem::path linux_desktop_path();
std::filesystem::path macos_plist_path();

// The file texts and the run-key value for a launch command.
std::string linux_desktop_entry(const std::vector<std::string>& command);
std::string macos_plist(const std::vector<std::string>& command);
std::string windows_run_command(const std::vector<std::string>& command);

// One argument as the Exec key of a desktop entry holds it, quoting and escapes included, as
// it appears in the file (string escapes applied, "%" doubled). Throws std::invalid_argument
// on text that a desktop entry cannot hold: invalid UTF-8, control characters other than tab,
// line feed and carriage return.
std::string desktop_exec_argument(std::string_view argument);
// Text as XML character data: &, < and > become entity references. Throws on what XML 1.0
// cannot hold (control characters, invalid UTF-8); a carriage return becomes "&#13;".
std::string xml_escape(std::string_view text);

// The program's entry "trelvo-desktop" beside the running executable (absolute, links
// resolved), or the command a ScopedLaunchCommand put in place.
std::vector<std::string> launch_command();

// For tests: the launch command that enable() writes while this lives.
class ScopedLaunchCommand {
 public:
  explicit ScopedLaunchCommand(std::vector<std::string> command);
  ~ScopedLaunchCommand();
  ScopedLaunchCommand(const ScopedLaunchCommand&) = delete;
  ScopedLaunchCommand& operator=(const ScopedLaunchCommand&) = delete;

 private:
  std::optional<std::vector<std::string>> previous_;
};

}  // namespace trelvo::autostart
