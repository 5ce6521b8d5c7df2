// The Win32 sign-in dialog under Wine with an X display, against the Linux fake service (the
// fake_service CTest fixture). The dialog runs modally on the test's thread; a driver thread
// finds it by its title and works its controls with WM_SETTEXT and BM_CLICK, as a user would.
#include <windows.h>

#include <oleacc.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gui_support.hpp"
#include "support.hpp"
#include "core/api_client.hpp"
#include "core/log.hpp"
#include "platform/windows/windows_text.hpp"
#include "support/log_capture.hpp"
#include "ui/win32/login_dialog.hpp"

namespace {

using namespace std::chrono_literals;
using namespace trelvo::ui::win32;
using trelvo::wintest::press;
using trelvo::wintest::screenshot;
using trelvo::wintest::wait_until;
using nlohmann::json;
using trelvo::auth::LoginResult;
using trelvo::windows::narrow;
using trelvo::windows::widen;

constexpr const char* DEMO_EMAIL = "demo@trelvo.example";
constexpr const char* DEMO_PASSWORD = "trelvo123";

HWND find_dialog() {
  HWND dialog = FindWindowW(L"#32770", widen(LOGIN_WINDOW_TITLE).c_str());
  return dialog && IsWindowVisible(dialog) ? dialog : nullptr;
}

std::string text_of(HWND window) {
  wchar_t text[1024]{};
  GetWindowTextW(window, text, 1024);
  return narrow(text);
}

// The dialog's controls, seen from the driver's thread.
struct Controls {
  HWND dialog;
  HWND item(int id) const { return GetDlgItem(dialog, id); }
  void type(int id, const std::string& text) const {
    SendMessageW(item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(widen(text).c_str()));
  }
  void click(int id) const { SendMessageW(item(id), BM_CLICK, 0, 0); }
  std::string status() const { return text_of(item(LOGIN_STATUS)); }
  bool idle() const { return IsWindowEnabled(item(LOGIN_SIGN_IN)) != FALSE; }
  // Return as the keyboard gives it, to the field, through the dialog's own message loop.
  void press_return(int id) const {
    PostMessageW(item(id), WM_KEYDOWN, VK_RETURN, 0x001C0001);
    PostMessageW(item(id), WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xC01C0001U));
  }
  HWND focused() const {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info);
    return info.hwndFocus;
  }
  // Real key presses need the dialog in the foreground, as the user's window is.
  void to_foreground() const {
    ASSERT_TRUE(wait_until([&] {
      SetForegroundWindow(dialog);
      return GetForegroundWindow() == dialog;
    }));
  }
};

// A control as a screen reader sees it, through the system's standard accessible objects.
struct Accessible {
  Microsoft::WRL::ComPtr<IAccessible> object;

  explicit Accessible(HWND window) {
    EXPECT_EQ(AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_CLIENT),
                                         IID_PPV_ARGS(&object)),
              S_OK);
  }
  static VARIANT self() {
    VARIANT id{};
    id.vt = VT_I4;
    id.lVal = CHILDID_SELF;
    return id;
  }
  std::string name() const {
    BSTR text = nullptr;
    if (!object || object->get_accName(self(), &text) != S_OK || !text) return {};
    std::string name = narrow(text);
    SysFreeString(text);
    return name;
  }
  long role() const {
    VARIANT role{};
    if (!object || FAILED(object->get_accRole(self(), &role)) || role.vt != VT_I4) return -1;
    return role.lVal;
  }
  long state() const {
    VARIANT state{};
    if (!object || FAILED(object->get_accState(self(), &state)) || state.vt != VT_I4) return 0;
    return state.lVal;
  }
};

// The windows whose live region changed, as an out-of-context event hook of this thread hears
// of them; heard only while the thread takes its messages (pump_until).
std::mutex _live_mutex;
std::vector<HWND> _live_changes;

void CALLBACK on_live_region(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG, DWORD,
                             DWORD) {
  if (object != OBJID_CLIENT) return;
  std::lock_guard lock(_live_mutex);
  _live_changes.push_back(window);
}

