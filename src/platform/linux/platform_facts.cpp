#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/config.hpp"
#include "core/platform.hpp"
#include "core/platform_backend.hpp"

namespace trelvo::platform::backend {

std::string native_system_name() {
  utsname info{};
  if (uname(&info) != 0) return "Linux";
  return info.sysname;
}

std::filesystem::path native_executable_path() {
  std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
  // After an upgrade replaced the file under the running program, the kernel names the old one
  // thus; the new file at the same path is the program now.
  constexpr std::string_view DELETED = " (deleted)";
  std::error_code error;
  if (path.ends_with(DELETED) && !std::filesystem::exists(path, error))
    path.erase(path.size() - DELETED.size());
  return path;
}

std::filesystem::path native_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  throw std::system_error(ENOENT, std::generic_category(), "Ev dizini bulunamadı");
}

std::string native_host_name() {
  char name[1024] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::vector<std::string> native_arguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace trelvo::platform::backend

namespace trelvo::platform::backend {

std::tm local_time(std::time_t seconds) {
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

std::FILE* open_append(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "ab");
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace trelvo::platform::backend

#include <pthread.h>
#include <thread>

namespace trelvo::platform::backend {

void set_current_thread_name(const char* name) {
  char shortened[16] = {};
  std::snprintf(shortened, sizeof shortened, "%s", name);
  pthread_setname_np(pthread_self(), shortened);
}

void start_detached_thread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace trelvo::platform::backend

namespace trelvo::platform {

const char* line_end() { return "\n"; }
const char* window_icon_file() { return "icon.png"; }
bool uri_activation() { return false; }

}  // namespace trelvo::platform

namespace trelvo::config {
Directories native_directories() { return xdg_directories(platform::home_dir()); }
}  // namespace trelvo::config
