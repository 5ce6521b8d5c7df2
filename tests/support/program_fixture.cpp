#include "support/program_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/auth.hpp"

namespace trelvo::test {

using namespace std::chrono_literals;

std::string run_output(const std::string& command) {
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // A tool that waits on the display (xdotool's --sync, a client of a stuck X server) fails its
  // test at this bound instead of holding the test until ctest kills it.
  std::string bounded = "timeout -k 5 60 sh -c " + quoted;
  std::string out;
  if (FILE* pipe = popen(bounded.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

bool port_has_listener(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Bindable as the program binds it: nothing listens there and no connection holds it.
bool port_is_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

void ProgramFixture::SetUp() {
  SandboxedTest::SetUp();
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the private desktop of scripts/with-desktop.sh";
  // Another instance on the fixed port would take every request of this one.
  ASSERT_TRUE(eventually([] { return !port_has_listener(51342) && port_is_free(51342); }, 60s))
      << "port 51342 is held by another program";
  auth::clear_all_tokens();
  notify_send.emplace(home() / "bin");
  write_config(service.base_url());
  path = notify_send->bin_dir().string() + ":" + std::getenv("PATH");
}

void ProgramFixture::TearDown() {
  if (HasFailure()) {
    std::cerr << "--- program log ---\n" << log_text() << "--- end ---\n";
    // A sanitizer's report goes to the program's standard error.
    std::error_code error;
    if (std::filesystem::exists(home() / "program.out", error))
      std::cerr << "--- program output ---\n" << read_file(home() / "program.out") << "--- end ---\n";
  }
  program.reset();
  auth::clear_all_tokens();
  SandboxedTest::TearDown();
}

void ProgramFixture::write_config(const std::string& base_url) {
  write_file(config_home() / "TrelvoDesktop/config.json",
             "{\"base_url\": \"" + base_url +
                 "\", \"poll_interval_seconds\": 3600, \"autostart_enabled\": false}");
}

void ProgramFixture::start(std::vector<std::string> arguments,
                           std::map<std::string, std::optional<std::string>> env) {
  arguments.insert(arguments.begin(), TRELVO_PROGRAM);
  arguments.insert(arguments.begin(), launcher.begin(), launcher.end());
  env["PATH"] = path;
  program.emplace(arguments, env, home() / "program.out");
}

std::string ProgramFixture::log_text() const {
  auto file = state_home() / "TrelvoDesktop/log/trelvo-desktop.log";
  std::error_code error;
  return std::filesystem::exists(file, error) ? read_file(file) : std::string();
}

bool ProgramFixture::log_has(const std::string& text, std::chrono::milliseconds timeout) {
  return eventually([&] { return log_count(text) > 0; }, timeout);
}

std::string ProgramFixture::window_id(const std::string& name) {
  // Only the program's own windows: other test programs share the display.
  if (!program) return {};
  std::string id = run_output("xdotool search --all --onlyvisible --pid " +
                              std::to_string(program->pid()) + " --name '^" + name +
                              "$' 2>/dev/null | head -n1");
  id.erase(id.find_last_not_of("\n") + 1);
  return id;
}

bool ProgramFixture::window_exists(const std::string& name) { return !window_id(name).empty(); }

void ProgramFixture::sign_in_through_dialog(const std::string& email,
                                            const std::string& password) {
  ASSERT_TRUE(eventually([&] { return window_exists("Trelvo - Giriş Yap"); }, 30s));
  std::string id = window_id("Trelvo - Giriş Yap");
  run_output("xdotool windowfocus --sync " + id + " type --delay 5 '" + email + "'");
  run_output("xdotool key --window " + id + " Tab");
  run_output("xdotool windowfocus --sync " + id + " type --delay 5 '" + password + "'");
  run_output("xdotool key --window " + id + " Return");
}

std::optional<TrayItemDriver> ProgramFixture::tray(std::chrono::milliseconds timeout) {
  std::optional<TrayItemDriver> driver;
  eventually(
      [&] {
        for (const auto& item : watcher.items()) {
          driver.emplace(item);
          if (!driver->menu().empty()) return true;
        }
        driver.reset();
        return false;
      },
      timeout);
  return driver;
}

void ProgramFixture::quit_through_tray() {
  auto driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->click("Uygulamayı Kapat"));
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));
  EXPECT_TRUE(log_has("Trelvo Masaüstü Bildirim Uygulaması kapatıldı.", 5s));
}

std::vector<nlohmann::json> ProgramFixture::requests_to(const std::string& path_prefix) const {
  std::vector<nlohmann::json> found;
  for (const auto& r : service.requests())
    if (r.value("path", "").rfind(path_prefix, 0) == 0) found.push_back(r);
  return found;
}

}  // namespace trelvo::test
