#include "support/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/sandbox.hpp"

extern char** environ;

namespace trelvo::test {

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::filesystem::path& output) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value)
      merged[name] = *value;
    else
      merged.erase(name);
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : merged) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // Only async-signal-safe calls between fork and exec: the test process has threads.
  pid_t parent = ::getpid();
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("open " + output.string() + ": " + std::strerror(errno));
  pid_ = ::fork();
  if (pid_ == 0) {
    // A group of its own, so that its end takes its children (notify-send, sleep) with it; and
    // it dies with the test, however the test ends, rather than hold the instance port after.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0)
      ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int fork_error = errno;
  ::close(out);
  if (pid_ < 0) throw std::runtime_error("fork " + argv[0] + ": " + std::strerror(fork_error));
  // Set from both sides, so that a kill of the group right after this finds it.
  ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() {
  if (running()) kill_now();
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool ChildProcess::running() { return !status_ && !wait(std::chrono::milliseconds(0)); }

void ChildProcess::kill_now() {
  if (status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait(std::chrono::seconds(10));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

RecordingNotifySend::RecordingNotifySend(const std::filesystem::path& directory)
    : dir_(directory) {
  std::filesystem::create_directories(dir_);
  auto script = dir_ / "notify-send";
  write_file(script,
             "#!/bin/bash\n"
             "out=\"$(dirname \"$0\")/calls\"\n"
             "line=\"\"\n"
             "for a in \"$@\"; do line+=\"$a\"$'\\x1f'; done\n"
             "printf '%s\\n' \"$line\" >> \"$out\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

std::vector<std::vector<std::string>> RecordingNotifySend::calls() const {
  std::vector<std::vector<std::string>> result;
  std::ifstream in(dir_ / "calls");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::string current;
    for (char c : line) {
      if (c == '\x1f') {
        args.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    result.push_back(args);
  }
  return result;
}

}  // namespace trelvo::test
