// config.json under disk faults: a read-only directory, a full disk, and a process killed in
// the middle of saving. The old file, or the new one whole, must be there and load afterwards.

#include "core/config.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/program.hpp"
#include "support/sandbox.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"

extern char** environ;

namespace trelvo::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* SAVER_VARIABLE = "TRELVO_CONFIG_FAULTS_SAVER";
constexpr int SAVES = 1000;

// Each saved record can be checked on its own: the e-mail names the id it was saved with, and
// its length varies, so that a file cut short or mixed from two saves shows.
std::string email_for(std::int64_t id) {
  return "u" + std::to_string(id) + "@" + std::string(static_cast<std::size_t>(id % 97) * 40, 'x') +
         ".example";
}

// Re-executed as a program that saves in a loop until it is killed or done.
// It marks the start of its loop in the directory that the variable names, and the loop's
// length in microseconds at its end.
int save_in_a_loop_if_asked() {
  const char* marks = std::getenv(SAVER_VARIABLE);
  if (!marks) return 0;
  auto config = AppConfig::load();
  std::int64_t start = config->last_notification_id();
  test::write_file(fs::path(marks) / "started", "");
  auto began = std::chrono::steady_clock::now();
  for (std::int64_t id = start + 1; id <= start + SAVES; ++id) {
    config->set_user_email(email_for(id));
    config->update_last_notification_id(id);
  }
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  test::write_file(fs::path(marks) / "loop_us", std::to_string(took.count()));
  std::_Exit(0);
}
[[maybe_unused]] const int saver = save_in_a_loop_if_asked();

// A mount of the test's own, detached at the end of the scope.
class ScopedMount {
 public:
  ScopedMount(const fs::path& target, bool ok) : target_(target), ok_(ok) {}
  ~ScopedMount() {
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  fs::path target_;
  bool ok_;
};

class ConfigFaultsTest : public test::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    dir = config_home() / "TrelvoDesktop";
    fs::create_directories(dir);
  }

  // Loads, asserting that the file was read as it is and not replaced by defaults.
  std::shared_ptr<AppConfig> load_cleanly() {
    log::ScopedCapture capture;
    auto config = AppConfig::load();
    EXPECT_EQ(capture.count(log::Level::warning, ""), 0u) << test::read_file(dir / "config.json");
    return config;
  }

  void save_old_file() {
    AppConfig old;
    old.set_user_email("eski@trelvo.example");
    old.update_last_notification_id(7);
    old_text = test::read_file(dir / "config.json");
  }

  void expect_old_file_intact() {
    EXPECT_EQ(test::read_file(dir / "config.json"), old_text);
    auto loaded = load_cleanly();
    EXPECT_EQ(loaded->last_notification_id(), 7);
    EXPECT_EQ(loaded->user_email(), "eski@trelvo.example");
  }

  fs::path dir;
  std::string old_text;
};

TEST_F(ConfigFaultsTest, AReadOnlyDirectoryFailsTheSaveAndKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  save_old_file();
  // Root ignores permission bits; a read-only bind mount holds even for root.
  bool bound = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
  ScopedMount mount(dir, bound);
  if (!bound) GTEST_SKIP() << "mount refused here";
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

  auto config = load_cleanly();
  config->set_user_email("yeni@trelvo.example");
  EXPECT_THROW(config->update_last_notification_id(8), fs::filesystem_error);
  // The record keeps the new id, so polling goes on from it in this run.
  EXPECT_EQ(config->last_notification_id(), 8);
  expect_old_file_intact();
}

TEST_F(ConfigFaultsTest, AFullDiskFailsTheSaveKeepsTheOldFileAndTheNextSaveSucceeds) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  bool mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
  ScopedMount mount(dir, mounted);
  if (!mounted) GTEST_SKIP() << "mount refused here";
  save_old_file();

  // Fill what is left.
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  auto config = load_cleanly();
  config->set_user_email(std::string(8000, 'y') + "@trelvo.example");
  EXPECT_THROW(config->update_last_notification_id(8), fs::filesystem_error);
  expect_old_file_intact();

  fs::remove(dir / "filler");
  EXPECT_NO_THROW(config->save());
  auto loaded = load_cleanly();
  EXPECT_EQ(loaded->last_notification_id(), 8);
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

pid_t start_saver(const fs::path& marks) {
  std::string self = platform::executable_path().string();
  std::vector<char*> argv{self.data(), nullptr};
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  entries.push_back(std::string(SAVER_VARIABLE) + "=" + marks.string());
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

TEST_F(ConfigFaultsTest, KilledWhileSavingLeavesAWholeFileThatLoads) {
  test::TempDir marks;
  // One undisturbed run tells how long a thousand saves take here.
  pid_t pid = start_saver(marks.path());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  long loop_us = std::stol(test::read_file(marks.path() / "loop_us"));
  ASSERT_EQ(load_cleanly()->last_notification_id(), SAVES);

  std::mt19937 random(20261221);
  std::uniform_int_distribution<long> moment(0, loop_us);
  int killed_midway = 0;
  std::int64_t previous = SAVES;
  for (int round = 0; round < 20; ++round) {
    fs::remove(marks.path() / "started");
    pid = start_saver(marks.path());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(marks.path() / "started"); }, 20s, 1ms));
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    auto loaded = load_cleanly();
    auto id = loaded->last_notification_id();
    EXPECT_EQ(loaded->user_email(), email_for(id)) << "round " << round;
    EXPECT_GE(id, previous) << "round " << round;
    EXPECT_LE(id, previous + SAVES) << "round " << round;
    if (id > previous && id < previous + SAVES) ++killed_midway;
    previous = id;
  }
  // Most kills land inside the loop; a few before its first save or after its last are fine.
  EXPECT_GE(killed_midway, 5) << "a thousand saves took " << loop_us << " µs";
}

}  // namespace
}  // namespace trelvo::config
