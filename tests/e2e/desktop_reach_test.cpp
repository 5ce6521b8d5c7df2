// The real program on real desktops that have no tray: weston (headless, Wayland), mutter
// (headless, for xdg-activation, which weston lacks) and openbox on an Xvfb of the test's own.
// What the user has there is the launcher's actions and a second start: they must reach,
// raise, sign out and quit the program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/fake_service.hpp"
#include "support/program.hpp"
#include "support/program_fixture.hpp"
#include "support/sandbox.hpp"
#include "core/auth.hpp"

// Last: its macros (None, Status, …) would clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* CLOSING_LINE = "Trelvo Masaüstü Bildirim Uygulaması kapatıldı.";

struct Size {
  int width = 0;
  int height = 0;
};

// The last size that the client sent in a request of this name, from WAYLAND_DEBUG output:
// "-> xdg_surface@13.set_window_geometry(26, 23, 1280, 877)", "-> xdg_toplevel@14.set_min_size(480, 397)".
std::optional<Size> last_size_sent(const std::string& debug, const std::string& request) {
  std::regex pattern("-> [a-z_0-9]+@[0-9]+\\." + request +
                     "\\((?:-?[0-9]+, -?[0-9]+, )?([0-9]+), ([0-9]+)\\)");
  std::optional<Size> last;
  for (std::sregex_iterator it(debug.begin(), debug.end(), pattern), end; it != end; ++it)
    last = Size{std::stoi((*it)[1]), std::stoi((*it)[2])};
  return last;
}

// The size of the states in the last configure that the window got, from WAYLAND_DEBUG output
// ("xdg_toplevel@34.configure(1280, 800, array[8])": 4 bytes a state, activated among them).
std::optional<int> last_states_size(const std::string& debug) {
  std::regex pattern("xdg_toplevel@[0-9]+\\.configure\\(-?[0-9]+, -?[0-9]+, array\\[([0-9]+)\\]\\)");
  std::optional<int> last;
  for (std::sregex_iterator it(debug.begin(), debug.end(), pattern), end; it != end; ++it)
    last = std::stoi((*it)[1]);
  return last;
}

// The launcher's desktop actions as installed: id → (Name, Exec).
std::map<std::string, std::pair<std::string, std::string>> desktop_actions(const fs::path& file) {
  std::map<std::string, std::pair<std::string, std::string>> actions;
  std::ifstream in(file);
  std::string line, current;
  while (std::getline(in, line)) {
    const std::string prefix = "[Desktop Action ";
    if (line.rfind(prefix, 0) == 0) {
      current = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    } else if (!current.empty() && line.rfind("Name=", 0) == 0) {
      actions[current].first = line.substr(5);
    } else if (!current.empty() && line.rfind("Exec=", 0) == 0) {
      actions[current].second = line.substr(5);
    }
  }
  return actions;
}

// The X server's time now, as a launcher stamps the start that a click asked for.
unsigned long x_server_time(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return 0;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  Atom atom = XInternAtom(display, "_TRELVO_TEST_TIME", False);
  unsigned char byte = 0;
  XChangeProperty(display, window, atom, XA_STRING, 8, PropModeReplace, &byte, 1);
  XEvent event;
  XWindowEvent(display, window, PropertyChangeMask, &event);
  unsigned long time = event.xproperty.time;
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return time;
}

