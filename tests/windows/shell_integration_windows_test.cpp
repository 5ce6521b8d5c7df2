// The application identity, the per-user "Trelvo" scheme with its quoted open command, and the
// activation argument of a real Windows command line. Wine keeps per-user classes out of
// HKEY_CLASSES_ROOT, so the tests read HKEY_CURRENT_USER\Software\Classes itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fake_winrt.hpp"
#include "support.hpp"
#include "core/log.hpp"
#include "core/notifier.hpp"
#include "core/shell_integration.hpp"
#include "support/log_capture.hpp"

namespace {

using trelvo::log::Level;
using trelvo::log::ScopedCapture;
using namespace trelvo::wintest;
namespace fs = std::filesystem;

const std::wstring SCHEME_KEY = L"Software\\Classes\\Trelvo";
const std::wstring COMMAND_KEY = SCHEME_KEY + L"\\shell\\open\\command";

// Registration needs the toast component, which Wine lacks: the stand-in runtime gives it.
class SchemeTest : public ::testing::Test {
 protected:
  void SetUp() override { delete_tree(SCHEME_KEY); }
  void TearDown() override { delete_tree(SCHEME_KEY); }
  FakeWinRt runtime_;
};

TEST_F(SchemeTest, RegistersTheSchemeWithTheQuotedOpenCommand) {
  ScopedCapture capture;
  runtime_.shell().ensure_aumid();
  runtime_.shell().register_protocol();

  auto exe = (program_dir() / L"shell_integration_windows_test.exe").wstring();
  EXPECT_EQ(read_string(COMMAND_KEY, nullptr), L"\"" + exe + L"\" \"%1\"");
  EXPECT_EQ(read_string(SCHEME_KEY, L"URL Protocol"), L"");
  EXPECT_EQ(read_string(SCHEME_KEY, nullptr), L"URL:Trelvo");
  EXPECT_EQ(capture.count(Level::info, "Windows AppUserModelID ayarlandı: Trelvo"), 1u);
  EXPECT_EQ(capture.count(Level::info, "Windows bildirim protokolü kaydedildi: Trelvo"), 1u);
  EXPECT_EQ(capture.count(Level::warning, ""), 0u);
  EXPECT_EQ(capture.count(Level::error, ""), 0u);
}

TEST_F(SchemeTest, ReplacesAnEarlierRegistration) {
  create_key(SCHEME_KEY + L"\\shell\\edit\\command");
  // An earlier version's command, with %1 bare.
  auto exe = (program_dir() / L"shell_integration_windows_test.exe").wstring();
  std::wstring old = L"\"" + exe + L"\" %1";
  RegSetKeyValueW(HKEY_CURRENT_USER, COMMAND_KEY.c_str(), nullptr, REG_SZ, old.c_str(),
                  static_cast<DWORD>((old.size() + 1) * sizeof(wchar_t)));
  runtime_.shell().register_protocol();
  EXPECT_FALSE(key_exists(SCHEME_KEY + L"\\shell\\edit"));
  EXPECT_EQ(read_string(COMMAND_KEY, nullptr), L"\"" + exe + L"\" \"%1\"");
}

TEST_F(SchemeTest, ExecutableInAFolderWithSpacesStartsFromItsOpenCommand) {
  // A copy of the helper in a folder with two spaces in a row and Turkish letters registers
  // itself; then its open command, run as Windows would run it, hands it the URI whole.
  TempDir root(L"trelvo shell");
  fs::path folder = root.path() / L"Kullan\u0131c\u0131  Klas\u00f6r\u00fc" / L"Trelvo Masa\u00fcst\u00fc";
  fs::create_directories(folder);
  fs::path helper = folder / L"trelvo-desktop.exe";
  fs::copy_file(helper_path(), helper);

  ScopedEnv mode(L"TRELVO_HELPER_MODE", L"register");
  ScopedEnv runtime(L"TRELVO_HELPER_TOAST_RUNTIME", FakeWinRt::path().wstring());
  EXPECT_EQ(run_helper(L"", helper), helper.string() + "\n");
  auto command = read_string(COMMAND_KEY, nullptr);
  ASSERT_EQ(command, L"\"" + helper.wstring() + L"\" \"%1\"");

  std::wstring uri = L"Trelvo:%2Ftasks%2F7%3Ftab%3Dyorum";
  std::wstring line = *command;
  line.replace(line.find(L"%1"), 2, uri);
  ScopedEnv args(L"TRELVO_HELPER_MODE", L"args");
  Process process(line);
  EXPECT_EQ(process.read_line(), "activation=1 url=/tasks/7?tab=yorum");
}

// The registry shell, with the command key taken away after each registration, before the repair.
class CommandKeyTakenAway : public trelvo::notifier::ShellBackend {
 public:
  std::string register_protocol(std::string_view app_id, const fs::path& executable) override {
    std::string scheme_key = registry_->register_protocol(app_id, executable);
    EXPECT_EQ(scheme_key, "Software\\Classes\\Trelvo");
    delete_tree(COMMAND_KEY);
    return scheme_key;
  }
  void set_default_value(std::string_view key_path, std::string_view value) override {
    registry_->set_default_value(key_path, value);
  }
  void set_app_user_model_id(std::string_view app_id) override {
    registry_->set_app_user_model_id(app_id);
  }
  bool toast_available() override { return registry_->toast_available(); }

