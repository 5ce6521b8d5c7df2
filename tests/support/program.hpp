#pragma once
// Runs the real trelvo-desktop binary (or any program) as a child process with a chosen
// environment, for tests of the whole program.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trelvo::test {

class ChildProcess {
 public:
  // `env` overrides (a value of std::nullopt removes the variable) the test's own environment.
  ChildProcess(std::vector<std::string> argv,
               const std::map<std::string, std::optional<std::string>>& env = {},
               const std::filesystem::path& output = "/dev/null");
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended within the time, else no value.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void kill_now();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls until the condition holds or the time is up; tests only (the product never polls).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

// A directory with an executable `notify-send` that appends its arguments, one record per
// call (arguments separated by \x1f, records by \n), to `calls` inside the directory.
class RecordingNotifySend {
 public:
  explicit RecordingNotifySend(const std::filesystem::path& directory);
  const std::filesystem::path& bin_dir() const { return dir_; }
  std::vector<std::vector<std::string>> calls() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace trelvo::test
