#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/posix/process_runner.hpp"

extern char** environ;

namespace trelvo::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int code) { return std::generic_category().message(code); }

std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " saniye";
  return std::to_string(limit.count()) + " milisaniye";
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Descriptors that other threads opened without O_CLOEXEC (the instance socket, the log file)
// must not live on in a helper that may hang for seconds.
short close_inherited_descriptors(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
  return 0;
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  (void)actions;
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  (void)actions;
  return 0;
#endif
}

int open_pidfd(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool pidfd_supported() {
  static const bool supported = [] {
    FileDescriptor own(open_pidfd(::getpid()));
    return own.get() >= 0;
  }();
  return supported;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// The child leads its own process group, so this also ends whatever it started.
void kill_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

// True when the child ended within the limit; it stays unreaped, so its pid cannot be reused.
bool wait_with_pidfd(int pidfd, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  pollfd entry{pidfd, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    int timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw ProcessError("Alt süreç beklenemedi: " + error_text(errno));
  }
}

// Without a pidfd: a thread blocks in waitid with WNOWAIT, which sees the end without reaping,
// and the caller waits on a condition variable with the limit. No SIGCHLD handler is needed,
// so nothing else in the process (GLib's child watches) is disturbed.
bool wait_with_thread(pid_t pid, std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread waiter;
  try {
    waiter = std::thread([&] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
             errno == EINTR) {
      }
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      ended.notify_all();
    });
  } catch (...) {
    kill_child(pid);
    reap(pid);
    throw;
  }
  bool in_time;
  {
    std::unique_lock lock(mutex);
    in_time = ended.wait_for(lock, limit, [&] { return done; });
  }
  if (!in_time) kill_child(pid);
  // Joined before the reap: once reaped, the pid could name another child.
  waiter.join();
  return in_time;
}

class PosixProcessRunner : public ProcessRunner {
 public:
  explicit PosixProcessRunner(ChildWait wait) : wait_(wait) {}

  int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override {
    if (argv.empty()) throw ProcessError("Çalıştırılacak komut verilmedi");
    std::filesystem::path program;
    if (argv[0].find('/') != std::string::npos) {
      program = argv[0];
    } else if (auto found = find_program(argv[0])) {
      program = *found;
    } else {
      throw ProcessError("Program bulunamadı: " + argv[0]);
    }

    pid_t pid = spawn(program, argv);
    bool use_pidfd = wait_ == ChildWait::pidfd ||
                     (wait_ == ChildWait::automatic && pidfd_supported());
    bool in_time;
    if (use_pidfd) {
      FileDescriptor pidfd(open_pidfd(pid));
      if (pidfd.get() < 0) {
        int code = errno;
        kill_child(pid);
        reap(pid);
        throw ProcessError("Alt süreç beklenemedi (pidfd): " + error_text(code));
      }
      try {
        in_time = wait_with_pidfd(pidfd.get(), limit);
      } catch (...) {
        kill_child(pid);
        reap(pid);
        throw;
      }
      if (!in_time) kill_child(pid);
    } else {
      in_time = wait_with_thread(pid, limit);
    }
    int status = reap(pid);
    if (!in_time)
      throw ProcessTimeout(argv[0] + " " + describe_limit(limit) +
                           " içinde bitmedi ve sonlandırıldı");
    return status;
  }

 private:
  static pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    short flags = close_inherited_descriptors(actions.get());

    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setflags(attributes.get(), static_cast<short>(flags | POSIX_SPAWN_SETPGROUP |
                                                                  POSIX_SPAWN_SETSIGMASK |
                                                                  POSIX_SPAWN_SETSIGDEF));

    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    pid_t pid = 0;
    int code = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                             arguments.data(), environ);
    if (code != 0)
      throw ProcessError("Program başlatılamadı: " + program.string() + ": " + error_text(code));
    return pid;
  }

  ChildWait wait_;
};

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    search = "/bin:/usr/bin";
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search.find(':', start);
    std::string directory = search.substr(start, end == std::string::npos ? end : end - start);
    // An empty entry stands for the current directory.
    std::filesystem::path candidate = (directory.empty() ? std::string(".") : directory);
    candidate /= std::string(name);
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

std::unique_ptr<ProcessRunner> make_spawn_runner(ChildWait wait) {
  return std::make_unique<PosixProcessRunner>(wait);
}

}  // namespace trelvo::process
