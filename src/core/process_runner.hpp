#pragma once
// Short-lived helper programs (notify-send, osascript) started with an argument vector, never
// through a shell, so that no text handed to them can change what runs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::process {

// The program could not be found or started.
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program outlived its time limit; it has been killed and reaped.
class ProcessTimeout : public ProcessError {
 public:
  using ProcessError::ProcessError;
};

// The first match of a bare command name in the directories of PATH that is an executable
// regular file. A name holding a slash is not looked up.
std::optional<std::filesystem::path> find_program(std::string_view name);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (a path, or a name looked up with find_program) with the rest as its
  // arguments, standard input empty and its output dropped, and waits for its end at most
  // `limit`. Returns the exit status (128 + signal when a signal ended it). Throws
  // ProcessTimeout after killing it at the limit, ProcessError when it cannot be started.
  virtual int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) = 0;
};

// How the POSIX runner waits for its child. The pidfd wait needs Linux 5.3; the waiter
// thread works on every POSIX system and is used when the kernel has no pidfd.
enum class ChildWait { automatic, pidfd, waiter_thread };

std::unique_ptr<ProcessRunner> make_process_runner(ChildWait wait = ChildWait::automatic);

}  // namespace trelvo::process
