// The web window on Windows under Wine: against the stand-in runtime (fake_webview2_runtime.cpp),
// installed in the prefix as the Evergreen runtime is and found by the program's own loader,
// and without any runtime, where a show opens the default browser (the helper in "record"
// mode, registered as the prefix's http handler).
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/webview.hpp"
#include "gui_support.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"
#include "ui/win32/no_runtime.hpp"
#include "ui/win32/wv2_loader.hpp"

namespace {

using trelvo::log::Level;
using trelvo::log::ScopedCapture;
using trelvo::wintest::InstalledRuntime;
using trelvo::wintest::create_key;
using trelvo::wintest::delete_tree;
using trelvo::wintest::wait_until;
using namespace std::chrono_literals;

constexpr wchar_t HTTP_COMMAND_KEY[] = L"Software\\Classes\\http\\shell\\open\\command";
constexpr int CANCELLED = trelvo::wv2::WEB_ERROR_STATUS_OPERATION_CANCELED;

// The stand-in as loaded by the program, and what it recorded.
class Fake {
 public:
  explicit Fake(const std::filesystem::path& library) : module_(LoadLibraryW(library.c_str())) {
    if (!module_) throw std::runtime_error("the stand-in runtime did not load");
  }
  ~Fake() { FreeLibrary(module_); }

  struct Counts {
    LONG environments, controllers, closed, delivered, focused;
  };
  Counts counts() const {
    Counts c{};
    function<void(WINAPI*)(LONG*, LONG*, LONG*, LONG*, LONG*)>("TrelvoFakeWv2Counts")(
        &c.environments, &c.controllers, &c.closed, &c.delivered, &c.focused);
    return c;
  }
  std::wstring folder() const {
    wchar_t buffer[MAX_PATH * 2] = {};
    function<void(WINAPI*)(wchar_t*, DWORD)>("TrelvoFakeWv2Folder")(buffer, MAX_PATH * 2);
    return buffer;
  }
  struct Navigation {
    bool html;
    std::wstring text;
  };
  std::vector<Navigation> navigations() const {
    std::vector<Navigation> all;
    auto count = function<UINT32(WINAPI*)()>("TrelvoFakeWv2NavigationCount")();
    auto at = function<BOOL(WINAPI*)(UINT32, BOOL*, wchar_t*, DWORD)>("TrelvoFakeWv2Navigation");
    for (UINT32 i = 0; i < count; ++i) {
      std::wstring text(16384, L'\0');
      BOOL html = FALSE;
      if (!at(i, &html, text.data(), static_cast<DWORD>(text.size()))) continue;
      text.resize(wcslen(text.c_str()));
      all.push_back({html != FALSE, text});
    }
    return all;
  }
  void next_completion(int status) const {
    function<void(WINAPI*)(int)>("TrelvoFakeWv2NextCompletion")(status);
  }
  void fire(int event, const wchar_t* text = L"") const {
    function<void(WINAPI*)(int, const wchar_t*)>("TrelvoFakeWv2Fire")(event, text);
  }
  struct Answers {
    int permission_state;
    BOOL handled, visible;
    RECT bounds;
  };
  struct Download {
    std::wstring path;
    BOOL handled, cancelled;
  };
  Download download() const {
    Download d{std::wstring(MAX_PATH * 2, L'\0'), FALSE, FALSE};
    function<void(WINAPI*)(wchar_t*, DWORD, BOOL*, BOOL*)>("TrelvoFakeWv2Download")(
        d.path.data(), MAX_PATH * 2, &d.handled, &d.cancelled);
    d.path.resize(wcslen(d.path.c_str()));
    return d;
  }
  std::pair<LONG, LONG> sleeps() const {
    std::pair<LONG, LONG> counts{};
    function<void(WINAPI*)(LONG*, LONG*)>("TrelvoFakeWv2Sleeps")(&counts.first, &counts.second);
    return counts;
  }
  void store_cookie(const wchar_t* name, const wchar_t* domain, const wchar_t* path) const {
    function<void(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*)>(
        "TrelvoFakeWv2StoreCookie")(name, domain, path);
  }
  std::wstring deleted_cookies() const {
    std::wstring text(4096, L'\0');
    function<void(WINAPI*)(wchar_t*, DWORD)>("TrelvoFakeWv2DeletedCookies")(
        text.data(), static_cast<DWORD>(text.size()));
    text.resize(wcslen(text.c_str()));
    return text;
  }
  Answers answers() const {
    Answers a{};
    function<void(WINAPI*)(int*, BOOL*, BOOL*, RECT*)>("TrelvoFakeWv2Answers")(
        &a.permission_state, &a.handled, &a.visible, &a.bounds);
    return a;
  }

