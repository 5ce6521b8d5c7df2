#include "core/autostart.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "core/build_config.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"

namespace trelvo::autostart {
namespace {

namespace fs = std::filesystem;
using log::Level;

const std::string EXECUTABLE = "/opt/trelvo/trelvo-desktop";

std::string desktop_golden(const std::string& exec) {
  return std::string("[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=Trelvo Masaüstü Bildirimleri\n"
                     "Comment=") +
         build::SERVICE_HOST + " için sistem tepsisi bildirimleri\n" +
         "Exec=" + exec + "\n" +
         "Icon=trelvo-desktop\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string plist_golden(const std::string& argument_lines) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN"
    "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>com.trelvo.desktop</string>
    <key>ProgramArguments</key>
    <array>
)" + argument_lines + R"(
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <false/>
</dict>
</plist>
)";
}

// Exit status and output (both streams) of a checking tool run on one file.
std::pair<int, std::string> check_with(const std::string& tool, const fs::path& file) {
  std::string command = tool + " '" + file.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {-1, "popen failed"};
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
  int status = pclose(pipe.release());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class AutostartTest : public test::SandboxedTest {
 protected:
  // The XDG entry, named in the log as `system` names itself.
  static Autostart xdg(std::vector<std::string> command, std::string system = "Linux") {
    return Autostart(make_entry_file_autostart(linux_desktop_path(), linux_desktop_entry),
                     std::move(system), std::move(command));
  }
  static Autostart launch_agent(std::vector<std::string> command) {
    return Autostart(make_launch_agent_autostart(), "Darwin", std::move(command));
  }

  fs::path desktop_file() const { return home() / ".config/autostart/trelvo-desktop.desktop"; }
  fs::path plist_file() const { return home() / "Library/LaunchAgents/com.trelvo.desktop.plist"; }
};

TEST_F(AutostartTest, LinuxEnableWritesTheEntryAndDisableRemovesIt) {
  auto entry = xdg({EXECUTABLE});
  ASSERT_FALSE(fs::exists(home() / ".config"));
  log::ScopedCapture capture;

  EXPECT_FALSE(entry.is_enabled());
  entry.enable();
  EXPECT_EQ(linux_desktop_path(), desktop_file());
  EXPECT_EQ(test::read_file(desktop_file()), desktop_golden(EXECUTABLE));
  EXPECT_TRUE(entry.is_enabled());
  auto [status, output] = check_with("desktop-file-validate", desktop_file());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
  EXPECT_EQ(fs::directory_iterator(desktop_file().parent_path())->path(), desktop_file());

  entry.disable();
  EXPECT_FALSE(fs::exists(desktop_file()));
  EXPECT_TRUE(fs::is_directory(desktop_file().parent_path()));
  EXPECT_FALSE(entry.is_enabled());
  entry.disable();

  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].logger, "trelvo_desktop.autostart");
  EXPECT_EQ(records[0].message, "Otomatik başlatma etkinleştirildi (Linux).");
  EXPECT_EQ(records[1].message, "Otomatik başlatma devre dışı bırakıldı (Linux).");
  EXPECT_EQ(records[2].message, "Otomatik başlatma devre dışı bırakıldı (Linux).");
}

TEST_F(AutostartTest, IgnoresXdgConfigHomeAndNamesAnyOtherSystemInItsLog) {
  auto entry = xdg({EXECUTABLE}, "FreeBSD");
  test::ScopedEnv config_home("XDG_CONFIG_HOME", (home() / "elsewhere").string());
  log::ScopedCapture capture;
  entry.enable();
  EXPECT_TRUE(fs::exists(desktop_file()));
  EXPECT_FALSE(fs::exists(home() / "elsewhere"));
  EXPECT_EQ(capture.count(Level::info, "Otomatik başlatma etkinleştirildi (FreeBSD)."), 1u);
}

TEST_F(AutostartTest, EnableReplacesAnEntryAndIsEnabledLooksAtExistenceOnly) {
  auto entry = xdg({EXECUTABLE});
  test::write_file(desktop_file(),
                   "[Desktop Entry]\nExec=/old/copy/trelvo-desktop\nX-GNOME-Autostart-enabled=false\n"
                   "and a great deal more than the new entry holds, so no old byte may remain\n");
  EXPECT_TRUE(entry.is_enabled());
  test::write_file(desktop_file(), "");
  EXPECT_TRUE(entry.is_enabled());

  entry = xdg({EXECUTABLE});
  log::ScopedCapture capture;
  entry.enable();
  EXPECT_EQ(test::read_file(desktop_file()), desktop_golden(EXECUTABLE));
  EXPECT_EQ(capture.count(Level::info, "Otomatik başlatma etkinleştirildi (Linux)."), 1u);
}

