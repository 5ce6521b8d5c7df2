#include "core/resources.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/sandbox.hpp"
#include "core/platform.hpp"

namespace trelvo::resources {
namespace {

namespace fs = std::filesystem;

TEST(Resources, ResourceDirIsTheExecutablesDirectoryWithLinksResolved) {
  auto expected = fs::canonical("/proc/self/exe").parent_path();
  EXPECT_EQ(resource_dir(), expected);
  EXPECT_EQ(assets_dir(), expected / "assets");
}

// Started through a symbolic link in another directory, as /usr/bin/trelvo-desktop would be.
TEST(Resources, ResourceDirFollowsTheLinkTheProgramWasStartedThrough) {
  if (const char* report = std::getenv("TRELVO_TEST_REPORT_RESOURCE_DIR")) {
    test::write_file(report, resource_dir().string());
    return;
  }
  test::TempDir dir;
  auto link = dir.path() / "bin" / "trelvo-link";
  fs::create_directories(link.parent_path());
  fs::create_symlink(fs::canonical("/proc/self/exe"), link);
  auto report = dir.path() / "report";
  test::ScopedEnv env("TRELVO_TEST_REPORT_RESOURCE_DIR", report.string());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
    execl(link.c_str(), link.c_str(),
          "--gtest_filter=Resources.ResourceDirFollowsTheLinkTheProgramWasStartedThrough",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::read_file(report), fs::canonical("/proc/self/exe").parent_path().string());
}

TEST(Resources, AssetPathOfAMissingFileIsStillItsPath) {
  auto path = asset_path("gibi-bir-dosya-yok.png");
  EXPECT_EQ(path, assets_dir() / "gibi-bir-dosya-yok.png");
  EXPECT_FALSE(fs::exists(path));
}

// The ICO of Windows: tests/windows/config_log_windows_test.
TEST(Resources, WindowIconIsThePngOutsideWindows) {
  EXPECT_EQ(webview_icon_path(), assets_dir() / "icon.png");
}

TEST(Resources, TheShippedIconsExist) {
  for (const char* name : {"icon.png", "icon.ico"}) {
    auto path = fs::path(TRELVO_SOURCE_DIR) / "assets" / name;
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    auto bytes = test::read_file(path);
    if (std::string_view(name).ends_with(".png"))
      EXPECT_TRUE(bytes.starts_with("\x89PNG\r\n\x1a\n"));
    else
      EXPECT_TRUE(bytes.starts_with(std::string("\0\0\1\0\6\0", 6))) << "an icon file of 6 sizes";
  }
}

}  // namespace
}  // namespace trelvo::resources