bool live_region_changed(HWND window) {
  std::lock_guard lock(_live_mutex);
  return std::find(_live_changes.begin(), _live_changes.end(), window) != _live_changes.end();
}

bool pump_until(const std::function<bool()>& condition) {
  return wait_until([&] {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    return condition();
  });
}

class LoginDialogWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ports = trelvo::wintest::fake_service_ports("http.ports");
    if (!ports) GTEST_SKIP() << "no fake service: run through scripts/test-windows.sh";
    port_ = ports->service;
    control_.emplace(ports->control);
    control_->call("POST", "/control/reset");
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  json logins() { return control_->call("GET", "/control/requests"); }

  // Runs the dialog here while `driver` works it from another thread; the driver ends it.
  std::optional<LoginResult> run(const std::function<void(const Controls&)>& driver,
                                 LoginDialogOptions options = {}, std::string base = {}) {
    LoginDialog dialog(base.empty() ? base_url() : base, std::move(options));
    std::thread driving([&] {
      HWND window = nullptr;
      if (!wait_until([&] { return (window = find_dialog()) != nullptr; })) {
        ADD_FAILURE() << "no dialog";
        return;
      }
      driver(Controls{window});
      if (!wait_until([] { return find_dialog() == nullptr; }, 15s)) {
        ADD_FAILURE() << "the driver left the dialog open";
        PostMessageW(window, WM_CLOSE, 0, 0);
      }
    });
    auto result = dialog.run();
    driving.join();
    return result;
  }

  int port_ = 0;
  std::optional<trelvo::wintest::FakeServiceControl> control_;
};