class DesktopReachTest : public SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the private desktop of scripts/with-desktop.sh";
    ASSERT_TRUE(eventually([] { return !port_has_listener(51342) && port_is_free(51342); }, 60s))
        << "port 51342 is held by another program";
    auth::clear_all_tokens();
    notify_send.emplace(home() / "bin");
    write_file(config_home() / "TrelvoDesktop/config.json",
               "{\"base_url\": \"" + service.base_url() +
                   "\", \"poll_interval_seconds\": 3600, \"autostart_enabled\": false}");
    path = notify_send->bin_dir().string() + ":" + std::getenv("PATH");
    runtime = home() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- program log ---\n" << log_text() << "--- end ---\n";
      std::string out = output();
      for (const char* name : {"compositor.log", "window-manager.log"}) {
        std::error_code error;
        if (fs::exists(home() / name, error))
          std::cerr << "--- " << name << " ---\n" << read_file(home() / name) << "--- end ---\n";
      }
      std::cerr << "--- program output (end) ---\n"
                << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "--- end ---\n";
    }
    program.reset();
    window_manager.reset();
    cover.reset();
    display_server.reset();
    auth::clear_all_tokens();
    SandboxedTest::TearDown();
  }

  Env session_env() const {
    Env env = desktop;
    env["PATH"] = path;
    return env;
  }

  // weston's headless back-end, 1280 × 800, with its desktop shell.
  void start_weston() {
    display_server.emplace(
        std::vector<std::string>{"/usr/bin/weston", "--backend=headless-backend.so", "--use-pixman",
                                 "--width=1280", "--height=800", "--socket=trelvo-weston",
                                 "--idle-time=0"},
        Env{{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", std::nullopt},
            {"DISPLAY", std::nullopt}},
        home() / "compositor.log");
    use_wayland(runtime / "trelvo-weston");
  }

  // mutter 43 without any output of its own, on a virtual monitor of 1280 × 800.
  void start_mutter() {
    display_server.emplace(
        std::vector<std::string>{"/usr/bin/mutter", "--headless", "--wayland", "--no-x11",
                                 "--wayland-display=trelvo-mutter", "--virtual-monitor",
                                 "1280x800"},
        Env{{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", std::nullopt},
            {"DISPLAY", std::nullopt}},
        home() / "compositor.log");
    use_wayland(runtime / "trelvo-mutter");
  }

  void use_wayland(const fs::path& socket) {
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 30s))
        << read_file(home() / "compositor.log");
    desktop = {{"GDK_BACKEND", "wayland"}, {"WAYLAND_DISPLAY", socket.string()},
               {"DISPLAY", std::nullopt}, {"WAYLAND_DEBUG", "client"}};
  }

  // An Xvfb of the test's own, so that a window manager runs on it alone, and the window
  // manager: openbox, or mutter as GNOME's X11 session runs it. Without -noreset, the end of
  // its last client would reset it under the next one's connection.
  void start_x11(const std::vector<std::string>& window_manager_command) {
    auto number_file = home() / "display";
    display_server.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                                    "exec Xvfb -displayfd 3 -screen 0 1280x800x24 "
                                                    "-nolisten tcp -noreset 3>\"$0\"",
                                                    number_file.string()},
                           Env{}, home() / "xvfb.log");
    ASSERT_TRUE(eventually([&] {
      return fs::exists(number_file) && read_file(number_file).find('\n') != std::string::npos;
    }));
    x_display = ":" + read_file(number_file).substr(0, read_file(number_file).find('\n'));
    ASSERT_TRUE(eventually([&] { return x("xdpyinfo >/dev/null && echo up") == "up"; }));
    ASSERT_TRUE(eventually([&] {
      // A window manager that could not take the display yet is started again.
      if (!window_manager || !window_manager->running())
        window_manager.emplace(window_manager_command, Env{{"DISPLAY", x_display}},
                               home() / "window-manager.log");
      return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    }, 30s, 500ms));
    desktop = {{"GDK_BACKEND", "x11"}, {"DISPLAY", x_display}, {"WAYLAND_DISPLAY", std::nullopt}};
  }

  // A command line run on the test's own X display.
  std::string x(const std::string& command) const {
    std::string out = run_output("DISPLAY=" + x_display + " " + command + " 2>/dev/null");
    out.erase(out.find_last_not_of("\n") + 1);
    return out;
  }

  void start(Env extra = {}) {
    Env env = session_env();
    for (auto& [name, value] : extra) env[name] = value;
    program.emplace(std::vector<std::string>{TRELVO_PROGRAM}, env, home() / "program.out");
  }

  // Runs the launcher's action as the desktop does, with the test's own program in place of
  // the installed one.
  std::optional<int> run_action(const std::string& id, Env extra = {}) {
    auto actions = desktop_actions(fs::path(TRELVO_BINARY_DIR) / "packaging/trelvo-desktop.desktop");
    std::istringstream words(actions.at(id).second);
    std::vector<std::string> argv;
    for (std::string word; words >> word;) argv.push_back(argv.empty() ? TRELVO_PROGRAM : word);
    Env env = session_env();
    for (auto& [name, value] : extra) env[name] = value;
    ChildProcess action(argv, env, home() / "action.out");
    return action.wait(20s);
  }

  std::string log_text() const {
    auto file = state_home() / "TrelvoDesktop/log/trelvo-desktop.log";
    std::error_code error;
    return fs::exists(file, error) ? read_file(file) : std::string();
  }
  bool log_has(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return count_of(log_text(), text) > 0; }, timeout);
  }
  std::string output() const {
    std::error_code error;
    auto file = home() / "program.out";
    return fs::exists(file, error) ? read_file(file) : std::string();
  }
  bool output_has(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
  }
  std::size_t polls() const {
    std::size_t count = 0;
    for (const auto& r : service.requests())
      count += r.value("path", "").rfind("/api/notifications/poll", 0) == 0;
    return count;
  }
  bool signed_in_window_loaded() {
    return eventually([&] {
      for (const auto& r : service.requests())
        if (r.value("path", "").rfind("/sso/", 0) == 0) return true;
      return false;
    });
  }

  FakeService service;
  std::optional<RecordingNotifySend> notify_send;
  std::string path;
  fs::path runtime;
  Env desktop;
  std::string x_display;
  std::optional<ChildProcess> display_server;
  std::optional<ChildProcess> window_manager;
  std::optional<ChildProcess> cover;
  std::optional<ChildProcess> program;
};

