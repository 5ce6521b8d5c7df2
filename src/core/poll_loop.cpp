#include "core/poll_loop.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"
#include "core/target_page.hpp"

namespace trelvo::session {
namespace {

constexpr log::Logger _log{"trelvo_desktop"};

// Keeps the stored id right behind what the desktop has been handed, so that a quit, a sign-out
// or a crash in the middle of a batch shows none of it again, at no more than one write of the
// file per gap. Only the last write reports its failure: one warning per poll, as before.
class ShownIdSaver {
 public:
  ShownIdSaver(config::AppConfig& config, std::chrono::milliseconds gap)
      : config_(config), gap_(gap), written_(config.last_notification_id()), pending_(written_) {}

  void shown(std::int64_t id) {
    pending_ = std::max(pending_, id);
    if (std::chrono::steady_clock::now() - last_write_ < gap_) return;
    try {
      write();
    } catch (...) {
      // The last write tells of it.
    }
  }

  void finish() { write(); }

 private:
  void write() {
    if (pending_ <= written_) return;
    last_write_ = std::chrono::steady_clock::now();
    // A failed write has moved the id on in memory already; the file is then written as it is.
    if (config_.last_notification_id() < pending_)
      config_.update_last_notification_id(pending_);
    else
      config_.save();
    written_ = pending_;
  }

  config::AppConfig& config_;
  std::chrono::milliseconds gap_;
  std::int64_t written_;
  std::int64_t pending_;
  std::chrono::steady_clock::time_point last_write_{};
};

void set_state(const PollContext& context, tray::ServiceState state) {
  if (context.set_service_state) context.set_service_state(state);
}

}  // namespace

api::Notification flood_summary(std::size_t count, std::int64_t last_id) {
  api::Notification summary;
  summary.id = last_id;
  summary.body = "ve " + std::to_string(count) + " bildirim daha";
  return summary;
}

std::chrono::milliseconds effective_poll_interval(std::int64_t configured_seconds) {
  auto seconds = std::clamp(configured_seconds, config::MIN_POLL_INTERVAL_SECONDS,
                            MAX_POLL_INTERVAL.count() / 1000);
  return std::chrono::seconds(seconds);
}

void poll_once(const PollContext& context) {
  context.set_checking(true);
  auto started = std::chrono::steady_clock::now();
  try {
    auto [notifications, last_id, skipped] =
        context.poll(context.token, context.config->last_notification_id());
    set_state(context, tray::ServiceState::connected);
    for (const auto& text : skipped) _log.warning(text);
    std::stable_sort(notifications.begin(), notifications.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });
    // A relative link ("/tasks/7") names a page of the service; every back-end gets it whole.
    for (auto& notification : notifications)
      if (notification.url)
        notification.url = resolve_target(*notification.url, context.config->base_url());
    // A session that ended during the request has a successor that asks for the same ids.
    auto ended = [&] { return context.stop_event->is_set(); };
    ShownIdSaver saver(*context.config, SHOWN_ID_SAVE_GAP);
    std::size_t shown = 0;
    for (; shown < notifications.size() && shown < MAX_SHOWN_PER_POLL && !ended(); ++shown) {
      context.notify(notifications[shown]);
      saver.shown(notifications[shown].id);
    }
    if (shown == MAX_SHOWN_PER_POLL && shown < notifications.size() && !ended()) {
      context.notify(flood_summary(notifications.size() - shown, notifications.back().id));
      shown = notifications.size();
      saver.shown(notifications.back().id);
    }
    if (shown == notifications.size() && !ended() && last_id != 0) saver.shown(last_id);
    saver.finish();
  } catch (const api::AuthError&) {
    _log.info("Polling sırasında token geçersiz hale geldi, yeniden giriş istenecek.");
    context.relogin_requested->set();
    context.stop_event->set();
    context.wake_event->set();
    set_state(context, tray::ServiceState::sign_in_needed);
    if (context.on_token_rejected) context.on_token_rejected();
  } catch (const api::ApiError& e) {
    // With the failure: a network fault's own words are written below the Turkish message.
    _log.warning(std::string("Bildirim yoklaması başarısız (geçici olabilir): ") + e.what(),
                 std::current_exception());
    // A status means the service answered, only not as it should.
    set_state(context, e.status_code() ? tray::ServiceState::failing
                                       : tray::ServiceState::unreachable);
  } catch (const std::exception& e) {
    // A failed configuration write or a fault inside notify: reported like a failed poll,
    // so that polling goes on at the next turn.
    _log.warning(std::string("Bildirim yoklaması başarısız (geçici olabilir): ") + e.what(),
                 std::current_exception());
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed < context.min_checking_visible)
    std::this_thread::sleep_for(context.min_checking_visible - elapsed);
  context.set_checking(false);
}

void poll_loop(const PollContext& context) {
  while (!context.stop_event->is_set()) {
    poll_once(context);
    if (context.stop_event->is_set()) return;
    auto ended = std::chrono::steady_clock::now();
    context.wake_event->wait_for(context.poll_interval);
    context.wake_event->clear();
    // The network or a resume woke the loop: a flapping link must not poll faster than the
    // floor, while the user's check-now and a stop still cut the wait short.
    while (context.network_wake->is_set() && !context.stop_event->is_set()) {
      context.network_wake->clear();
      auto due = ended + context.min_wake_gap;
      auto now = std::chrono::steady_clock::now();
      if (now >= due) break;
      context.wake_event->wait_for(due - now);
      context.wake_event->clear();
    }
  }
}

}  // namespace trelvo::session
