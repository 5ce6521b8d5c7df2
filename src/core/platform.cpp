#include "core/platform.hpp"

#include <mutex>
#include <utility>

#include "core/platform_backend.hpp"

namespace trelvo::platform {
namespace {

std::mutex name_mutex;

std::string& current_name() {
  // Leaked on purpose: detached threads may still log during static destruction.
  static auto* name = new std::string(backend::native_system_name());
  return *name;
}

}  // namespace

std::string system_name() {
  std::lock_guard lock(name_mutex);
  return current_name();
}

bool is_windows() { return system_name() == "Windows"; }
bool is_macos() { return system_name() == "Darwin"; }

ScopedSystemName::ScopedSystemName(std::string name) {
  std::lock_guard lock(name_mutex);
  previous_ = std::exchange(current_name(), std::move(name));
}

ScopedSystemName::~ScopedSystemName() {
  std::lock_guard lock(name_mutex);
  current_name() = std::move(previous_);
}

std::filesystem::path executable_path() { return backend::native_executable_path(); }
std::filesystem::path home_dir() { return backend::native_home_dir(); }
std::string host_name() { return backend::native_host_name(); }
std::vector<std::string> program_arguments(int argc, char** argv) {
  return backend::native_arguments(argc, argv);
}

const char* line_end() { return is_windows() ? "\r\n" : "\n"; }

}  // namespace trelvo::platform

namespace trelvo::platform {
void set_current_thread_name(const char* name) { backend::set_current_thread_name(name); }
}  // namespace trelvo::platform
