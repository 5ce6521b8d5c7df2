#pragma once
// The notification poll loop that a session runs on its own thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/api_client.hpp"
#include "core/config.hpp"
#include "core/event.hpp"
#include "core/tray.hpp"

namespace trelvo::session {

inline constexpr std::chrono::milliseconds MIN_CHECKING_VISIBLE{600};
// A poll that brings more shows this many one by one and the rest as one summary, so that a
// week away does not hold the next poll for minutes.
inline constexpr std::size_t MAX_SHOWN_PER_POLL = 20;
// The stored id follows what the desktop has been handed, written at most this often.
inline constexpr std::chrono::milliseconds SHOWN_ID_SAVE_GAP{1000};

// What the poll loop works with; the session fills it with the real client, notifier and tray.
struct PollContext {
  std::function<api::PollResult(const std::string& token, std::int64_t after_id)> poll;
  std::function<void(const api::Notification&)> notify;
  std::function<void(bool checking)> set_checking;
  // What the last poll found of the service; may be empty.
  std::function<void(tray::ServiceState)> set_service_state;
  // After the flags, when the service has rejected the token; may be empty.
  std::function<void()> on_token_rejected;
  std::shared_ptr<config::AppConfig> config;
  std::string token;
  std::shared_ptr<Event> stop_event = std::make_shared<Event>();
  std::shared_ptr<Event> wake_event = std::make_shared<Event>();
  std::shared_ptr<Event> relogin_requested = std::make_shared<Event>();
  // Set with wake_event when the network came back or the computer woke: such a poll still
  // keeps min_wake_gap after the end of the one before.
  std::shared_ptr<Event> network_wake = std::make_shared<Event>();
  std::chrono::milliseconds min_wake_gap{config::MIN_POLL_INTERVAL_SECONDS * 1000};
  std::chrono::milliseconds poll_interval{config::DEFAULT_POLL_INTERVAL_SECONDS * 1000};
  std::chrono::milliseconds min_checking_visible = MIN_CHECKING_VISIBLE;
};

// A century: far beyond any wish, and far from the clock's overflow.
inline constexpr std::chrono::milliseconds MAX_POLL_INTERVAL{std::int64_t{100} * 366 * 24 * 3600 * 1000};

// The summary that stands for the notifications a poll does not show one by one.
api::Notification flood_summary(std::size_t count, std::int64_t last_id);

// The larger of the configured interval and the floor of 15 seconds, saturated at
// MAX_POLL_INTERVAL.
std::chrono::milliseconds effective_poll_interval(std::int64_t configured_seconds);

// Tells when a poll is worth trying before the interval is out: the network came back, or the
// computer woke from sleep. One per session, made and destroyed on the main thread.
class WakeWatch {
 public:
  virtual ~WakeWatch() = default;
};
// The platform's (platform/<os>/wake_watch.cpp); `on_wake` may be called on any thread.
std::unique_ptr<WakeWatch> make_native_wake_watch(std::function<void()> on_wake);

// What the back-ends share: only a network that turns available after it was not is a wake.
class NetworkReturn {
 public:
  explicit NetworkReturn(bool available) : available_(available) {}
  bool returned(bool available) {
    bool back = available && !available_;
    available_ = available;
    return back;
  }

 private:
  bool available_;
};

// Called on the poll thread.
void poll_once(const PollContext& context);
void poll_loop(const PollContext& context);

}  // namespace trelvo::session