 private:
  template <typename Function>
  Function function(const char* name) const {
    return trelvo::wintest::exported<Function>(module_, name);
  }
  HMODULE module_;
};

// The helper as the prefix's http handler, recording each URL it is started with.
class RecordingBrowser {
 public:
  RecordingBrowser()
      : mode_(L"TRELVO_HELPER_MODE", L"record"),
        file_env_(L"TRELVO_HELPER_RECORD", (dir_.path() / L"opened.txt").wstring()) {
    HKEY key = nullptr;
    // Wine's HKEY_CLASSES_ROOT shows the machine's classes, not the user's.
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, HTTP_COMMAND_KEY, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                    nullptr, &key, nullptr);
    wchar_t old[1024] = {};
    DWORD size = sizeof old;
    if (RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(old), &size) ==
        ERROR_SUCCESS)
      previous_ = old;
    auto command = L"\"" + trelvo::wintest::helper_path().wstring() + L"\" \"%1\"";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  ~RecordingBrowser() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, HTTP_COMMAND_KEY, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
      return;
    if (previous_)
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(previous_->c_str()),
                     static_cast<DWORD>((previous_->size() + 1) * sizeof(wchar_t)));
    else
      RegDeleteValueW(key, nullptr);
    RegCloseKey(key);
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::error_code ignored;
    if (!std::filesystem::exists(dir_.path() / L"opened.txt", ignored)) return lines;
    auto text = trelvo::wintest::read_file(dir_.path() / L"opened.txt");
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }
  bool wait_for(std::size_t count) const {
    return wait_until([&] { return opened().size() >= count; }, 20s);
  }

 private:
  trelvo::wintest::TempDir dir_{L"trelvo-browser"};
  trelvo::wintest::ScopedEnv mode_;
  trelvo::wintest::ScopedEnv file_env_;
  std::optional<std::wstring> previous_;
};

trelvo::webview::WindowOptions options() {
  trelvo::webview::WindowOptions window;
  window.title = "Trelvo";
  window.html = "<html><body>Trelvo yükleniyor…</body></html>";
  return window;
}

// Counts the loaded events, waited for from the test's thread.
struct Loads {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool wait_for(int wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return count >= wanted; });
  }
  int now() {
    std::lock_guard lock(mutex);
    return count;
  }
};

std::filesystem::path downloads_folder() {
  PWSTR folder = nullptr;
  SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder);
  std::filesystem::path path(folder ? folder : L"");
  CoTaskMemFree(folder);
  return path;
}

HWND web_window() { return FindWindowW(L"TrelvoWebWindow", L"Trelvo"); }

// A call from another thread that the window's loop, slowed by a loaded machine, did not take
// up in time was given up and never ran: it is made again.
void patiently(const std::function<void()>& call) {
  for (int attempt = 1;; ++attempt) {
    try {
      call();
      return;
    } catch (const trelvo::webview::WindowError&) {
      if (attempt == 5) throw;
    }
  }
}

// Runs `steps` on a thread of their own while the window's loop runs here; the window is
// destroyed from that thread at the end.
void run_session(trelvo::webview::WebWindow& window, const std::string& storage,
                 const std::function<void()>& steps,
                 const std::filesystem::path& icon = trelvo::wintest::program_dir() /
                                                     L"no-such-icon.ico") {
  std::thread driver;
  window.run(
      [&] {
        driver = std::thread([&] {
          try {
            steps();
          } catch (const std::exception& failure) {
            ADD_FAILURE() << failure.what();
          }
          window.destroy();
        });
      },
      icon.string(), false, storage);
  if (driver.joinable()) driver.join();
}

