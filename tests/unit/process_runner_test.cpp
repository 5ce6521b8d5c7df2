#include "platform/posix/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/sandbox.hpp"

namespace trelvo::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ProcessRunnerTest : public test::SandboxedTest,
                          public ::testing::WithParamInterface<ChildWait> {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    bin_ = home() / "bin";
    fs::create_directories(bin_);
  }

  fs::path script(const std::string& name, const std::string& body) {
    fs::path path = bin_ / name;
    test::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::unique_ptr<ProcessRunner> runner() { return make_spawn_runner(GetParam()); }

  fs::path bin_;
};

std::vector<std::string> lines_of(const fs::path& path) {
  std::istringstream in(test::read_file(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_P(ProcessRunnerTest, PassesEveryArgumentVerbatimWithoutAShell) {
  fs::path record = home() / "argv.txt";
  fs::path program = script("record", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                          record.string() + "'; done\n");
  std::vector<std::string> arguments = {"-n", "a b", "\"q\"", "$(touch " + (home() / "x").string() +
                                        ")", "; rm -rf /", "`id`", "ğü 🔔", "*"};
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(runner()->run(argv, 5s), 0);
  EXPECT_EQ(lines_of(record), arguments);
  EXPECT_FALSE(fs::exists(home() / "x"));
}

TEST_P(ProcessRunnerTest, ReportsTheExitStatusAndLooksTheNameUpOnPath) {
  script("fails", "exit 3\n");
  test::ScopedEnv path("PATH", bin_.string() + ":/usr/bin:/bin");
  EXPECT_EQ(runner()->run({"fails"}, 5s), 3);
  script("killed", "kill -9 $$\n");
  EXPECT_EQ(runner()->run({"killed"}, 5s), 128 + 9);
}

TEST_P(ProcessRunnerTest, GivesEmptyInputAndDropsOutput) {
  fs::path copy = home() / "stdin.txt";
  // Output far beyond a pipe's buffer: nobody must have to read it.
  script("chatty", "cat > '" + copy.string() +
                       "'\nhead -c 4000000 /dev/zero\nhead -c 4000000 /dev/zero >&2\n");
  EXPECT_EQ(runner()->run({(bin_ / "chatty").string()}, 20s), 0);
  EXPECT_EQ(test::read_file(copy), "");
}

TEST_P(ProcessRunnerTest, KeepsTheParentsDescriptorsToItself) {
  int file = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, 57), 57);
  ::close(file);
  fs::path list = home() / "fds.txt";
  script("fds", "for fd in /proc/$$/fd/*; do echo \"${fd##*/}\"; done > '" + list.string() + "'\n");
  runner()->run({(bin_ / "fds").string()}, 5s);
  ::close(57);
  auto fds = lines_of(list);
  EXPECT_NE(std::find(fds.begin(), fds.end(), "0"), fds.end());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "57"), fds.end());
}

// The grandchild is gone once a pidfd of it turns readable or it no longer exists.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd entry{fd, POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready > 0;
}

TEST_P(ProcessRunnerTest, KillsAHangingChildAndWhatItStartedAtTheLimit) {
  fs::path pid_file = home() / "grandchild.pid";
  script("hang", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  auto started = Clock::now();
  EXPECT_THROW(runner()->run({(bin_ / "hang").string()}, 500ms), ProcessTimeout);
  auto took = Clock::now() - started;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);
  pid_t grandchild = std::stoi(test::read_file(pid_file));
  EXPECT_TRUE(ends_within(grandchild, 5000ms));
}

TEST_P(ProcessRunnerTest, AProgramThatCannotStartIsAnErrorNotATimeOut) {
  test::ScopedEnv path("PATH", bin_.string());
  try {
    runner()->run({"no-such-tool"}, 5s);
    FAIL() << "no error";
  } catch (const ProcessTimeout&) {
    FAIL() << "reported as a time-out";
  } catch (const ProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-tool"), std::string::npos);
  }
  test::write_file(bin_ / "plain", "not a program");
  EXPECT_THROW(runner()->run({(bin_ / "plain").string()}, 5s), ProcessError);
}

INSTANTIATE_TEST_SUITE_P(Waits, ProcessRunnerTest,
                         ::testing::Values(ChildWait::pidfd, ChildWait::waiter_thread),
                         [](const auto& info) {
                           return info.param == ChildWait::pidfd ? "pidfd" : "waiter_thread";
                         });

TEST(FindProgram, TakesTheFirstExecutableFileOnPath) {
  test::TempDir root;
  fs::path first = root.path() / "first";
  fs::path second = root.path() / "second";
  fs::create_directories(first / "tool");  // a directory of that name does not count
  fs::create_directories(second);
  test::write_file(first / "other", "");
  fs::permissions(first / "other", fs::perms::owner_read | fs::perms::owner_write);
  test::write_file(second / "tool", "#!/bin/sh\n");
  fs::permissions(second / "tool", fs::perms::owner_all);
  test::write_file(second / "other", "#!/bin/sh\n");
  fs::permissions(second / "other", fs::perms::owner_all);

  test::ScopedEnv path("PATH", first.string() + "::" + second.string());
  EXPECT_EQ(find_program("tool"), second / "tool");
  EXPECT_EQ(find_program("other"), second / "other");
  EXPECT_EQ(find_program("missing"), std::nullopt);
  EXPECT_EQ(find_program("second/tool"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
}

}  // namespace
}  // namespace trelvo::process
