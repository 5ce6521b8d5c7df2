#include "core/platform.hpp"

#include <utility>

#include "core/platform_backend.hpp"

namespace trelvo::platform {

std::string system_name() {
  // Leaked on purpose: detached threads may still log during static destruction.
  static const auto* name = new std::string(backend::native_system_name());
  return *name;
}

std::filesystem::path executable_path() { return backend::native_executable_path(); }
std::filesystem::path home_dir() { return backend::native_home_dir(); }
std::string host_name() { return backend::native_host_name(); }
std::vector<std::string> program_arguments(int argc, char** argv) {
  return backend::native_arguments(argc, argv);
}

}  // namespace trelvo::platform

namespace trelvo::platform {
void set_current_thread_name(const char* name) { backend::set_current_thread_name(name); }
void start_detached(std::function<void()> work) { backend::start_detached_thread(std::move(work)); }
}  // namespace trelvo::platform