TEST(WebViewWindows, StandInRuntimeCarriesTwoSessionsOfOneProcess) {
  InstalledRuntime runtime(L"120.0.2210.91");
  RecordingBrowser browser;
  trelvo::wintest::TempDir data(L"trelvo-webview-data");
  Fake fake(runtime.library());
  ScopedCapture capture;

  trelvo::webview::WebWindow window(options());
  Loads loads;
  window.add_loaded_handler([&] { loads.add(); });
  std::mutex told_mutex;
  std::vector<trelvo::api::Notification> told;
  window.set_download_notifier([&](const trelvo::api::Notification& notification) {
    std::lock_guard lock(told_mutex);
    told.push_back(notification);
  });
  std::error_code ignored;
  std::filesystem::remove(downloads_folder() / L"bericht.pdf", ignored);
  std::filesystem::remove(downloads_folder() / L"bericht (1).pdf", ignored);
  std::atomic<int> closings{0};
  window.set_closing_handler([&] {
    ++closings;
    window.hide();
    return false;
  });
  run_session(window, data.path().string(), [&] {
    // The loading page, given as content.
    ASSERT_TRUE(loads.wait_for(1));
    ASSERT_FALSE(fake.navigations().empty());
    EXPECT_TRUE(fake.navigations().front().html);
    EXPECT_NE(fake.navigations().front().text.find(L"yükleniyor"), std::wstring::npos);
    HWND hwnd = web_window();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    // The smallest size the user can give it: 480 by 360 of content, the frame added.
    MINMAXINFO limits{};
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    RECT frame{0, 0, 480, 360};
    AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
    EXPECT_EQ(limits.ptMinTrackSize.x, frame.right - frame.left);
    EXPECT_EQ(limits.ptMinTrackSize.y, frame.bottom - frame.top);
    RECT client{};
    GetClientRect(hwnd, &client);
    EXPECT_EQ(fake.answers().bounds.right, client.right);
    EXPECT_EQ(fake.answers().bounds.bottom, client.bottom);

    // From this thread; a cancelled load is no page.
    patiently([&] { window.load_url("http://127.0.0.1:9/eins"); });
    ASSERT_TRUE(loads.wait_for(2));
    fake.next_completion(CANCELLED);
    patiently([&] { window.load_url("http://127.0.0.1:9/zwei"); });
    patiently([&] { window.load_url("http://127.0.0.1:9/drei"); });
    ASSERT_TRUE(loads.wait_for(3));
    auto seen = fake.navigations();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[1].text, L"http://127.0.0.1:9/eins");
    EXPECT_EQ(seen[3].text, L"http://127.0.0.1:9/drei");
    // Every completion delivered: the cancelled one counted for nothing.
    EXPECT_TRUE(wait_until([&] {
      return fake.counts().delivered == static_cast<LONG>(fake.navigations().size());
    }));
    EXPECT_EQ(loads.now(), 3);

    // The close button hides, the window stays; the view goes invisible with it.
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(wait_until([&] { return closings == 1 && !IsWindowVisible(hwnd); }));
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(wait_until([&] { return !fake.answers().visible; }));
    auto focused = fake.counts().focused;
    patiently([&] { window.show(); });
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(wait_until([&] { return fake.answers().visible != FALSE; }));
    // The keyboard goes on to the page when the window takes the focus.
    SendMessageW(hwnd, WM_SETFOCUS, 0, 0);
    EXPECT_GT(fake.counts().focused, focused);

    // What the page asks for.
    fake.fire(2);
    EXPECT_TRUE(wait_until(
        [&] { return fake.answers().permission_state == trelvo::wv2::PERMISSION_STATE_DENY; }));
    fake.fire(1, L"ftp://127.0.0.1/file");
    fake.fire(1, L"http://127.0.0.1:9/new-window");
    ASSERT_TRUE(browser.wait_for(1));
    EXPECT_EQ(browser.opened(), std::vector<std::string>{"http://127.0.0.1:9/new-window"});
    EXPECT_TRUE(fake.answers().handled);

    // The page's process ends: once reloaded, twice within a minute the error page.
    auto before = fake.navigations().size();
    fake.fire(0);
    EXPECT_TRUE(wait_until([&] { return fake.navigations().size() == before + 1; }));
    EXPECT_EQ(fake.navigations().back().text, L"reload");
    fake.fire(0);
    EXPECT_TRUE(wait_until([&] { return fake.navigations().size() == before + 2; }));
    EXPECT_TRUE(fake.navigations().back().html);
    EXPECT_NE(fake.navigations().back().text.find(L"Sayfa görüntülenemedi"), std::wstring::npos);
    EXPECT_NE(fake.navigations().back().text.find(L"http://127.0.0.1:9/drei"), std::wstring::npos);

    // Downloads: our name in the Downloads folder, unique among those running, without the
    // runtime's dialog; the end is told.
    fake.fire(3, L"C:\\runtime\\default\\bericht.pdf");
    EXPECT_TRUE(wait_until([&] { return !fake.download().path.empty(); }));
    EXPECT_EQ(fake.download().path, (downloads_folder() / L"bericht.pdf").wstring());
    EXPECT_TRUE(fake.download().handled);
    fake.fire(3, L"C:\\runtime\\default\\bericht.pdf");
    EXPECT_TRUE(wait_until([&] {
      return fake.download().path == (downloads_folder() / L"bericht (1).pdf").wstring();
    }));
    fake.fire(4, L"interrupted");
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(told_mutex);
      return !told.empty();
    }));
    std::lock_guard lock(told_mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].title, "İndirme başarısız oldu");
    EXPECT_EQ(told[0].body, "\"bericht (1).pdf\" dosyası indirilemedi.");
    EXPECT_FALSE(fake.download().cancelled);

    // Sign-out: the cookies the service's host is sent go, each by its name, domain and path;
    // a look-alike domain's and another site's stay.
    fake.store_cookie(L"oturum", L"app.trelvo.example", L"/");
    fake.store_cookie(L"tercih", L".trelvo.example", L"/ayarlar");
    fake.store_cookie(L"oturum", L"ptrelvo.example", L"/");
    fake.store_cookie(L"oturum", L"other.example", L"/");
    std::atomic<int> removed{-1};
    window.remove_cookies("app.trelvo.example", [&](bool ok) { removed = ok ? 1 : 0; });
    EXPECT_TRUE(wait_until([&] { return removed != -1; }));
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(fake.deleted_cookies(),
              L"oturum app.trelvo.example /\ntercih .trelvo.example /ayarlar\n");
  });
  EXPECT_EQ(closings, 1);
  EXPECT_EQ(web_window(), nullptr);
  EXPECT_EQ(fake.folder(), data.path().wstring());
  auto first = fake.counts();
  EXPECT_EQ(first.environments, 1);
  EXPECT_EQ(first.controllers, 1);
  EXPECT_EQ(first.closed, 1);
  EXPECT_EQ(capture.count(Level::warning, "\"ftp\" adresleri desteklenmiyor"), 1u);
  EXPECT_EQ(capture.count(Level::warning, "Pencere simgesi yüklenemedi"), 1u);
  EXPECT_EQ(capture.count(Level::info, "Sayfanın izin isteği reddedildi (bildirim)"), 1u);

  // A second session of the same process: its own window and controller, the same environment.
  auto sleepy = options();
  sleepy.hidden_release_delay = std::chrono::milliseconds(200);
  trelvo::webview::WebWindow second(sleepy);
  Loads second_loads;
  second.add_loaded_handler([&] { second_loads.add(); });
  run_session(second, data.path().string(), [&] {
    ASSERT_TRUE(second_loads.wait_for(1));
    patiently([&] { second.load_url("http://127.0.0.1:9/wieder"); });
    ASSERT_TRUE(second_loads.wait_for(2));
    // Hidden past the delay the page sleeps whole; a navigation wakes it, and so does a show,
    // where it goes on without loading again.
    auto sleeps = [&] { return fake.sleeps(); };
    second.hide();
    EXPECT_TRUE(wait_until([&] { return sleeps().first == 1; }));
    // The runtime answers later: the page sleeps once its answer is in.
    EXPECT_TRUE(wait_until([&] { return capture.count(Level::info, "sayfa uyutuldu") == 1; }));
    second.load_url("http://127.0.0.1:9/wieder");
    EXPECT_TRUE(wait_until([&] { return sleeps().second == 1; }));
    ASSERT_TRUE(second_loads.wait_for(3));
    EXPECT_TRUE(wait_until([&] { return sleeps().first == 2; }));
    auto navigated = fake.navigations().size();
    second.show();
    EXPECT_TRUE(wait_until([&] { return sleeps().second == 2; }));
    EXPECT_EQ(fake.navigations().size(), navigated);
    ASSERT_NE(web_window(), nullptr);
    EXPECT_NE(SendMessageW(web_window(), WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(web_window(), WM_GETICON, ICON_SMALL, 0), 0);
  }, TRELVO_TEST_ICON);
  auto again = fake.counts();
  EXPECT_EQ(again.environments, 1);
  EXPECT_EQ(again.controllers, 2);
  EXPECT_EQ(again.closed, 2);
  EXPECT_EQ(fake.navigations().back().text, L"http://127.0.0.1:9/wieder");
  EXPECT_EQ(capture.count(Level::info, "sayfa uyutuldu"), 2u);
  EXPECT_EQ(capture.count(Level::error, ""), 0u);
}