TEST_F(LoginDialogWindowsTest, WindowHasItsTextsLayoutAndPlacementAndCancels) {
  auto result = run([](const Controls& c) {
    EXPECT_EQ(text_of(c.dialog), "Trelvo - Giriş Yap");
    EXPECT_EQ(text_of(c.item(LOGIN_HEADING)), "Trelvo Masaüstü Bildirimleri");
    // Shown as "E-posta:" and "Şifre:", each with its first letter underlined.
    EXPECT_EQ(text_of(c.item(LOGIN_EMAIL_LABEL)), "&E-posta:");
    EXPECT_EQ(text_of(c.item(LOGIN_PASSWORD_LABEL)), "&Şifre:");
    EXPECT_EQ(text_of(c.item(LOGIN_SIGN_IN)), "Giriş Yap");
    EXPECT_EQ(text_of(c.item(LOGIN_CANCEL)), "İptal");
    EXPECT_EQ(c.status(), "");

    LONG style = GetWindowLongW(c.dialog, GWL_STYLE);
    EXPECT_FALSE(style & (WS_THICKFRAME | WS_MAXIMIZEBOX));
    EXPECT_TRUE(GetWindowLongW(c.dialog, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_TRUE(GetWindowLongW(c.item(LOGIN_PASSWORD), GWL_STYLE) & ES_PASSWORD);
    EXPECT_EQ(SendMessageW(c.item(LOGIN_PASSWORD), EM_GETPASSWORDCHAR, 0, 0), L'*');
    EXPECT_EQ(GetWindowLongW(c.item(LOGIN_SIGN_IN), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);

    RECT frame{};
    GetWindowRect(c.dialog, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    EXPECT_EQ(frame.left, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
    EXPECT_EQ(frame.top, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);
    // Each field is 32 average characters wide: 128 dialog units.
    RECT field{0, 0, 128, 0};
    MapDialogRect(c.dialog, &field);
    RECT email{};
    GetWindowRect(c.item(LOGIN_EMAIL), &email);
    EXPECT_EQ(email.right - email.left, field.right);
    // Rows top to bottom, the two buttons side by side with the sign-in one at the left.
    RECT heading{}, password{}, login{}, cancel{};
    GetWindowRect(c.item(LOGIN_HEADING), &heading);
    GetWindowRect(c.item(LOGIN_PASSWORD), &password);
    GetWindowRect(c.item(LOGIN_SIGN_IN), &login);
    GetWindowRect(c.item(LOGIN_CANCEL), &cancel);
    EXPECT_LT(heading.bottom, email.top);
    EXPECT_LT(email.bottom, password.top);
    EXPECT_LT(password.bottom, login.top);
    EXPECT_EQ(login.top, cancel.top);
    EXPECT_LT(login.right, cancel.left);

    GUITHREADINFO focus{};
    focus.cbSize = sizeof focus;
    GetGUIThreadInfo(GetWindowThreadProcessId(c.dialog, nullptr), &focus);
    EXPECT_EQ(focus.hwndFocus, c.item(LOGIN_EMAIL));
    c.click(LOGIN_CANCEL);
  });
  EXPECT_FALSE(result);
}

TEST_F(LoginDialogWindowsTest, EmptyFieldsAskForBothWithoutARequestAndTheCloseBoxCancels) {
  auto result = run([](const Controls& c) {
    struct Case {
      const char* email;
      const char* password;
    };
    for (Case fields : {Case{"", "x"}, Case{"demo@trelvo.example", ""}, Case{" \t ", "x"}}) {
      c.type(LOGIN_STATUS, "");
      c.type(LOGIN_EMAIL, fields.email);
      c.type(LOGIN_PASSWORD, fields.password);
      c.click(LOGIN_SIGN_IN);
      EXPECT_EQ(c.status(), "E-posta ve şifre gerekli.") << fields.email << "/" << fields.password;
      EXPECT_TRUE(c.idle());
    }
    SendMessageW(c.dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  EXPECT_FALSE(result);
  EXPECT_TRUE(logins().empty());
}

TEST_F(LoginDialogWindowsTest, EscapeCancelsAsOnEveryWindowsDialog) {
  auto result = run([](const Controls& c) {
    c.type(LOGIN_EMAIL, DEMO_EMAIL);
    PostMessageW(c.item(LOGIN_EMAIL), WM_KEYDOWN, VK_ESCAPE, 0x00010001);
  });
  EXPECT_FALSE(result);
}

TEST_F(LoginDialogWindowsTest, ScreenReadersFindNamedFieldsAndHearTheFailure) {
  constexpr DWORD LIVE_REGION_CHANGED = 0x8019;  // EVENT_OBJECT_LIVEREGIONCHANGED
  auto result = run([](const Controls& c) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    HWINEVENTHOOK hook = SetWinEventHook(LIVE_REGION_CHANGED, LIVE_REGION_CHANGED, nullptr,
                                         on_live_region, GetCurrentProcessId(), 0,
                                         WINEVENT_OUTOFCONTEXT);
    EXPECT_NE(hook, nullptr);
    {
      Accessible email(c.item(LOGIN_EMAIL)), password(c.item(LOGIN_PASSWORD));
      EXPECT_EQ(email.name(), "E-posta:");
      EXPECT_EQ(email.role(), ROLE_SYSTEM_TEXT);
      EXPECT_EQ(password.name(), "Şifre:");
      EXPECT_EQ(password.role(), ROLE_SYSTEM_TEXT);
      EXPECT_TRUE(password.state() & STATE_SYSTEM_PROTECTED);
      EXPECT_TRUE(email.state() & STATE_SYSTEM_FOCUSED);
      // Wine's standard objects give the dialog's client no dialog role and the default button
      // no default state, as Windows' do; the names and the password's protection they give.
      EXPECT_EQ(Accessible(c.item(LOGIN_SIGN_IN)).name(), "Giriş Yap");
      EXPECT_EQ(Accessible(c.item(LOGIN_CANCEL)).name(), "İptal");
    }

    c.type(LOGIN_EMAIL, DEMO_EMAIL);
    c.type(LOGIN_PASSWORD, "yanlış-şifre");
    c.to_foreground();
    press({VK_RETURN});
    EXPECT_TRUE(pump_until([&] { return c.idle() && !c.status().empty() &&
                                        c.status() != "Giriş yapılıyor..."; }));
    EXPECT_EQ(Accessible(c.item(LOGIN_STATUS)).name(), "E-posta veya şifre hatalı.");
    EXPECT_TRUE(pump_until([&] { return live_region_changed(c.item(LOGIN_STATUS)); }));
    // The keyboard is back in the password field, its text selected to be typed over.
    EXPECT_EQ(c.focused(), c.item(LOGIN_PASSWORD));
    DWORD start = 1, end = 0;
    SendMessageW(c.item(LOGIN_PASSWORD), EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                 reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 0U);
    EXPECT_EQ(end, widen("yanlış-şifre").size());
    UnhookWinEvent(hook);
    CoUninitialize();
    press({VK_ESCAPE});
  });
  EXPECT_FALSE(result);
}

TEST_F(LoginDialogWindowsTest, TheKeyboardAloneSignsInFromTheFieldsAndPressesTheFocusedButton) {
  struct Case {
    const char* where;
    std::vector<std::vector<WORD>> keys;  // chords, one after another
    int focused;
    bool signs_in;
  };
  const std::vector<Case> cases{
      {"Return in the e-mail field", {{VK_RETURN}}, LOGIN_EMAIL, true},
      {"Return in the password field", {{VK_TAB}, {VK_RETURN}}, LOGIN_PASSWORD, true},
      {"Return on Giriş Yap", {{VK_TAB}, {VK_TAB}, {VK_RETURN}}, LOGIN_SIGN_IN, true},
      {"Return on İptal", {{VK_TAB}, {VK_TAB}, {VK_TAB}, {VK_RETURN}}, LOGIN_CANCEL, false},
      {"Alt+E, then Shift+Tab to İptal", {{VK_TAB}, {VK_MENU, 'E'}, {VK_SHIFT, VK_TAB}, {VK_RETURN}},
       LOGIN_CANCEL, false},
      {"Escape", {{VK_ESCAPE}}, LOGIN_EMAIL, false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.where);
    control_->call("POST", "/control/reset");
    auto result = run([&](const Controls& c) {
      c.type(LOGIN_EMAIL, DEMO_EMAIL);
      c.type(LOGIN_PASSWORD, DEMO_PASSWORD);
      c.to_foreground();
      for (std::size_t i = 0; i + 1 < one.keys.size(); ++i) {
        HWND before = c.focused();
        press(one.keys[i]);
        EXPECT_TRUE(wait_until([&] { return c.focused() != before; })) << i;
      }
      EXPECT_EQ(c.focused(), c.item(one.focused));
      press(one.keys.back());
    });
    EXPECT_EQ(result.has_value(), one.signs_in);
    EXPECT_EQ(logins().size(), one.signs_in ? 1U : 0U);
  }
}

TEST_F(LoginDialogWindowsTest, WrongPasswordShowsTheRedMessageThenReturnSignsIn) {
  trelvo::log::ScopedCapture log;
  LoginDialogOptions options;
  options.icon_path = TRELVO_TEST_ICON;
  auto result = run(
      [](const Controls& c) {
        c.type(LOGIN_EMAIL, DEMO_EMAIL);
        c.type(LOGIN_PASSWORD, "yanlış");
        c.click(LOGIN_SIGN_IN);
        ASSERT_TRUE(wait_until([&] { return c.idle(); }));
        EXPECT_EQ(c.status(), "E-posta veya şifre hatalı.");
        EXPECT_NE(SendMessageW(c.dialog, WM_GETICON, ICON_SMALL, 0), 0);

        // The status line is drawn in red.
        RedrawWindow(c.dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        RECT status{};
        GetWindowRect(c.item(LOGIN_STATUS), &status);
        EXPECT_TRUE(wait_until([&] {
          HDC screen = GetDC(nullptr);
          bool red = false;
          for (int x = status.left; x < status.right && !red; ++x)
            for (int y = status.top; y < status.bottom && !red; ++y) {
              COLORREF p = GetPixel(screen, x, y);
              red = GetRValue(p) > 180 && GetGValue(p) < 90 && GetBValue(p) < 90;
            }
          ReleaseDC(nullptr, screen);
          return red;
        }));
        screenshot("login-dialog-windows.png");

        // Spaces around the address go; Return in the password field signs in.
        c.type(LOGIN_EMAIL, "  demo@trelvo.example \t");
        c.type(LOGIN_PASSWORD, DEMO_PASSWORD);
        c.press_return(LOGIN_PASSWORD);
      },
      options);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->token.empty());
  EXPECT_EQ(result->user["email"], DEMO_EMAIL);
  EXPECT_EQ(result->user["name"], "Demo Kullanıcı");
  auto record = logins();
  ASSERT_EQ(record.size(), 2U);
  json body = json::parse(record[1]["body"].get<std::string>());
  EXPECT_EQ(body["email"], DEMO_EMAIL);
  EXPECT_EQ(body["password"], DEMO_PASSWORD);
  EXPECT_EQ(body["device_name"], trelvo::auth::device_name());
  EXPECT_EQ(log.records().size(), 0U);
}

TEST_F(LoginDialogWindowsTest, ControlsAreDisabledWhileTheRequestRuns) {
  control_->call("POST", "/control/delay", {{"endpoint", "/api/login"}, {"seconds", 2}});
  auto result = run([&](const Controls& c) {
    c.type(LOGIN_EMAIL, DEMO_EMAIL);
    c.type(LOGIN_PASSWORD, "   ");
    c.click(LOGIN_SIGN_IN);
    EXPECT_EQ(c.status(), "Giriş yapılıyor...");
    for (int id : {LOGIN_SIGN_IN, LOGIN_EMAIL, LOGIN_PASSWORD}) EXPECT_FALSE(IsWindowEnabled(c.item(id))) << id;
    EXPECT_TRUE(IsWindowEnabled(c.item(LOGIN_CANCEL)));
    // Return while the request runs starts no second one.
    c.press_return(LOGIN_EMAIL);
    ASSERT_TRUE(wait_until([&] { return c.idle(); }));
    EXPECT_EQ(c.status(), "E-posta veya şifre hatalı.");
    for (int id : {LOGIN_EMAIL, LOGIN_PASSWORD}) EXPECT_TRUE(IsWindowEnabled(c.item(id))) << id;
    c.click(LOGIN_CANCEL);
  });
  EXPECT_FALSE(result);
  auto record = logins();
  ASSERT_EQ(record.size(), 1U);
  // A password of spaces is sent as typed.
  EXPECT_EQ(json::parse(record[0]["body"].get<std::string>())["password"], "   ");
}

TEST_F(LoginDialogWindowsTest, CancelWhileTheRequestRunsReturnsNothing) {
  control_->call("POST", "/control/delay", {{"endpoint", "/api/login"}, {"seconds", 2}});
  auto started = std::chrono::steady_clock::now();
  auto result = run([](const Controls& c) {
    c.type(LOGIN_EMAIL, DEMO_EMAIL);
    c.type(LOGIN_PASSWORD, DEMO_PASSWORD);
    c.click(LOGIN_SIGN_IN);
    c.click(LOGIN_CANCEL);
  });
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The request still ends on its own, and its late outcome goes nowhere.
  control_->call("GET", "/control/requests/wait?path=/api/login&count=1&timeout=10");
}

TEST_F(LoginDialogWindowsTest, RefusalsAndOddAnswersAreShownInTheWrappingStatusLine) {
  const std::string long_message =
      "Bu hesap geçici olarak kilitlendi; birkaç dakika sonra yeniden deneyin ya da "
      "yöneticinize başvurun.";
  struct Case {
    json rule;  // a /control/fail rule for the next sign-in, or null
    const char* email;
    std::string expected;
  };
  const std::vector<Case> cases{
      {nullptr, "adres-değil", "API hatası (422): E-posta adresi geçersiz."},
      {{{"endpoint", "/api/login"}, {"status", 422},
        {"body", json{{"message", long_message}}.dump()}, {"content_type", "application/json"}},
       DEMO_EMAIL, "API hatası (422): " + long_message},
      {{{"endpoint", "/api/login"}, {"status", 200}, {"body", R"({"user":{}})"},
        {"content_type", "application/json"}},
       DEMO_EMAIL, "Sunucunun giriş yanıtında geçerli bir token yok."},
      {{{"endpoint", "/api/login"}, {"status", 200}, {"body", R"({"token":"t","user":[]})"},
        {"content_type", "application/json"}},
       DEMO_EMAIL, "Sunucunun giriş yanıtındaki kullanıcı bilgisi geçersiz."},
  };
  auto result = run([&](const Controls& c) {
    RECT one_line{};
    GetWindowRect(c.item(LOGIN_STATUS), &one_line);
    for (const Case& one : cases) {
      SCOPED_TRACE(one.expected);
      if (!one.rule.is_null()) control_->call("POST", "/control/fail", one.rule);
      c.type(LOGIN_EMAIL, one.email);
      c.type(LOGIN_PASSWORD, DEMO_PASSWORD);
      c.click(LOGIN_SIGN_IN);
      ASSERT_TRUE(wait_until([&] { return c.idle(); }));
      EXPECT_EQ(c.status(), one.expected);
      RECT status{}, login{}, frame{};
      GetWindowRect(c.item(LOGIN_STATUS), &status);
      GetWindowRect(c.item(LOGIN_SIGN_IN), &login);
      GetClientRect(c.dialog, &frame);
      MapWindowPoints(c.dialog, nullptr, reinterpret_cast<POINT*>(&frame), 2);
      // The status line keeps its width, grows down for the long text, and the buttons and
      // the window make room for it.
      EXPECT_EQ(status.right - status.left, one_line.right - one_line.left);
      if (one.expected.size() > 80) {
        EXPECT_GT(status.bottom - status.top, one_line.bottom - one_line.top);
      }
      EXPECT_LT(status.bottom, login.top);
      EXPECT_LT(login.bottom, frame.bottom);
    }
    c.click(LOGIN_CANCEL);
  });
  EXPECT_FALSE(result);
}

TEST_F(LoginDialogWindowsTest, SuccessWithoutAUserGivesAnEmptyObject) {
  control_->call("POST", "/control/fail",
                 {{"endpoint", "/api/login"}, {"status", 200}, {"body", R"({"token":"abc"})"},
                  {"content_type", "application/json"}});
  auto result = run([](const Controls& c) {
    c.type(LOGIN_EMAIL, DEMO_EMAIL);
    c.type(LOGIN_PASSWORD, DEMO_PASSWORD);
    c.click(LOGIN_SIGN_IN);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->token, "abc");
  EXPECT_EQ(result->user, json::object());
}

TEST_F(LoginDialogWindowsTest, UnreachableServiceIsANetworkError) {
  std::string closed = "http://127.0.0.1:" + std::to_string(trelvo::wintest::free_port());
  auto result = run(
      [](const Controls& c) {
        c.type(LOGIN_EMAIL, DEMO_EMAIL);
        c.type(LOGIN_PASSWORD, DEMO_PASSWORD);
        c.click(LOGIN_SIGN_IN);
        ASSERT_TRUE(wait_until([&] { return c.idle(); }, 30s));
        EXPECT_EQ(c.status().rfind("Ağ hatası: ", 0), 0U) << c.status();
        c.click(LOGIN_CANCEL);
      },
      {}, closed);
  EXPECT_FALSE(result);
}

TEST_F(LoginDialogWindowsTest, TheIconIsOptionalAndAnUnreadableOneIsAWarning) {
  trelvo::wintest::TempDir dir;
  std::ofstream(dir.path() / "icon.ico") << "kein Symbol";
  struct Case {
    std::filesystem::path icon;
    bool warned;
  };
  for (const Case& one : {Case{dir.path() / "missing.ico", false}, Case{dir.path() / "icon.ico", true}}) {
    trelvo::log::ScopedCapture log;
    LoginDialogOptions options;
    options.icon_path = one.icon;
    auto result = run(
        [](const Controls& c) {
          EXPECT_EQ(SendMessageW(c.dialog, WM_GETICON, ICON_BIG, 0), 0);
          c.click(LOGIN_CANCEL);
        },
        options);
    EXPECT_FALSE(result);
    EXPECT_EQ(log.count(trelvo::log::Level::warning,
                        "Pencere ikonu (" + one.icon.string() + ") ayarlanamadı."),
              one.warned ? 1U : 0U);
    EXPECT_EQ(log.records().size(), one.warned ? 1U : 0U);
  }
}

}  // namespace
