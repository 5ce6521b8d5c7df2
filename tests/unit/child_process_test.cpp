// The test harness's child processes: none outlives its test, however that test ends, so that no
// program of a failed or killed test is left holding the instance port for the tests after it.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/program.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trelvo::test::ChildProcess;

constexpr const char* PID_FILE_VARIABLE = "TRELVO_CHILD_PROCESS_TEST_PID_FILE";

// Re-executed as a test that starts a long child, writes its pid and waits to be killed.
int hold_a_child_if_asked() {
  const char* file = std::getenv(PID_FILE_VARIABLE);
  if (!file) return 0;
  ChildProcess child({"/bin/sleep", "300"});
  trelvo::test::write_file(file, std::to_string(child.pid()) + "\n");
  while (true) ::pause();
}
[[maybe_unused]] const int holder = hold_a_child_if_asked();

// Running, and not a zombie that nobody has reaped yet.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t pid_in(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return 0;
  auto text = trelvo::test::read_file(file);
  return text.find('\n') == std::string::npos ? 0 : std::atoi(text.c_str());
}

TEST(ChildProcessTest, AKilledTestTakesItsChildWithIt) {
  trelvo::test::TempDir dir;
  auto file = dir.path() / "pid";
  pid_t grandchild = 0;
  {
    ChildProcess test({fs::read_symlink("/proc/self/exe").string()},
                      {{PID_FILE_VARIABLE, file.string()}});
    ASSERT_TRUE(trelvo::test::eventually([&] { return (grandchild = pid_in(file)) > 0; }, 30s));
    ASSERT_TRUE(alive(grandchild));
    // As ctest's time-out or an outer test ends it: no teardown of its own runs.
    ::kill(test.pid(), SIGKILL);
    EXPECT_EQ(test.wait(10s), std::optional<int>(128 + SIGKILL));
  }
  EXPECT_TRUE(trelvo::test::eventually([&] { return !alive(grandchild); }, 10s));
}

TEST(ChildProcessTest, EndingAChildEndsWhatItStarted) {
  trelvo::test::TempDir dir;
  auto file = dir.path() / "pid";
  ChildProcess shell({"/bin/sh", "-c", "sleep 300 & echo $! > \"$0\"; wait", file.string()});
  pid_t started = 0;
  ASSERT_TRUE(trelvo::test::eventually([&] { return (started = pid_in(file)) > 0; }, 30s));
  shell.kill_now();
  EXPECT_TRUE(trelvo::test::eventually([&] { return !alive(started); }, 10s));
}

}  // namespace
