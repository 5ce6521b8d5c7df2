#pragma once
// The operating system's own answers; one implementation file per platform.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace trelvo::platform::backend {
std::string native_system_name();
std::filesystem::path native_executable_path();
std::filesystem::path native_home_dir();
std::string native_host_name();
// The program's arguments without its name, as UTF-8.
std::vector<std::string> native_arguments(int argc, char** argv);
}  // namespace trelvo::platform::backend

#include <cstdio>
#include <ctime>

namespace trelvo::platform::backend {
std::tm local_time(std::time_t seconds);
// Opens a file for appending in binary mode; nullptr on failure.
std::FILE* open_append(const std::filesystem::path& path);
// std::fopen for a path of any characters (the wide call on Windows); nullptr on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
}  // namespace trelvo::platform::backend

namespace trelvo::platform::backend {
void set_current_thread_name(const char* name);
void start_detached_thread(std::function<void()> work);
}  // namespace trelvo::platform::backend
