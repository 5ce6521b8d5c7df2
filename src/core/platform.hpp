#pragma once
// What the program needs to know about the machine it runs on.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace trelvo::platform {

// The system's own name ("Windows", "Linux", …) as texts name it; read once.
std::string system_name();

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
// The window icon's file among the assets: "icon.ico" on Windows, "icon.png" elsewhere.
const char* window_icon_file();
// Whether a start may carry an activation URI (a toast click on Windows).
bool uri_activation();

}  // namespace trelvo::platform

namespace trelvo::platform {
// Names the calling thread as debuggers and /proc show it (at most 15 bytes on Linux).
void set_current_thread_name(const char* name);
// Runs the work on a thread of its own that nobody waits for; throws std::system_error when the
// system gives no thread. Every such thread is started here: on Windows, a std::thread that is
// detached at once now and then never runs its work (mingw-w64's thread library, measured about
// once in 10,000 under Wine, at times with a crash), which a thread of the system's own never
// does.
void start_detached(std::function<void()> work);
}  // namespace trelvo::platform