TEST(WebViewWindows, LoaderComparesVersionsNumberByNumber) {
  using trelvo::wv2::compare_versions;
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    std::optional<int> order;
  } cases[] = {
      {L"86.0.616.0", L"86.0.616.0", 0}, {L"120.0.2210.91", L"86.0.616.0", 1},
      {L"86.0.615.99", L"86.0.616.0", -1}, {L"86", L"86.0.0.0", 0},
      {L"9.0", L"10.0", -1},             {L"86.0.x", L"86.0.616.0", std::nullopt},
      {L"", L"86.0.616.0", std::nullopt}, {L"86..616", L"86.0.616.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

// The search as Windows keeps the runtime: the user's Evergreen runtime, then the machine's,
// each taken only when recent enough and with its library; a fixed-version folder named by the
// variable or the administrator's policy in place of both.
TEST(WebViewWindows, LoaderFindsTheRuntimeWhereverWindowsKeepsIt) {
  using trelvo::wintest::RuntimeScope;
  using trelvo::wintest::ScopedEnv;
  const std::wstring policy = std::wstring(trelvo::wv2::POLICY_KEY) + L"\\BrowserExecutableFolder";
  InstalledRuntime::remove();
  delete_tree(policy);
  struct Installed {
    const wchar_t* version;
    RuntimeScope scope;
    bool with_library = true;
  };
  enum class Named { none, variable, policy };
  struct Case {
    const char* name;
    std::vector<Installed> installed;
    Named fixed;
    int chosen;  // index into installed, -1: none
    std::optional<std::wstring> too_old;
  } cases[] = {
      {"per user", {{L"120.0.2210.91", RuntimeScope::user}}, Named::none, 0, std::nullopt},
      {"per machine", {{L"120.0.2210.91", RuntimeScope::machine}}, Named::none, 0, std::nullopt},
      {"the user's before the machine's",
       {{L"119.0.2151.58", RuntimeScope::machine}, {L"120.0.2210.91", RuntimeScope::user}},
       Named::none, 1, std::nullopt},
      {"too old per machine, good per user",
       {{L"85.0.564.44", RuntimeScope::machine}, {L"120.0.2210.91", RuntimeScope::user}},
       Named::none, 1, std::nullopt},
      {"too old per user, good per machine",
       {{L"85.0.564.44", RuntimeScope::user}, {L"120.0.2210.91", RuntimeScope::machine}},
       Named::none, 1, std::nullopt},
      {"per user without its library",
       {{L"120.0.2210.91", RuntimeScope::user, false}, {L"119.0.2151.58", RuntimeScope::machine}},
       Named::none, 1, std::nullopt},
      {"only too old", {{L"85.0.564.44", RuntimeScope::machine}}, Named::none, -1, L"85.0.564.44"},
      {"none", {}, Named::none, -1, std::nullopt},
      {"fixed by variable",
       {{L"120.0.2210.91", RuntimeScope::user}, {L"121.0.2277.83", RuntimeScope::fixed}},
       Named::variable, 1, std::nullopt},
      {"fixed by policy",
       {{L"120.0.2210.91", RuntimeScope::user}, {L"121.0.2277.83", RuntimeScope::fixed}},
       Named::policy, 1, std::nullopt},
      {"fixed without its library, and nothing in its place",
       {{L"120.0.2210.91", RuntimeScope::user}, {L"121.0.2277.83", RuntimeScope::fixed, false}},
       Named::policy, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<InstalledRuntime>> runtimes;
    for (const Installed& one : c.installed)
      runtimes.push_back(std::make_unique<InstalledRuntime>(one.version, one.scope, one.with_library));
    std::wstring fixed_folder;
    for (const auto& runtime : runtimes)
      if (runtime->folder().filename() == L"121.0.2277.83") fixed_folder = runtime->folder().wstring();
    std::optional<ScopedEnv> variable;
    if (c.fixed == Named::variable) variable.emplace(trelvo::wv2::FOLDER_VARIABLE, fixed_folder);
    if (c.fixed == Named::policy) {
      create_key(policy);
      auto name = trelvo::wintest::program_path().filename().wstring();
      RegSetKeyValueW(HKEY_CURRENT_USER, policy.c_str(), name.c_str(), REG_SZ, fixed_folder.c_str(),
                      static_cast<DWORD>((fixed_folder.size() + 1) * sizeof(wchar_t)));
    }

    auto search = trelvo::wv2::find_runtime();
    if (c.chosen < 0) {
      EXPECT_FALSE(search.runtime.has_value());
    } else {
      ASSERT_TRUE(search.runtime.has_value());
      EXPECT_TRUE(std::filesystem::equivalent(search.runtime->library, runtimes[c.chosen]->library()));
      EXPECT_EQ(search.runtime->runtime_kind, c.fixed == Named::none
                                                  ? trelvo::wv2::RUNTIME_KIND_INSTALLED
                                                  : trelvo::wv2::RUNTIME_KIND_FIXED);
    }
    EXPECT_EQ(search.too_old_version, c.too_old);
    delete_tree(policy);
  }
}

// No runtime, or one too old for our declarations: the ERROR with the reason, the message box
// once per start naming the versions, and the service in the default browser on show.
TEST(WebViewWindows, WithoutRuntimeShowsOpenTheDefaultBrowser) {
  RecordingBrowser browser;
  InstalledRuntime::remove();
  for (bool too_old : {true, false}) {
    SCOPED_TRACE(too_old ? "too old" : "none");
    std::optional<InstalledRuntime> old;
    if (too_old) old.emplace(L"85.0.564.44");
    ScopedCapture capture;
    trelvo::webview::WebWindow window(options());
    EXPECT_EQ(capture.count(Level::error, too_old ? "WebView2 çalışma ortamı çok eski (85.0.564.44; "
                                                    "en az 86.0.616.0 gerekiyor)"
                                                  : "WebView2 çalışma ortamı bulunamadı"),
              1u);
    EXPECT_EQ(capture.count(Level::warning, "sürümü (85.0.564.44) desteklenmiyor"), too_old);
    auto opened = browser.opened().size();
    run_session(window, "", [&] {
      if (too_old) {
        // Found by its title and closed, as the user would.
        HWND box = nullptr;
        ASSERT_TRUE(wait_until([&] {
          return (box = FindWindowW(nullptr, trelvo::ui::win32::NO_RUNTIME_TITLE)) != nullptr;
        }));
        wchar_t text[1024] = {};
        EnumChildWindows(
            box,
            [](HWND child, LPARAM out) -> BOOL {
              wchar_t part[1024] = {};
              GetWindowTextW(child, part, 1024);
              if (wcsstr(part, L"Microsoft Edge WebView2 Runtime"))
                lstrcpynW(reinterpret_cast<wchar_t*>(out), part, 1024);
              return TRUE;
            },
            reinterpret_cast<LPARAM>(text));
        EXPECT_NE(wcsstr(text, L"85.0.564.44 bulundu, en az 86.0.616.0 gerekiyor"), nullptr);
        EXPECT_NE(wcsstr(text, L"developer.microsoft.com/microsoft-edge/webview2"), nullptr);
        EXPECT_NE(wcsstr(text, L"Bildirimler"), nullptr);
        PostMessageW(box, WM_CLOSE, 0, 0);
        EXPECT_TRUE(wait_until([&] { return !IsWindow(box); }));
      }
      EXPECT_EQ(web_window(), nullptr);
      window.load_url("http://127.0.0.1:9/sso?token=1");
      window.show();
      ASSERT_TRUE(browser.wait_for(opened + 1));
      // The one-time page once; later shows open the service itself.
      window.show();
      ASSERT_TRUE(browser.wait_for(opened + 2));
      auto lines = browser.opened();
      EXPECT_EQ(lines[opened], "http://127.0.0.1:9/sso?token=1");
      EXPECT_EQ(lines[opened + 1], "http://127.0.0.1:9/");
    });
    EXPECT_EQ(FindWindowW(nullptr, trelvo::ui::win32::NO_RUNTIME_TITLE), nullptr);
    // The address may carry a one-time secret: the log names the origin only.
    EXPECT_EQ(capture.count("token=1"), 0u);
  }
}

// With the session's pages: each show asks for them afresh, with the page asked for since the
// last show, and the browser opens them all; the log names their origin only.
TEST(WebViewWindows, WithoutRuntimeEachShowOpensTheSessionsFreshPages) {
  RecordingBrowser browser;
  InstalledRuntime::remove();
  std::mutex mutex;
  std::vector<std::optional<std::string>> asked;
  auto window_options = options();
  window_options.browser_pages = [&](const std::optional<std::string>& target) {
    std::lock_guard lock(mutex);
    asked.push_back(target);
    std::vector<std::string> pages{"http://127.0.0.1:9/sso/secret" + std::to_string(asked.size())};
    if (target) pages.push_back(*target);
    return pages;
  };
  ScopedCapture capture;
  trelvo::webview::WebWindow window(window_options);
  auto opened = browser.opened().size();
  run_session(window, "", [&] {
    window.show();
    ASSERT_TRUE(browser.wait_for(opened + 1));
    window.load_url("http://127.0.0.1:9/tasks/7");
    window.show();
    ASSERT_TRUE(browser.wait_for(opened + 3));
  });
  auto lines = browser.opened();
  ASSERT_EQ(lines.size(), opened + 3);
  EXPECT_EQ(lines[opened], "http://127.0.0.1:9/sso/secret1");
  // Started one after the other; which of two started browsers writes first is its own affair.
  std::vector<std::string> second(lines.begin() + static_cast<long>(opened) + 1, lines.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<std::string>{"http://127.0.0.1:9/sso/secret2",
                                              "http://127.0.0.1:9/tasks/7"}));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{std::nullopt,
                                                              "http://127.0.0.1:9/tasks/7"}));
  }
  EXPECT_EQ(capture.count(Level::info, "varsayılan tarayıcıda açılıyor: http://127.0.0.1:9"), 3u);
  EXPECT_EQ(capture.count("secret"), 0u);
  EXPECT_EQ(capture.count("tasks/7"), 0u);
}

}  // namespace