TEST_F(AutostartTest, ExecQuotesReservedCharactersAndDoublesPercent) {
  auto entry = xdg({EXECUTABLE});
  const std::pair<std::string, std::string> table[] = {
      {"/opt/trelvo/trelvo-desktop", "/opt/trelvo/trelvo-desktop"},
      {"/home/ad soyad/Trelvo  Masaüstü/trelvo-desktop",
       "\"/home/ad soyad/Trelvo  Masaüstü/trelvo-desktop\""},
      {"/opt/100%/trelvo-desktop", "/opt/100%%/trelvo-desktop"},
      {"/opt/a&b/trelvo-desktop", "\"/opt/a&b/trelvo-desktop\""},
      {"/opt/%u 50%/x", "\"/opt/%%u 50%%/x\""},
      {"/opt/ü/trelvo-desktop", "/opt/ü/trelvo-desktop"},
      // Inside quotes " ` $ \ take a backslash; the string escapes then double every backslash.
      {"/opt/say \"hi\"/x", R"("/opt/say \\"hi\\"/x")"},
      {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
      {"/opt/`id`/x", R"("/opt/\\`id\\`/x")"},
      {"/opt/back\\slash/x", R"("/opt/back\\\\slash/x")"},
      {"/opt/it's/x", "\"/opt/it's/x\""},
      {"/opt/a;b|c>d<e~f*g?h#i(j)k/x", "\"/opt/a;b|c>d<e~f*g?h#i(j)k/x\""},
      {"/opt/tab\there/x", R"("/opt/tab\there/x")"},
      {"/opt/new\nline/x", R"("/opt/new\nline/x")"},
      {"/opt/=[]{}@!,+/x", "/opt/=[]{}@!,+/x"},
  };
  for (const auto& [path, exec] : table) {
    SCOPED_TRACE(path);
    EXPECT_EQ(desktop_exec_argument(path), exec);
    entry = xdg({path});
    log::ScopedCapture capture;
    entry.enable();
    ASSERT_EQ(capture.count(Level::info, "etkinleştirildi"), 1u);
    EXPECT_EQ(test::read_file(desktop_file()), desktop_golden(exec));
    auto [status, output] = check_with("desktop-file-validate", desktop_file());
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("error"), std::string::npos) << output;
  }
  EXPECT_EQ(desktop_exec_argument(""), "\"\"");
  EXPECT_EQ(linux_desktop_entry({"/a b", "-x", "%"}), desktop_golden("\"/a b\" -x %%"));
}

TEST_F(AutostartTest, TextNoEntryCanHoldIsAFailureNotABrokenFile) {
  auto entry = xdg({EXECUTABLE});
  for (std::string path : {std::string("/opt/\xFF/x"), std::string("/opt/\x01/x")}) {
    entry = xdg({path});
    log::ScopedCapture capture;
    entry.enable();
    EXPECT_EQ(capture.count(Level::error, "Otomatik başlatma etkinleştirilemedi."), 1u);
    EXPECT_EQ(capture.count(Level::info, ""), 0u);
    EXPECT_FALSE(fs::exists(desktop_file()));
  }
}

TEST_F(AutostartTest, LinuxFailuresAreLoggedAndNeverThrown) {
  auto entry = xdg({EXECUTABLE});
  // Root writes anywhere, so a file where the directory belongs makes writing fail.
  test::write_file(home() / ".config", "not a directory");
  {
    log::ScopedCapture capture;
    entry.enable();
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::error);
    EXPECT_EQ(records[0].message, "Otomatik başlatma etkinleştirilemedi.");
    EXPECT_NE(records[0].details.find("filesystem_error"), std::string::npos) << records[0].details;
    EXPECT_FALSE(entry.is_enabled());
    EXPECT_EQ(capture.records().size(), 1u);
  }
  fs::remove(home() / ".config");
  fs::create_directories(desktop_file());  // a directory in the entry's place
  {
    log::ScopedCapture capture;
    EXPECT_TRUE(entry.is_enabled());
    entry.enable();
    entry.disable();
    EXPECT_TRUE(fs::is_directory(desktop_file()));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Otomatik başlatma etkinleştirilemedi.");
    EXPECT_EQ(records[1].level, Level::error);
    EXPECT_EQ(records[1].message, "Otomatik başlatma devre dışı bırakılamadı.");
    EXPECT_FALSE(records[1].details.empty());
  }
}

