#pragma once
// The program's place in the Windows shell: its application identity, which toasts are shown
// under, and the per-user URI scheme that a toast click starts it with.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace trelvo::notifier {

// The system calls behind the shell integration. Every call may throw.
class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  // Registers the per-user URI scheme for the application id, replacing an earlier one, and
  // returns the scheme key's path under the user's hive.
  virtual std::string register_protocol(std::string_view app_id,
                                        const std::filesystem::path& executable) = 0;
  // Sets the default value of an existing key of the user's hive; a missing key throws.
  virtual void set_default_value(std::string_view key_path, std::string_view value) = 0;
  virtual void set_app_user_model_id(std::string_view app_id) = 0;
  // Whether the toast component can be used.
  virtual bool toast_available() = 0;
};

// The start's shell set-up over one back-end; nothing reaches the caller, each failure is logged.
class ShellIntegration {
 public:
  explicit ShellIntegration(std::unique_ptr<ShellBackend> backend);
  void ensure_aumid();
  // Registers the running executable's open command.
  void register_protocol();

 private:
  std::unique_ptr<ShellBackend> backend_;
};

// The registry below HKEY_CURRENT_USER\<classes_root> (platform/windows/shell_registry.cpp).
std::unique_ptr<ShellBackend> make_registry_shell(std::string classes_root = "Software\\Classes");
// The running platform's; null where there is no URI scheme or application identity.
std::unique_ptr<ShellBackend> make_native_shell();

// The native shell's ensure_aumid and register_protocol; nothing without one.
void ensure_windows_aumid();
void register_windows_protocol();

// The scheme's open command: the quoted executable path and the quoted %1, so that whatever
// Windows puts in place of %1 arrives as one argument.
std::string windows_open_command(const std::filesystem::path& executable);

}  // namespace trelvo::notifier
