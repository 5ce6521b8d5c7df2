// The Windows program end to end under Wine with an X display, against the Linux fake service:
// sign-in through the dialog, the session with its polls, toasts and tray, a second start, the
// run key and the quit, with no WebView2 runtime in the prefix (the session runs without a
// window); and with the stand-in runtime installed, the window's pages, which the stand-in
// writes down in a file of the test.
#include <windows.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <shlobj.h>
#include <string>
#include <vector>

#include "gui_support.hpp"
#include "support.hpp"
#include "core/activation_uri.hpp"
#include "core/api_client.hpp"
#include "platform/windows/windows_text.hpp"
#include "ui/win32/login_dialog.hpp"
#include "ui/win32/no_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using trelvo::windows::narrow;
using trelvo::windows::widen;
using trelvo::wintest::open_popup;
using trelvo::wintest::tray_icons;
using trelvo::wintest::wait_until;

const std::wstring RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::wstring HTTP_COMMAND_KEY = L"Software\\Classes\\http\\shell\\open\\command";
constexpr wchar_t CREDENTIAL[] = L"api_token@TrelvoDesktop";

fs::path app_dir() {
  wchar_t* raw = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw), S_OK);
  fs::path path(raw);
  CoTaskMemFree(raw);
  return path / L"Trelvo" / L"TrelvoDesktop";
}

std::string log_text() {
  std::error_code ignored;
  fs::path log = app_dir() / L"Logs" / L"trelvo-desktop.log";
  return fs::exists(log, ignored) ? trelvo::wintest::read_file(log) : std::string();
}
bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

// The program's credentials (a bound one carries its origin after a colon): target names and
// whether each holds a token.
std::vector<std::pair<std::wstring, bool>> credentials() {
  DWORD count = 0;
  CREDENTIALW** list = nullptr;
  if (!CredEnumerateW((std::wstring(CREDENTIAL) + L"*").c_str(), 0, &count, &list)) return {};
  std::vector<std::pair<std::wstring, bool>> found;
  for (DWORD i = 0; i < count; ++i)
    found.emplace_back(list[i]->TargetName, list[i]->CredentialBlobSize > 0);
  CredFree(list);
  return found;
}

bool credential_stored() {
  for (const auto& [target, filled] : credentials())
    if (filled) return true;
  return false;
}

bool run_value_exists() {
  return trelvo::wintest::read_string(RUN_KEY, L"TrelvoDesktop").has_value();
}

// The fixture's fake service: its address and its control interface.
class Control {
 public:
  Control() {
    if (auto ports = trelvo::wintest::fake_service_ports("http.ports")) {
      port_ = ports->service;
      control_.emplace(ports->control);
    }
  }
  bool available() const { return control_.has_value(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  json call(const std::string& method, const std::string& path, const json& body = json::object()) {
    return control_->call(method, path, body);
  }

 private:
  int port_ = 0;
  std::optional<trelvo::wintest::FakeServiceControl> control_;
};

// The program, its standard output and error on one pipe of ours.
class Program {
 public:
  explicit Program(const std::wstring& arguments = {}) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&output_, &write_end, &inherit, 1 << 16)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    std::wstring line = L"\"" + fs::path(TRELVO_PROGRAM).wstring() + L"\"";
    if (!arguments.empty()) line += L" " + arguments;
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &info_);
    CloseHandle(write_end);
    if (!started) throw std::runtime_error("CreateProcessW: " + std::to_string(GetLastError()));
  }
  ~Program() {
    if (!wait(0ms)) {
      TerminateProcess(info_.hProcess, 1);
      WaitForSingleObject(info_.hProcess, 10000);
    }
    CloseHandle(output_);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::optional<DWORD> wait(std::chrono::milliseconds limit) const {
    if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }
  // What it wrote; nothing is read while it runs, as the pipe stays open until its end.
  std::string output() const {
    std::string all;
    if (!wait(0ms)) return "(çalışıyor)";
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(output_, buffer, sizeof buffer, &read, nullptr) && read > 0)
      all.append(buffer, read);
    return all;
  }

 private:
  PROCESS_INFORMATION info_{};
  HANDLE output_ = nullptr;
};

// Right-clicks the icon; the menu it opens.
HWND open_menu() {
  auto icons = tray_icons();
  if (icons.size() != 1) return nullptr;
  trelvo::wintest::click_tray_icon(icons.front(), true);
  return wait_until([] { return open_popup() != nullptr; }, 20s) ? open_popup() : nullptr;
}

