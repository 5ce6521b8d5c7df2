#pragma once
// What the program needs to know about the machine it runs on.

#include <filesystem>
#include <string>
#include <vector>

namespace trelvo::platform {

// "Windows", "Darwin", or another name (treated as Linux), read once at start.
std::string system_name();
bool is_windows();
bool is_macos();

// Tests run the Windows and macOS back-ends that need no platform library on Linux.
class ScopedSystemName {
 public:
  explicit ScopedSystemName(std::string name);
  ~ScopedSystemName();
  ScopedSystemName(const ScopedSystemName&) = delete;
  ScopedSystemName& operator=(const ScopedSystemName&) = delete;

 private:
  std::string previous_;
};

// Absolute path of the running executable file, links resolved.
std::filesystem::path executable_path();
// The user's home directory: $HOME, else the password database.
std::filesystem::path home_dir();
// The computer's network host name; empty when it cannot be told.
std::string host_name();

// argv without the program name, as UTF-8; on Windows taken from the wide command line, since
// argv there holds only what the ANSI code page can.
std::vector<std::string> program_arguments(int argc, char** argv);

// The platform's text line end: "\r\n" on Windows, "\n" elsewhere.
const char* line_end();

}  // namespace trelvo::platform

namespace trelvo::platform {
// Names the calling thread as debuggers and /proc show it (at most 15 bytes on Linux).
void set_current_thread_name(const char* name);
}  // namespace trelvo::platform
