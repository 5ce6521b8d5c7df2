#pragma once
// Short-lived helper programs (notify-send, osascript) started with an argument vector, never
// through a shell, so that no text handed to them can change what runs.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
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

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (a path, or a name looked up on PATH) with the rest as its
  // arguments, standard input empty and its output dropped, and waits for its end at most
  // `limit`. Returns the exit status (128 + signal when a signal ended it). Throws
  // ProcessTimeout after killing it at the limit, ProcessError when it cannot be started.
  virtual int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) = 0;
};

}  // namespace trelvo::process