// Wine keeps a menu in the process that made it, so another process can neither read it nor
// ask for an item's place: an entry is chosen with the keyboard, counted from the menu's end.
// The pointer goes off the menu first, so that no item is selected (Up then selects the last
// one; separators are skipped); all of it through the one input queue, in order. Without a
// window manager the keys now and then reach no menu (the focus is elsewhere): the menu is then
// closed and the choice made again, until its outcome shows.
bool choose_from_end(int count, const std::function<bool()>& outcome) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    HWND popup = open_menu();
    if (!popup) continue;
    RECT menu{};
    GetWindowRect(popup, &menu);
    INPUT away{};
    away.type = INPUT_MOUSE;
    away.mi.dx = MulDiv(menu.right + 200, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
    away.mi.dy = MulDiv(menu.bottom + 200, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
    away.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &away, sizeof(INPUT));
    for (int i = 0; i < count; ++i) trelvo::wintest::press({VK_UP});
    trelvo::wintest::press({VK_RETURN});
    if (!wait_until([] { return open_popup() == nullptr; }, 20s)) {
      if (HWND left = open_popup()) PostMessageW(left, WM_KEYDOWN, VK_ESCAPE, 0);
      wait_until([] { return open_popup() == nullptr; });
      continue;
    }
    if (wait_until(outcome, 30s)) return true;
  }
  return false;
}

// The fake service's account, typed into the program's sign-in dialog, until the credential
// is stored.
void sign_in_through_dialog() {
  HWND dialog = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        dialog = FindWindowW(L"#32770", widen(trelvo::ui::win32::LOGIN_WINDOW_TITLE).c_str());
        return dialog && IsWindowVisible(dialog);
      },
      60s));
  for (auto [id, text] : {std::pair{trelvo::ui::win32::LOGIN_EMAIL, "demo@trelvo.example"},
                          std::pair{trelvo::ui::win32::LOGIN_PASSWORD, "trelvo123"}})
    SendMessageW(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(widen(text).c_str()));
  SendMessageW(GetDlgItem(dialog, trelvo::ui::win32::LOGIN_SIGN_IN), BM_CLICK, 0, 0);

  ASSERT_TRUE(wait_until(credential_stored, 30s));
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::error_code ignored;
  if (!fs::exists(file, ignored)) return lines;
  auto text = trelvo::wintest::read_file(file);
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

constexpr int AUTOSTART_FROM_END = 3;  // "Bilgisayar Açılışında Başlat"

class ProgramWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!control_.available()) GTEST_SKIP() << "TRELVO_FAKE_SERVICE_DIR not set";
    control_.call("POST", "/control/reset");
    // No runtime unless a case installs one, whatever an interrupted run left in the prefix.
    trelvo::wintest::InstalledRuntime::remove();
    clean();
    fs::create_directories(app_dir());
    std::ofstream(app_dir() / L"config.json", std::ios::binary)
        << json{{"base_url", control_.base_url()},
                {"poll_interval_seconds", 15},
                {"autostart_enabled", true}}
               .dump();
    record_browser();
  }
  // The default browser of the test: the helper, writing down each address it is given. Wine's
  // HKEY_CLASSES_ROOT shows the machine's classes, not the user's.
  void record_browser() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, HTTP_COMMAND_KEY.c_str(), 0, nullptr, 0,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    wchar_t old[1024] = {};
    DWORD size = sizeof old;
    if (RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(old), &size) ==
        ERROR_SUCCESS)
      previous_browser_ = old;
    set_default(key, L"\"" + trelvo::wintest::helper_path().wstring() + L"\" \"%1\"");
    RegCloseKey(key);
  }
  void restore_browser() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, HTTP_COMMAND_KEY.c_str(), 0, KEY_WRITE, &key) !=
        ERROR_SUCCESS)
      return;
    if (previous_browser_)
      set_default(key, *previous_browser_);
    else
      RegDeleteValueW(key, nullptr);
    RegCloseKey(key);
  }
  static void set_default(HKEY key, const std::wstring& value) {
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  std::string opened() const {
    std::error_code ignored;
    return fs::exists(record_.path() / L"opened.txt", ignored)
               ? trelvo::wintest::read_file(record_.path() / L"opened.txt")
               : std::string();
  }

  void TearDown() override {
    restore_browser();
    if (HasFailure()) std::fputs(log_text().c_str(), stderr);
    clean();
  }
  static void clean() {
    std::error_code ignored;
    fs::remove_all(app_dir(), ignored);
    for (const auto& [target, filled] : credentials()) CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY.c_str(), 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
      RegDeleteValueW(run, L"TrelvoDesktop");
      RegCloseKey(run);
    }
  }

  Control control_;
  std::optional<std::wstring> previous_browser_;
  trelvo::wintest::TempDir record_{L"trelvo-browser"};
  trelvo::wintest::ScopedEnv record_mode_{L"TRELVO_HELPER_MODE", L"record"};
  trelvo::wintest::ScopedEnv record_env_{L"TRELVO_HELPER_RECORD",
                                         (record_.path() / L"opened.txt").wstring()};
};

