#pragma once
// The operating system's own answers; one implementation file per platform.

#include <filesystem>
#include <string>

namespace trelvo::platform::backend {
std::string native_system_name();
std::filesystem::path native_executable_path();
std::filesystem::path native_home_dir();
std::string native_host_name();
}  // namespace trelvo::platform::backend

#include <cstdio>
#include <ctime>

namespace trelvo::platform::backend {
std::tm local_time(std::time_t seconds);
// Opens a file for appending in binary mode; nullptr on failure.
std::FILE* open_append(const std::filesystem::path& path);
}  // namespace trelvo::platform::backend

namespace trelvo::platform::backend {
void set_current_thread_name(const char* name);
}  // namespace trelvo::platform::backend
