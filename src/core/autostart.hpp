#pragma once
// The per-user start-at-login entry: XDG autostart, a macOS launch agent, or the Windows run key.
// No failure reaches the caller: each is logged.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::autostart {

inline constexpr std::string_view APP_NAME = "TrelvoDesktop";

// One mechanism of keeping the entry. Every call may throw.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool exists() = 0;
  // Replaces an earlier entry.
  virtual void write(const std::vector<std::string>& command) = 0;
  // Nothing to remove is no failure.
  virtual void remove() = 0;
};

// The entry of `command` kept by one back-end; the log lines name `system_name`.
class Autostart {
 public:
  Autostart(std::unique_ptr<Backend> backend, std::string system_name,
            std::vector<std::string> command);
  bool is_enabled();
  void enable();
  void disable();

 private:
  std::unique_ptr<Backend> backend_;
  std::string system_name_;
  std::vector<std::string> command_;
};

// An entry file at `file` holding text(command): the XDG autostart entry, the launch agent.
std::unique_ptr<Backend> make_entry_file_autostart(
    std::filesystem::path file, std::function<std::string(const std::vector<std::string>&)> text);
// The launch agent's property list (platform/macos/autostart_launch_agent.cpp).
std::unique_ptr<Backend> make_launch_agent_autostart();
// The run-key value under HKEY_CURRENT_USER (platform/windows/autostart_run_key.cpp).
std::unique_ptr<Backend> make_run_key_autostart();
// The running platform's (platform/<os>/native.cpp).
std::unique_ptr<Backend> make_native_autostart();

// The native entry of launch_command().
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
// resolved).
std::vector<std::string> launch_command();

}  // namespace trelvo::autostart