TEST_F(DesktopReachTest, TheLauncherOffersTheTrayActionsAndQuitNeedsARunningProgram) {
  auto file = fs::path(TRELVO_BINARY_DIR) / "packaging/trelvo-desktop.desktop";
  EXPECT_EQ(run_output("desktop-file-validate '" + file.string() + "' 2>&1; echo $?"), "0\n");
  auto actions = desktop_actions(file);
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions["show"].first, "Trelvo Penceresini Göster");
  EXPECT_EQ(actions["check-now"].first, "Şimdi Kontrol Et");
  EXPECT_EQ(actions["logout"].first, "Çıkış Yap (hesabı değiştir)");
  EXPECT_EQ(actions["quit"].first, "Uygulamayı Kapat");

  // With nothing running there is nothing to quit: the action ends at once. (Showing, checking
  // and signing out start the program.)
  auth::save_token(service.issue_token(), service.base_url());
  EXPECT_EQ(run_action("quit"), std::optional<int>(0));
  EXPECT_FALSE(port_has_listener(51342));
  EXPECT_EQ(log_text().find("birincil"), std::string::npos);
  EXPECT_TRUE(auth::load_token(service.base_url()));
}

TEST_F(DesktopReachTest, OnWestonTheWindowFitsTheScreenAndTheLauncherChecksAndQuits) {
  start_weston();
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(signed_in_window_loaded());

  // The window as the compositor sees it: title bar included, shadow not.
  ASSERT_TRUE(output_has("set_window_geometry("));
  auto geometry = last_size_sent(output(), "set_window_geometry");
  ASSERT_TRUE(geometry);
  EXPECT_LE(geometry->width, 1280);
  EXPECT_LE(geometry->height, 800);
  auto minimum = last_size_sent(output(), "set_min_size");
  ASSERT_TRUE(minimum);
  EXPECT_GE(minimum->width, 480);
  EXPECT_GT(minimum->height, 360);  // the content's 360 and the title bar

  auto before = polls();
  EXPECT_EQ(run_action("check-now"), std::optional<int>(0));
  EXPECT_TRUE(eventually([&] { return polls() > before; }));

  EXPECT_EQ(run_action("quit"), std::optional<int>(0));
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));
  EXPECT_TRUE(log_has(CLOSING_LINE, 5s));
  EXPECT_TRUE(auth::load_token(service.base_url()));
}

