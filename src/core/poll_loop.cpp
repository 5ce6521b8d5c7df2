#include "core/poll_loop.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"

namespace trelvo::session {
namespace {

constexpr log::Logger _log{"trelvo_desktop"};

}  // namespace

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
    for (const auto& text : skipped) _log.warning(text);
    std::stable_sort(notifications.begin(), notifications.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });
    // A session that ended during the request has a successor that asks for the same ids.
    auto ended = [&] { return context.stop_event->is_set(); };
    for (const auto& notification : notifications) {
      if (ended()) break;
      context.notify(notification);
    }
    if (!ended() && last_id != 0 && last_id > context.config->last_notification_id())
      context.config->update_last_notification_id(last_id);
  } catch (const api::AuthError&) {
    _log.info("Polling sırasında token geçersiz hale geldi, yeniden giriş istenecek.");
    context.relogin_requested->set();
    context.stop_event->set();
    context.wake_event->set();
  } catch (const api::ApiError& e) {
    _log.warning(std::string("Bildirim yoklaması başarısız (geçici olabilir): ") + e.what());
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
    context.wake_event->wait_for(context.poll_interval);
    context.wake_event->clear();
  }
}

}  // namespace trelvo::session
