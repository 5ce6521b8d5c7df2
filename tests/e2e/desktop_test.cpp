// The real program as a user on a Linux desktop meets it: the start-at-login entry after an
// upgrade, the sign-in dialog brought forward by a second start, and sign-out against a
// secret store that does not answer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/program_fixture.hpp"
#include "trelvo_desktop/auth.hpp"
#include "trelvo_desktop/build_config.hpp"

namespace trelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DesktopProgramTest : public ProgramFixture {
 protected:
  // The program installed as a package would put it: both executables and the assets.
  fs::path install_copy() {
    fs::path dir = home() / "opt/trelvo";
    fs::path built = fs::path(TRELVO_PROGRAM).parent_path();
    fs::create_directories(dir);
    for (const char* name : {"trelvo-desktop", "trelvo-desktop-gui"})
      fs::copy_file(built / name, dir / name);
    fs::copy(built / "assets", dir / "assets", fs::copy_options::recursive);
    return dir;
  }
};

std::string desktop_entry(const std::string& exec) {
  return std::string("[Desktop Entry]\nType=Application\nName=Trelvo Masaüstü Bildirimleri\n") +
         "Comment=" + std::string(build::SERVICE_HOST) + " için sistem tepsisi bildirimleri\n" +
         "Exec=" + exec + "\nIcon=trelvo-desktop\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

TEST_F(DesktopProgramTest, AutostartNamesTheEntryAlsoAfterAnUpgradeReplacedTheWindowProgram) {
  fs::path dir = install_copy();
  write_file(config_home() / "TrelvoDesktop/config.json",
             "{\"base_url\": \"" + service.base_url() +
                 "\", \"poll_interval_seconds\": 3600, \"autostart_enabled\": true}");
  auth::save_token(service.issue_token());
  program.emplace(std::vector<std::string>{(dir / "trelvo-desktop").string()},
                  std::map<std::string, std::optional<std::string>>{{"PATH", path}},
                  home() / "program.out");
  fs::path entry = config_home() / "autostart/trelvo-desktop.desktop";
  const std::string expected = desktop_entry((dir / "trelvo-desktop").string());
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 30s));
  EXPECT_EQ(read_file(entry), expected);

  // An upgrade puts a new file in place under the running window program.
  fs::copy_file(dir / "trelvo-desktop-gui", dir / ".new-gui");
  fs::rename(dir / ".new-gui", dir / "trelvo-desktop-gui");
  auto driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->click("Bilgisayar Açılışında Başlat"));
  ASSERT_TRUE(eventually([&] { return !fs::exists(entry); }));
  ASSERT_TRUE(driver->click("Bilgisayar Açılışında Başlat"));
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }));
  EXPECT_EQ(read_file(entry), expected);
  quit_through_tray();
}

}  // namespace
}  // namespace trelvo::test