TEST_F(AutostartTest, MacosEnableWritesTheLaunchAgentAndDisableRemovesIt) {
  auto entry = launch_agent({"/Users/ad soyad/A&B <test>/trelvo-desktop 100%"});
  ASSERT_FALSE(fs::exists(home() / "Library"));
  log::ScopedCapture capture;

  EXPECT_FALSE(entry.is_enabled());
  entry.enable();
  EXPECT_EQ(macos_plist_path(), plist_file());
  EXPECT_EQ(test::read_file(plist_file()),
            plist_golden("        <string>/Users/ad soyad/A&amp;B &lt;test&gt;/trelvo-desktop "
                         "100%</string>"));
  EXPECT_TRUE(entry.is_enabled());
  auto [status, output] = check_with("xmllint --noout", plist_file());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
  EXPECT_FALSE(fs::exists(home() / ".config"));

  entry.disable();
  EXPECT_FALSE(fs::exists(plist_file()));
  EXPECT_TRUE(fs::is_directory(plist_file().parent_path()));
  EXPECT_FALSE(entry.is_enabled());

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Otomatik başlatma etkinleştirildi (Darwin).");
  EXPECT_EQ(records[1].message, "Otomatik başlatma devre dışı bırakıldı (Darwin).");
}

TEST_F(AutostartTest, MacosPlistHoldsOneLinePerArgumentAndItsFailuresAreLogged) {
  auto entry = launch_agent({EXECUTABLE});
  EXPECT_EQ(macos_plist({"/a", "b&c"}),
            plist_golden("        <string>/a</string>\n        <string>b&amp;c</string>"));
  EXPECT_EQ(xml_escape("\"q\" 'a' ü\t"), "\"q\" 'a' ü\t");
  // Valid UTF-8, but no characters of XML 1.0.
  for (std::string text : {"a\xEF\xBF\xBE", "\xEF\xBF\xBF/"})
    EXPECT_THROW(xml_escape(text), std::invalid_argument);
  EXPECT_EQ(xml_escape("\xEF\xBF\xBD"), "\xEF\xBF\xBD");

  test::write_file(plist_file(), "<plist/>");
  EXPECT_TRUE(entry.is_enabled());
  fs::remove_all(home() / "Library");
  test::write_file(home() / "Library", "not a directory");
  entry = launch_agent({EXECUTABLE});
  log::ScopedCapture capture;
  entry.enable();
  EXPECT_FALSE(entry.is_enabled());
  entry.disable();
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].message, "Otomatik başlatma etkinleştirilemedi.");
  // Nothing there to remove is no failure.
  EXPECT_EQ(records[1].level, Level::info);
  EXPECT_EQ(records[1].message, "Otomatik başlatma devre dışı bırakıldı (Darwin).");
}

TEST(AutostartWindows, RunCommandQuotesEachArgumentWhole) {
  EXPECT_EQ(windows_run_command({"C:\\Program Files\\Trelvo  Masaüstü\\trelvo-desktop.exe"}),
            "\"C:\\Program Files\\Trelvo  Masaüstü\\trelvo-desktop.exe\"");
  EXPECT_EQ(windows_run_command({"C:\\a.exe", "b"}), "\"C:\\a.exe\" \"b\"");
}

// The run key where there is no registry: every call fails as the registry's would.
class UnavailableRunKey : public Backend {
 public:
  bool exists() override { unavailable(); }
  void write(const std::vector<std::string>&) override { unavailable(); }
  void remove() override { unavailable(); }

 private:
  [[noreturn]] static void unavailable() {
    throw std::runtime_error("Windows kayıt defteri bu sistemde kullanılamıyor");
  }
};

TEST_F(AutostartTest, WindowsBranchWithoutARegistryLogsItsFailures) {
  Autostart entry(std::make_unique<UnavailableRunKey>(), "Windows", {EXECUTABLE});
  log::ScopedCapture capture;
  EXPECT_FALSE(entry.is_enabled());
  entry.enable();
  entry.disable();
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Autostart durumu kontrol edilirken hata oluştu.");
  EXPECT_EQ(records[1].message, "Otomatik başlatma etkinleştirilemedi.");
  EXPECT_EQ(records[2].message, "Otomatik başlatma devre dışı bırakılamadı.");
  for (const auto& r : records) EXPECT_EQ(r.level, Level::error);
}

TEST_F(AutostartTest, TheLaunchCommandIsTheEntryBesideTheRunningExecutable) {
  auto command = launch_command();
  ASSERT_EQ(command.size(), 1u);
  EXPECT_EQ(fs::path(command[0]),
            fs::weakly_canonical(platform::executable_path()).parent_path() / "trelvo-desktop");
  EXPECT_TRUE(fs::path(command[0]).is_absolute());
  enable();
  EXPECT_EQ(test::read_file(desktop_file()), desktop_golden(desktop_exec_argument(command[0])));
}

}  // namespace
}  // namespace trelvo::autostart