TEST_F(ProgramWindowsTest, SignsInPollsHandsOverFollowsTheRunKeyAndQuits) {
  control_.call("POST", "/control/notifications",
                json{{"type", "task"}, {"title", "Yeni görev"}, {"body", "Rapor hazır"},
                     {"url", "/tasks/9"}});
  std::string target = control_.base_url() + "/tasks/7";
  Program program(widen(trelvo::notifier::encode_activation_uri(target)));

  // The first start, by a toast's click: the activation is read from the wide command line.
  ASSERT_TRUE(wait_until([] { return logged("Trelvo Masaüstü Bildirim Uygulaması başlatılıyor."); }, 60s));
  EXPECT_TRUE(logged("hedef url: " + target + ")"));
  EXPECT_TRUE(logged("Windows AppUserModelID ayarlandı: Trelvo"));

  ASSERT_NO_FATAL_FAILURE(sign_in_through_dialog());
  EXPECT_TRUE(wait_until([] { return logged("Giriş başarılı: demo@trelvo.example"); }));
  EXPECT_TRUE(wait_until([] { return logged("WebView2 çalışma ortamı bulunamadı"); }, 30s));
  HWND box = nullptr;
  EXPECT_TRUE(wait_until([&] { return (box = FindWindowW(nullptr, trelvo::ui::win32::NO_RUNTIME_TITLE)); }));
  // Closed as its OK button closes it, until it is gone: where it stands, it may cover the tray.
  EXPECT_TRUE(wait_until(
      [] {
        HWND shown = FindWindowW(nullptr, trelvo::ui::win32::NO_RUNTIME_TITLE);
        if (shown) PostMessageW(shown, WM_COMMAND, IDOK, 0);
        return shown == nullptr;
      },
      60s));
  // Without a window, the first start's target opens in the browser at once, after a one-time
  // link that signs the browser in.
  const std::string link_prefix = control_.base_url() + "/sso/";
  auto links = [&] {
    std::vector<std::string> found;
    for (const auto& line : lines_of(record_.path() / L"opened.txt"))
      if (line.rfind(link_prefix, 0) == 0) found.push_back(line);
    return found;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        auto all = lines_of(record_.path() / L"opened.txt");
        return links().size() == 1 && std::find(all.begin(), all.end(), target) != all.end();
      },
      30s))
      << opened();
  // Each notification goes to the toast back-end, which Wine lacks: the tray's balloon shows it.
  EXPECT_TRUE(wait_until(
      [] { return logged("kurulu değil, bildirimler tepsi ikonunun balonunda gösteriliyor."); }, 60s));
  EXPECT_FALSE(logged("kurulu değil, Windows bildirimi gösterilemiyor."));

  // A second start hands over and ends with 0.
  {
    Program second;
    EXPECT_EQ(second.wait(60s), 0u);
    EXPECT_EQ(second.output(), "");
  }
  EXPECT_TRUE(logged("Zaten çalışan bir Trelvo kopyası tespit edildi"));
  // Where the system cannot tell the sender (older Wine), the primary refuses the request as
  // from an unknown one; else it takes it, and without a runtime a show opens the page in the
  // default browser: the one-time link that the session sent its window to.
  bool taken = false;
  EXPECT_TRUE(wait_until([&] {
    taken = logged("Başka bir kopyadan 'beni göster' sinyali alındı (url=yok).");
    return taken || logged("istek reddedildi.");
  }, 20s));
  if (taken) {
    // Each show signs the browser in with a link of its own: an earlier one may be spent.
    EXPECT_TRUE(wait_until([&] { return links().size() == 2; }, 20s)) << opened();
    auto both = links();
    if (both.size() == 2) {
      EXPECT_NE(both[0], both[1]);
    }
  }
  // The links are secrets: the log names the service's origin only.
  EXPECT_TRUE(logged("varsayılan tarayıcıda açılıyor: " + control_.base_url()));
  EXPECT_FALSE(logged(link_prefix));

  // The start-at-login entry: made before the session, and then as the check item says.
  ASSERT_TRUE(wait_until([] { return tray_icons().size() == 1; }, 30s));
  EXPECT_TRUE(run_value_exists());
  for (bool expected_after : {false, true})
    EXPECT_TRUE(choose_from_end(AUTOSTART_FROM_END,
                                [&] { return run_value_exists() == expected_after; }));

  // The quit that the tray's "Uygulamayı Kapat" runs, asked for through the instance channel:
  // the keys that choose the menu's last entry reach Wine's menu too seldom to rely on. The
  // tray stops its icon on the quit, before the session ends.
  if (!taken) GTEST_SKIP() << "the primary refuses requests here";
  {
    Program quit(L"--quit");
    EXPECT_EQ(quit.wait(60s), 0u);
  }
  EXPECT_TRUE(wait_until([] { return tray_icons().empty(); }, 30s));
  EXPECT_EQ(program.wait(60s), 0u);
  EXPECT_TRUE(logged("Trelvo Masaüstü Bildirim Uygulaması kapatıldı."));
  // A GUI program has nowhere to show its output: it writes none.
  EXPECT_EQ(program.output(), "");
}

