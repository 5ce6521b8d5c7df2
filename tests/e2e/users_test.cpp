// Two Unix users on one machine, each with the real program: every user gets a program of their
// own, and a later start of each reaches their own, never the other's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <stdexcept>
#include <string>

#include "support/program_fixture.hpp"
#include "core/auth.hpp"

namespace trelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* PORT_OF_ANOTHER_USER = "Port 51342 başka bir kullanıcının programında (uid=0)";
constexpr const char* SHOWN = "Başka bir kopyadan 'beni göster' sinyali alındı";
constexpr const char* REFUSED = "Başka bir kullanıcıdan gelen tek-kopya isteği reddedildi";

// A throwaway user without a home in /etc, removed again with the test; its own HOME, XDG
// directories and XDG_RUNTIME_DIR (0700) below a directory that it may enter.
class OtherUser {
 public:
  OtherUser() : name_("trelvo" + std::to_string(::getpid() % 100000)) {
    if (std::system(("useradd -M -s /bin/bash " + name_ + " 2>/dev/null").c_str()) != 0)
      throw std::runtime_error("useradd " + name_);
    fs::permissions(base_.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::create_directories(runtime());
    fs::create_directories(home() / ".config/TrelvoDesktop");
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
  }
  ~OtherUser() {
    // Its processes go first: userdel refuses a user that still runs any.
    programs_.clear();
    std::system(("userdel " + name_ + " 2>/dev/null").c_str());
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  fs::path home() const { return base_.path() / "home"; }
  fs::path runtime() const { return home() / "runtime"; }
  fs::path log_file() const { return home() / ".local/state/TrelvoDesktop/log/trelvo-desktop.log"; }

  void write_config(const std::string& base_url) {
    write_file(home() / ".config/TrelvoDesktop/config.json",
               "{\"base_url\": \"" + base_url + "\", \"autostart_enabled\": false}");
    std::system(("chown -R " + name_ + " " + home().string()).c_str());
  }

  // The program as this user, with no session bus (so no secret store: it asks for a sign-in)
  // on the test's display.
  ChildProcess& start(std::vector<std::string> arguments = {}) {
    std::vector<std::string> argv{"/usr/sbin/runuser", "-u", name_, "--", "/usr/bin/env",
                                  "HOME=" + home().string(),
                                  "XDG_CONFIG_HOME=" + (home() / ".config").string(),
                                  "XDG_DATA_HOME=" + (home() / ".local/share").string(),
                                  "XDG_STATE_HOME=" + (home() / ".local/state").string(),
                                  "XDG_CACHE_HOME=" + (home() / ".cache").string(),
                                  "XDG_RUNTIME_DIR=" + runtime().string(),
                                  "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                      (runtime() / "no-bus").string(),
                                  "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin",
                                  TRELVO_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return programs_.emplace_back(argv, std::map<std::string, std::optional<std::string>>{},
                                  base_.path() / "output");
  }

  std::string output() const { return read_file(base_.path() / "output"); }

  std::string log_text() const {
    std::error_code error;
    return fs::exists(log_file(), error) ? read_file(log_file()) : std::string();
  }

 private:
  std::string name_;
  TempDir base_;
  std::list<ChildProcess> programs_;
};

class UsersTest : public ProgramFixture {};

TEST_F(UsersTest, EachUserRunsTheirOwnProgramAndEachLaterStartReachesItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user";
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(log_has("Bu süreç birincil (tek çalışan) kopya olarak kuruldu (port 51342)."));

  OtherUser other;
  other.write_config(service.base_url());
  other.start();
  // The port is ours: it sets up its own primary beside it, and asks for its own sign-in (ours
  // is signed in and shows no dialog).
  ASSERT_TRUE(eventually([&] { return count_of(other.log_text(), PORT_OF_ANOTHER_USER) == 1; }, 60s))
      << other.log_text();
  ASSERT_TRUE(eventually(
      [&] {
        return !run_output("xdotool search --all --onlyvisible --name '^Trelvo - Giriş Yap$'")
                    .empty();
      },
      60s))
      << other.log_text() << other.output();

  auto& later = other.start();
  EXPECT_EQ(later.wait(30s), std::optional<int>(0));
  EXPECT_TRUE(eventually([&] { return count_of(other.log_text(), SHOWN) == 1; }))
      << other.log_text();

  ChildProcess ours({TRELVO_PROGRAM}, {{"PATH", path}});
  EXPECT_EQ(ours.wait(30s), std::optional<int>(0));
  EXPECT_TRUE(eventually([&] { return log_count(SHOWN) == 1; }));

  // Neither program was sent anything by the other user's starts.
  EXPECT_EQ(log_count(REFUSED), 0u) << log_text();
  EXPECT_EQ(count_of(other.log_text(), REFUSED), 0u);
  EXPECT_EQ(count_of(other.log_text(), "Bu süreç birincil"), 0u) << "one primary of its own";
  quit_through_tray();
}

}  // namespace
}  // namespace trelvo::test