TEST_F(DesktopReachTest, OnWestonTheLauncherSignsOutToTheSignInDialogAndQuitsFromIt) {
  start_weston();
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(signed_in_window_loaded());
  EXPECT_EQ(run_action("logout"), std::optional<int>(0));
  EXPECT_TRUE(output_has("set_title(\"Trelvo - Giriş Yap\")"));
  EXPECT_FALSE(auth::load_token(service.base_url()));
  EXPECT_TRUE(program->running());

  // With no tray the launcher is the only way out of the dialog besides its own buttons.
  EXPECT_EQ(run_action("quit"), std::optional<int>(0));
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));
}

TEST_F(DesktopReachTest, OnMutterTheStartsTokenAndTheTrayHostsTokenReachTheCompositor) {
  start_mutter();
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owns_name());
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(signed_in_window_loaded());

  // A second start from the dash: its token goes to the compositor with the window.
  EXPECT_EQ(run_action("show", {{"XDG_ACTIVATION_TOKEN", "trelvo-test-token-1"}}),
            std::optional<int>(0));
  EXPECT_TRUE(output_has("activate(\"trelvo-test-token-1\", wl_surface@"));

  // A StatusNotifierItem host on Wayland hands its token over before Activate.
  std::string item;
  ASSERT_TRUE(eventually([&] {
    auto items = watcher.items();
    if (!items.empty()) item = items.front();
    return !item.empty();
  }));
  auto call = [&](const std::string& method, const std::string& arguments) {
    return run_output("gdbus call --session -d " + item +
                      " -o /StatusNotifierItem -m org.kde.StatusNotifierItem." + method + " " +
                      arguments + " 2>&1");
  };
  EXPECT_EQ(call("ProvideXdgActivationToken", "trelvo-tray-token-2"), "()\n");
  EXPECT_EQ(call("Activate", "0 0"), "()\n");
  EXPECT_TRUE(output_has("activate(\"trelvo-tray-token-2\", wl_surface@"));
}

// A click on a notification whose server sends no activation token (GNOME 43), or a second
// start from a terminal: the covered window still comes forward with the focus.
TEST_F(DesktopReachTest, OnMutterAShowWithoutATokenRaisesACoveredWindow) {
  start_mutter();
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(signed_in_window_loaded());
  int focused = 0;
  ASSERT_TRUE(eventually([&] {
    focused = last_states_size(output()).value_or(0);
    return focused > 0;
  }));

  // Another window takes the focus from the program's.
  cover.emplace(std::vector<std::string>{"/usr/bin/weston-simple-shm"}, desktop,
                home() / "cover.out");
  ASSERT_TRUE(eventually([&] { return last_states_size(output()).value_or(0) < focused; }))
      << read_file(home() / "cover.out");

  EXPECT_EQ(run_action("show", {{"XDG_ACTIVATION_TOKEN", std::nullopt}}), std::optional<int>(0));
  EXPECT_TRUE(eventually([&] { return last_states_size(output()).value_or(0) >= focused; }, 15s));
  EXPECT_TRUE(cover->running());
}

class SecondStartRaisesTheWindow
    : public DesktopReachTest,
      public ::testing::WithParamInterface<std::vector<std::string>> {};

INSTANTIATE_TEST_SUITE_P(
    WindowManagers, SecondStartRaisesTheWindow,
    ::testing::Values(std::vector<std::string>{"/usr/bin/openbox"},
                      std::vector<std::string>{"/usr/bin/mutter", "--x11", "--replace"}),
    [](const auto& info) { return info.index == 0 ? "openbox" : "mutter"; });

