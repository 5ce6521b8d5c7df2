// The program's entry on Linux. A second start only hands its show request to the running
// primary, and loading GTK and WebKit for that took several times as long as the hand-off
// itself (bench/run.sh). So this entry links no GUI library: it hands over when a primary
// answers, and otherwise replaces itself (same process, same arguments) with the window program
// beside it, whose start-up is the whole program's, its own primary check included.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/notifier.hpp"
#include "core/platform.hpp"
#include "core/single_instance.hpp"

namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop"};
constexpr const char* GUI_PROGRAM = "trelvo-desktop-gui";

}  // namespace

int main(int argc, char** argv) {
  using namespace trelvo;
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  log::setup_logging();

  auto [is_relaunch, relaunch_url] = notifier::relaunch_target_url(arguments);
  single_instance::Request request;
  request.kind = single_instance::requested_action(arguments);
  request.url = relaunch_url;
  request.activation_token = single_instance::activation_token_from_environment();
  bool handed_over = false;
  try {
    handed_over = single_instance::hand_over_if_primary_runs(request, [&] {
      if (is_relaunch)
        _log.info("Bu süreç bir bildirim/protokol tıklamasıyla başlatıldı (hedef url: " +
                  relaunch_url.value_or("yok") + ").");
      _log.info(single_instance::hand_over_log_line(request));
    });
  } catch (...) {
    // The window program checks again, and reports what fails.
  }
  if (handed_over) return 0;
  // Quitting has nothing to act on without a running program; a sign-out or a check starts it.
  if (request.kind == single_instance::Request::Kind::quit) return 0;

  // Beside this entry with links resolved, as the assets are.
  auto gui = std::filesystem::weakly_canonical(platform::executable_path()).parent_path() /
             GUI_PROGRAM;
  std::vector<char*> gui_argv{const_cast<char*>(gui.c_str())};
  for (int i = 1; i < argc; ++i) gui_argv.push_back(argv[i]);
  gui_argv.push_back(nullptr);
  ::execv(gui.c_str(), gui_argv.data());
  _log.error("Pencere programı başlatılamadı (" + gui.string() + "): " + std::strerror(errno),
             nullptr);
  return 0;
}
