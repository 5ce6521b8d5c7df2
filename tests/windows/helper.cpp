// A second Windows process for the tests. What it does comes from TRELVO_HELPER_MODE, since
// its first argument is the activation URI under test:
//   args     prints "activation=<0|1> url=<url or -none->" for its command line
//   register declares the application identity and registers the URI scheme; prints the
//            executable's path (with the toast runtime TRELVO_HELPER_TOAST_RUNTIME, if set)
//   primary  tries to become the primary on TRELVO_HELPER_PORT, prints "primary=<0|1>", then
//            waits (at most 20 s) for one show request and prints "show=<url or -none->"
//   show     sends one show request (its first argument as URL, if any) to TRELVO_HELPER_PORT
//            and prints "sent=<0|1>"
//   record   the default browser of the tests: appends its first argument as a line to the
//            file TRELVO_HELPER_RECORD
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "core/notifier.hpp"
#include "core/platform.hpp"
#include "core/shell_integration.hpp"
#include "core/single_instance.hpp"
#include "platform/windows/shell_registry.hpp"
#include "platform/windows/toast_component.hpp"

namespace {

std::string mode() {
  const char* value = std::getenv("TRELVO_HELPER_MODE");
  return value ? value : "";
}

std::uint16_t port() {
  const char* value = std::getenv("TRELVO_HELPER_PORT");
  return static_cast<std::uint16_t>(value ? std::atoi(value) : 0);
}

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string shown(const std::optional<std::string>& url) { return url ? *url : "-none-"; }

}  // namespace

int main(int argc, char** argv) {
  auto arguments = trelvo::platform::program_arguments(argc, argv);
  std::string what = mode();
  if (what == "args") {
    auto [activation, url] = trelvo::notifier::relaunch_target_url(arguments);
    print("activation=" + std::to_string(activation) + " url=" + shown(url));
  } else if (what == "register") {
    // The toast component of the tests (Wine has none), when they name one.
    if (const wchar_t* library = _wgetenv(L"TRELVO_HELPER_TOAST_RUNTIME")) {
      trelvo::notifier::ShellIntegration shell(trelvo::notifier::make_registry_shell(
          "Software\\Classes", trelvo::notifier::make_toast_component(library)));
      shell.ensure_aumid();
      shell.register_protocol();
    } else {
      trelvo::notifier::ensure_windows_aumid();
      trelvo::notifier::register_windows_protocol();
    }
    print(trelvo::platform::executable_path().string());
  } else if (what == "primary") {
    trelvo::single_instance::Channel channel(port());
    bool primary = channel.try_become_primary();
    print("primary=" + std::to_string(primary));
    if (!primary) return 0;
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::optional<std::string>> request;
    channel.set_show_handler([&](const std::optional<std::string>& url) {
      std::lock_guard lock(mutex);
      request = url;
      arrived.notify_all();
    });
    std::unique_lock lock(mutex);
    if (arrived.wait_for(lock, std::chrono::seconds(20), [&] { return request.has_value(); }))
      print("show=" + shown(*request));
    else
      print("show-timeout");
  } else if (what == "show") {
    std::optional<std::string> url;
    if (!arguments.empty()) url = arguments.front();
    print("sent=" + std::to_string(trelvo::single_instance::send_show(port(), url)));
  } else if (what == "record") {
    const wchar_t* file = _wgetenv(L"TRELVO_HELPER_RECORD");
    if (!file) return 2;
    std::ofstream out(std::filesystem::path(file), std::ios::app | std::ios::binary);
    out << (arguments.empty() ? std::string("-none-") : arguments.front()) << '\n';
  } else {
    print("unknown mode");
    return 2;
  }
  return 0;
}