TEST_P(SecondStartRaisesTheWindow, CoveredMinimisedAndHidden) {
  // A tray, so that the close button hides the window to it rather than minimising it.
  StatusNotifierWatcher watcher;
  start_x11(GetParam());
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(signed_in_window_loaded());
  std::string window;
  ASSERT_TRUE(eventually([&] {
    window = x("xdotool search --all --onlyvisible --pid " + std::to_string(program->pid()) +
               " --name '^Trelvo$' | head -n1");
    return !window.empty();
  }));
  auto active = [&] { return x("xdotool getactivewindow"); };
  auto on_top = [&] {
    std::string stacking = x("xprop -root _NET_CLIENT_LIST_STACKING");
    auto last = stacking.rfind("0x");
    return last == std::string::npos ? 0ul : std::stoul(stacking.substr(last), nullptr, 16);
  };
  auto raised = [&] {
    return eventually([&] { return active() == window && on_top() == std::stoul(window); }, 15s);
  };

  // Another window that the user works in covers the program's.
  cover.emplace(std::vector<std::string>{"/usr/bin/xmessage", "-geometry", "1280x800+0+0", "örtü"},
                Env{{"DISPLAY", x_display}}, home() / "cover.out");
  std::string covering;
  ASSERT_TRUE(eventually([&] {
    // xmessage names no PID on its window; the test's display has no other.
    covering = x("xdotool search --all --onlyvisible --classname '^xmessage$' | head -n1");
    return !covering.empty();
  }));
  auto work_in_the_cover = [&] {
    x("xdotool windowactivate --sync " + covering + " mousemove --window " + covering +
      " 200 200 click 1");
    return eventually([&] { return active() == covering; }, 15s);
  };
  // The user worked in the program's window earlier: GTK's own time of the window's last input
  // is then older than the user's work in the other window.
  auto work_in_the_program = [&] {
    x("xdotool windowactivate --sync " + window + " key shift");
    return eventually([&] { return active() == window; }, 15s);
  };
  // The desktop stamps the start with the time of the click that asked for it.
  auto second_start = [&] {
    std::string id = "trelvo-test-" + std::to_string(x_server_time(x_display));
    return run_action("show", {{"DESKTOP_STARTUP_ID", id + "_TIME" + std::to_string(
                                                                   x_server_time(x_display))}});
  };

  ASSERT_TRUE(work_in_the_program());
  ASSERT_TRUE(work_in_the_cover());
  EXPECT_EQ(second_start(), std::optional<int>(0));
  EXPECT_TRUE(raised()) << "covered";

  ASSERT_TRUE(work_in_the_program());
  x("xdotool windowminimize --sync " + window);
  ASSERT_TRUE(work_in_the_cover());
  EXPECT_EQ(second_start(), std::optional<int>(0));
  EXPECT_TRUE(raised()) << "minimised";
  EXPECT_EQ(x("xprop -id " + window + " _NET_WM_STATE").find("HIDDEN"), std::string::npos);

  // Closed to the tray, as its close button does.
  ASSERT_TRUE(work_in_the_program());
  run_output("DISPLAY=" + x_display + " xdotool windowactivate --sync " + window +
             " key --clearmodifiers alt+F4 2>/dev/null");
  ASSERT_TRUE(eventually([&] {
    return x("xdotool search --all --onlyvisible --pid " + std::to_string(program->pid()) +
             " --name '^Trelvo$'").empty();
  }));
  ASSERT_TRUE(work_in_the_cover());
  EXPECT_EQ(second_start(), std::optional<int>(0));
  EXPECT_TRUE(raised()) << "hidden";

  // A start that the desktop gave no token (a terminal, the autostart entry) still raises it.
  ASSERT_TRUE(work_in_the_program());
  ASSERT_TRUE(work_in_the_cover());
  EXPECT_EQ(run_action("show", {{"DESKTOP_STARTUP_ID", std::nullopt}}), std::optional<int>(0));
  EXPECT_TRUE(raised()) << "without a token";
}

}  // namespace
}  // namespace trelvo::test
