#pragma once
// The program entry: single-instance hand-off, sign-in, and the account loop of sessions.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>
#include <mutex>

#include "core/config.hpp"
#include "core/event.hpp"
#include "core/single_instance.hpp"

namespace trelvo::app {

// Where the requests of other starts go in each phase of the program: the running session, the
// open sign-in dialog, or held for the next session. The channel's only handler, registered
// before the account loop begins, so that no request reaches a session that is half built.
class RequestRouter {
 public:
  explicit RequestRouter(std::shared_ptr<Event> exit_requested);

  // Any thread (the listener's, or the registering one's for requests held by the channel).
  void handle(const single_instance::Request& request);
  // The sign-in dialog is about to open: shows present it, a quit cancels it (at once when one
  // was asked for already).
  void dialog_opened(std::function<void()> present, std::function<void()> cancel);
  void dialog_closed();
  // The session is fully built: it gets, on this thread, what was held for it (a quit; else a
  // sign-out, then the last show with the last URL asked for), then every request until
  // session_ended.
  void session_ready(single_instance::RequestHandler handler);
  void session_ended();

 private:
  std::shared_ptr<Event> exit_requested_;
  std::mutex mutex_;  // guards everything below
  single_instance::RequestHandler session_;
  std::function<void()> present_dialog_;
  std::function<void()> cancel_dialog_;
  std::optional<single_instance::Request> held_show_;
  bool held_logout_ = false;
};

// The whole program; `arguments` is argv without the program name. Always returns 0.
int run(const std::vector<std::string>& arguments);

// A token to use: the stored one once verified (or unverifiable), else one from the sign-in
// dialog; no value when the user cancelled. Called between sessions: a second start meanwhile
// brings the dialog forward.
std::optional<std::string> ensure_logged_in(config::AppConfig& config, RequestRouter& router);
// Brings the start-at-login entry in line with the configuration; never fails.
void apply_autostart_preference(const config::AppConfig& config);

}  // namespace trelvo::app
