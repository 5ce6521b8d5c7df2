#pragma once
// A test of the real trelvo-desktop binary on the private desktop: the fake service, a
// StatusNotifierWatcher, a recording notify-send first on PATH, and helpers to read the
// program's log, drive its tray and look at what the service saw.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_bus.hpp"
#include "support/fake_service.hpp"
#include "support/program.hpp"
#include "support/sandbox.hpp"

namespace trelvo::test {

// The standard output of a shell command line (tests only: their own fixed commands).
std::string run_output(const std::string& command);
std::size_t count_of(const std::string& text, const std::string& piece);
bool port_has_listener(int port);
bool port_is_free(int port);

class ProgramFixture : public SandboxedTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void write_config(const std::string& base_url);
  // Starts the program with PATH = `path`; `path` begins with the recording notify-send.
  // `env` adds to PATH, or removes a variable with std::nullopt.
  void start(std::vector<std::string> arguments = {},
             std::map<std::string, std::optional<std::string>> env = {});

  std::string log_text() const;
  std::size_t log_count(const std::string& text) const { return count_of(log_text(), text); }
  bool log_has(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The X window id of the program's window with this title; empty when there is none.
  std::string window_id(const std::string& name);
  bool window_exists(const std::string& name);
  // Waits for the sign-in dialog, types into it (its e-mail entry has the focus) and submits.
  void sign_in_through_dialog(const std::string& email, const std::string& password);
  // The program's tray item, once its menu answers.
  std::optional<TrayItemDriver> tray(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void quit_through_tray();
  // The service's records of requests whose path begins with the prefix.
  std::vector<nlohmann::json> requests_to(const std::string& path_prefix) const;

  // Put before the program on its command line by start() (`ip netns exec …`), when not empty.
  std::vector<std::string> launcher;
  FakeService service;
  StatusNotifierWatcher watcher;
  std::optional<RecordingNotifySend> notify_send;
  std::optional<ChildProcess> program;
  std::string path;
};

}  // namespace trelvo::test
