#pragma once
// Test seams of the Windows scheme registration (notifier_windows.cpp) and of the toasts
// (toast_component.cpp); Windows builds only.

#include <functional>
#include <optional>
#include <string>

namespace trelvo::notifier::windows_shell {

// Where per-user classes live below HKEY_CURRENT_USER: "Software\Classes", or the key that a
// ScopedClassesRoot put in place.
std::string classes_root();

// For tests: scheme registrations go below this key (under HKEY_CURRENT_USER) while it lives.
class ScopedClassesRoot {
 public:
  explicit ScopedClassesRoot(std::string root);
  ~ScopedClassesRoot();
  ScopedClassesRoot(const ScopedClassesRoot&) = delete;
  ScopedClassesRoot& operator=(const ScopedClassesRoot&) = delete;

 private:
  std::optional<std::string> previous_;
};

// For tests: runs after each registration with the scheme key's path, before the command
// repair (e.g. to take the command key away).
class ScopedAfterRegistration {
 public:
  explicit ScopedAfterRegistration(std::function<void(const std::string& scheme_key)> hook);
  ~ScopedAfterRegistration();
  ScopedAfterRegistration(const ScopedAfterRegistration&) = delete;
  ScopedAfterRegistration& operator=(const ScopedAfterRegistration&) = delete;

 private:
  std::function<void(const std::string&)> previous_;
};

// For tests: the toast component's classes come from this library in place of combase.dll
// while it lives (Wine has no toast classes).
class ScopedToastRuntime {
 public:
  explicit ScopedToastRuntime(std::wstring library);
  ~ScopedToastRuntime();
  ScopedToastRuntime(const ScopedToastRuntime&) = delete;
  ScopedToastRuntime& operator=(const ScopedToastRuntime&) = delete;

 private:
  std::optional<std::wstring> previous_;
};

}  // namespace trelvo::notifier::windows_shell