// The stand-in runtime installed: the window goes to the one-time link of this sign-in, and
// the page of the first start's activation URI follows once that page has loaded.
TEST_F(ProgramWindowsTest, WindowGoesToTheOneTimeLinkThenToTheActivationTarget) {
  trelvo::wintest::InstalledRuntime runtime(L"120.0.2210.91");
  trelvo::wintest::TempDir record_dir(L"trelvo-navigations");
  fs::path record = record_dir.path() / L"navigations.txt";
  trelvo::wintest::ScopedEnv record_env(L"TRELVO_FAKE_WEBVIEW2_RECORD", record.wstring());
  // The stand-in finishes each load with the next message of the window's loop, sooner than any
  // real page: what follows the one-time link must be armed before its load can end.
  std::string target = control_.base_url() + "/tasks/7";
  Program program(widen(trelvo::notifier::encode_activation_uri(target)));

  ASSERT_NO_FATAL_FAILURE(sign_in_through_dialog());
  bool reached = wait_until(
      [&] {
        auto seen = lines_of(record);
        return std::find(seen.begin(), seen.end(), target) != seen.end();
      },
      60s);
  auto seen = lines_of(record);
  std::string all;
  for (const auto& line : seen) all += line + "\n";
  ASSERT_TRUE(reached) << "gezinmeler:\n" << all;
  auto is_link = [&](const std::string& line) {
    return line.rfind(control_.base_url() + "/sso/", 0) == 0;
  };
  // The loading page as content first, then the link the service gave, then the target; a link
  // that came before the window's first load goes first in the loading page's place.
  ASSERT_GE(seen.size(), 2u) << "gezinmeler:\n" << all;
  EXPECT_TRUE(seen.front() == "<NavigateToString>" || is_link(seen.front())) << all;
  EXPECT_LE(std::count(seen.begin(), seen.end(), "<NavigateToString>"), 1) << all;
  auto link = std::find_if(seen.begin(), seen.end(), is_link);
  auto page = std::find(seen.begin(), seen.end(), target);
  ASSERT_NE(link, seen.end());
  EXPECT_LT(link, page);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), is_link), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), target), 1);
  EXPECT_GE(control_.call("GET", "/control/requests/wait?path=/api/desktop/sso-link&timeout=1")["count"]
                .get<int>(),
            1);
  // The window, not the browser: no runtime was missed, no page went to the default browser.
  EXPECT_FALSE(logged("WebView2 çalışma ortamı bulunamadı"));
  EXPECT_EQ(FindWindowW(nullptr, trelvo::ui::win32::NO_RUNTIME_TITLE), nullptr);
  EXPECT_EQ(opened(), "");
  if (HasFailure()) std::fprintf(stderr, "gezinmeler:\n%s", all.c_str());
}

}  // namespace