 private:
  std::unique_ptr<trelvo::notifier::ShellBackend> registry_ =
      trelvo::notifier::make_registry_shell("Software\\Classes", FakeWinRt::toasts());
};

TEST_F(SchemeTest, MissingCommandKeyAfterRegistrationWarnsAndStillReportsTheRegistration) {
  trelvo::notifier::ShellIntegration shell(std::make_unique<CommandKeyTakenAway>());
  ScopedCapture capture;
  shell.register_protocol();

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::warning);
  EXPECT_EQ(records[0].message,
            "Kayıt defteri komutu tırnaklanamadı (varsayılan tırnaksız hal kullanılacak) - yol "
            "boşluk içermiyorsa bu bir sorun yaratmaz.");
  EXPECT_NE(records[0].details.find("Kayıt defteri anahtarı açılamadı"), std::string::npos)
      << records[0].details;
  EXPECT_EQ(records[1].level, Level::info);
  EXPECT_EQ(records[1].message, "Windows bildirim protokolü kaydedildi: Trelvo");
  EXPECT_FALSE(key_exists(COMMAND_KEY));  // the repair creates nothing
}

TEST_F(SchemeTest, RegistrationRootCanBeMoved) {
  const std::wstring root = L"Software\\TrelvoTests\\Classes";
  delete_tree(L"Software\\TrelvoTests");
  runtime_.shell("Software\\TrelvoTests\\Classes").register_protocol();
  EXPECT_TRUE(read_string(root + L"\\Trelvo\\shell\\open\\command", nullptr).has_value());
  EXPECT_FALSE(key_exists(SCHEME_KEY));
  delete_tree(L"Software\\TrelvoTests");
}

// The activation argument as Windows hands it over: the helper reads its own wide command line.
struct ActivationCase {
  std::wstring arguments;
  std::string expected;
};

class ActivationArgument : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(ActivationArgument, IsRecognisedFromTheRealCommandLine) {
  ScopedEnv mode(L"TRELVO_HELPER_MODE", L"args");
  EXPECT_EQ(run_helper(GetParam().arguments), GetParam().expected + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActivationArgument,
    ::testing::Values(
        ActivationCase{L"", "activation=0 url=-none-"},
        ActivationCase{L"Trelvo:", "activation=1 url=-none-"},
        ActivationCase{L"Trelvo:%2Ftasks%2F7%3Ftab%3Dyorum", "activation=1 url=/tasks/7?tab=yorum"},
        ActivationCase{L"Trelvo:%e2%82%ac", "activation=1 url=\u20ac"},
        ActivationCase{L"Trelvo:%zz", "activation=1 url=%zz"},
        ActivationCase{L"Trelvo:%C3%28", "activation=1 url=\ufffd("},
        // The scheme in any letter case, as browsers and shells pass it on.
        ActivationCase{L"trelvo:%2Ftasks", "activation=1 url=/tasks"},
        ActivationCase{L"Trelvox:%2Ftasks", "activation=0 url=-none-"},
        // Only the first argument counts; a quoted one arrives without its quotes.
        ActivationCase{L"\"Trelvo:%2Fa\" Trelvo:%2Fb", "activation=1 url=/a"},
        ActivationCase{L"--x Trelvo:%2Fb", "activation=0 url=-none-"},
        // Characters outside the ANSI code page reach the program through the wide command line.
        ActivationCase{L"Trelvo:%2F\u011f\u00fc\u015f", "activation=1 url=/\u011f\u00fc\u015f"}));

}  // namespace
