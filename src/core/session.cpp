#include "core/session.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/auth.hpp"
#include "core/log.hpp"
#include "core/notifier.hpp"
#include "core/platform.hpp"
#include "core/resources.hpp"
#include "core/single_instance.hpp"
#include "core/toolkit.hpp"
#include "core/tray.hpp"
#include "core/webview.hpp"

namespace trelvo::session {
namespace {

constexpr log::Logger _log{"trelvo_desktop"};
constexpr auto POLL_JOIN_TIMEOUT = std::chrono::seconds(5);
// A sign-out waits this long at most for the web view to drop the service's cookies.
constexpr auto COOKIE_REMOVAL_LIMIT = std::chrono::seconds(5);

void start_named_thread(const char* name, std::function<void()> body) {
  platform::start_detached([name, body = std::move(body)] {
    platform::set_current_thread_name(name);
    body();
  });
}

}  // namespace

const char* const LOADING_HTML =
    "<!doctype html><html><head><meta charset=\"utf-8\">\n"
    "<style>\n"
    "  html,body{margin:0;padding:0;height:100%;background:#0b0d17;\n"
    "    display:flex;align-items:center;justify-content:center;\n"
    "    font-family:-apple-system,Segoe UI,Roboto,Arial,sans-serif;}\n"
    "  .wrap{text-align:center;color:#c7c9da;}\n"
    "  .spinner{width:44px;height:44px;margin:0 auto 18px;border-radius:50%;\n"
    "    border:4px solid rgba(255,255,255,0.12);\n"
    "    border-top-color:#7c5cff;\n"
    "    animation:spin 0.9s linear infinite;}\n"
    "  @keyframes spin{to{transform:rotate(360deg);}}\n"
    "  .txt{font-size:15px;font-weight:500;}\n"
    "</style></head>\n"
    "<body><div class=\"wrap\"><div class=\"spinner\"></div>\n"
    "<div class=\"txt\">Trelvo y&uuml;kleniyor&hellip;</div></div></body></html>";

namespace {

std::optional<std::string> one_time_link(api::TrelvoApiClient& client, const std::string& token) {
  try {
    return client.get_desktop_sso_url(token);
  } catch (...) {
    _log.warning(
        "Tek kullanımlık web oturum linki alınamadı, doğrudan giriş sayfası yüklenecek (internet "
        "yok ya da sunucu geçici olarak ulaşılamıyor olabilir).",
        std::current_exception());
    return std::nullopt;
  }
}

}  // namespace

std::string resolve_webview_url(api::TrelvoApiClient& client, const std::string& token,
                                const std::string& base_url) {
  return one_time_link(client, token).value_or(base_url + "/login");
}

std::vector<std::string> browser_pages(api::TrelvoApiClient& client, const std::string& token,
                                       const std::string& base_url,
                                       const std::optional<std::string>& target) {
  std::vector<std::string> pages;
  if (auto link = one_time_link(client, token)) pages.push_back(*link);
  if (target) pages.push_back(*target);
  if (pages.empty()) pages.push_back(base_url + "/login");
  return pages;
}

namespace {

// Everything a session's threads share; threads that outlive the session keep it alive.
struct SessionState {
  std::shared_ptr<config::AppConfig> config;
  std::string token;
  std::string base_url;
  std::shared_ptr<Event> exit_requested;
  std::optional<std::string> initial_url;
  std::shared_ptr<api::TrelvoApiClient> client;
  PollContext poll;
  Event really_quitting;
  Event poll_done;
  std::atomic<bool> signing_out{false};
  std::atomic<bool> token_rejected{false};
  // Until the first page (the one-time link or its fallback) has loaded, a page asked for waits,
  // so that it cannot replace the navigation that signs the window in; the last one asked wins.
  std::mutex first_page_lock;
  bool first_page_loaded = false;
  std::optional<std::string> waiting_target;
  std::shared_ptr<webview::WebWindow> window;
  std::shared_ptr<tray::TrayApp> tray_app;
};

void show_and_restore(webview::WebWindow& window,
                      const std::optional<std::string>& activation_token = std::nullopt) {
  window.show(activation_token);
  window.restore();
}

// The URL resolved against the service origin when it is one of the service's pages.
std::optional<std::string> allowed_target(const SessionState& state, const std::string& url) {
  std::string target = resolve_target(url, state.base_url);
  if (is_allowed_target(target, state.base_url)) return target;
  _log.warning("Hizmet adresi dışındaki hedef açılmadı: " + url);
  return std::nullopt;
}

void on_notification_clicked(const std::shared_ptr<SessionState>& state,
                             const std::optional<std::string>& url,
                             const std::optional<std::string>& activation_token) {
  try {
    // The page first: a window whose page was put away while hidden would otherwise load its
    // old page on show, only to leave it at once.
    if (url && !url->empty()) {
      if (auto target = allowed_target(*state, *url)) {
        std::unique_lock lock(state->first_page_lock);
        if (state->first_page_loaded) {
          lock.unlock();
          state->window->load_url(*target);
        } else {
          state->waiting_target = std::move(target);
        }
      }
    }
    show_and_restore(*state->window, activation_token);
  } catch (...) {
    _log.warning("Bildirime tıklanınca pencere öne getirilemedi.", std::current_exception());
  }
}

void teardown(const std::shared_ptr<SessionState>& state) {
  state->poll.stop_event->set();
  state->poll.wake_event->set();
  state->tray_app->stop();
  state->really_quitting.set();
  try {
    state->window->destroy();
  } catch (...) {
  }
}

// The next person to sign in must not find the previous account signed in in the web view,
// should the window fall back to the web application's own sign-in page: the service's
// cookies go before the window does. A removal that does not end in time holds up no sign-out.
void remove_cookies_then_teardown(const std::shared_ptr<SessionState>& state) {
  auto removed = std::make_shared<Event>();
  auto finish = [state, removed, once = std::make_shared<std::atomic<bool>>(false)] {
    removed->set();
    if (!once->exchange(true)) teardown(state);
  };
  auto host = origin_host(state->base_url);
  if (!host) return finish();
  try {
    state->window->remove_cookies(*host, [finish](bool) { finish(); });
  } catch (...) {
    _log.warning("Oturum çerezleri silinemedi.", std::current_exception());
    return finish();
  }
  try {
    start_named_thread("trelvo-cookies", [removed, finish] {
      removed->wait_for(COOKIE_REMOVAL_LIMIT);
      finish();
    });
  } catch (const std::system_error&) {
    // Without the bound the sign-out still ends when the removal does.
  }
}

// Called on the "trelvo-initial-url" thread.
void load_real_url(const std::shared_ptr<SessionState>& state) {
  std::weak_ptr<SessionState> weak = state;
  auto open_target = [weak] {
    auto state = weak.lock();
    if (!state) return;
    std::optional<std::string> target;
    {
      std::lock_guard lock(state->first_page_lock);
      state->first_page_loaded = true;
      target = std::exchange(state->waiting_target, std::nullopt);
    }
    if (!target) return;
    try {
      state->window->load_url(*target);
    } catch (...) {
      _log.warning("Bildirimin hedef adresine geçilemedi.", std::current_exception());
    }
  };
  if (state->window->opens_in_browser()) {
    // Each show signs the browser in afresh; only a first start's target opens now.
    bool has_target = false;
    {
      std::lock_guard lock(state->first_page_lock);
      has_target = state->waiting_target.has_value();
    }
    open_target();  // the first page is the browser's: what waits opens now
    if (!has_target) return;
    try {
      state->window->show();
    } catch (...) {
      _log.warning("Bildirimin hedef adresine geçilemedi.", std::current_exception());
    }
    return;
  }
  try {
    state->window->load_url(resolve_webview_url(*state->client, state->token, state->base_url),
                            std::move(open_target));
  } catch (...) {
    _log.warning("Gerçek sayfaya geçilemedi, yükleniyor ekranında kalınacak.",
                 std::current_exception());
  }
}

}  // namespace

SessionEnd run_session(const std::shared_ptr<config::AppConfig>& config, const std::string& token,
                       const std::shared_ptr<Event>& exit_requested,
                       const std::optional<std::string>& initial_url,
                       const std::function<void(single_instance::RequestHandler)>& take_requests) {
  auto state = std::make_shared<SessionState>();
  state->config = config;
  state->token = token;
  state->base_url = config->base_url();
  state->exit_requested = exit_requested;
  state->initial_url = initial_url;
  if (initial_url && !initial_url->empty())
    state->waiting_target = allowed_target(*state, *initial_url);
  state->client = std::make_shared<api::TrelvoApiClient>(state->base_url);

  auto& poll = state->poll;
  poll.config = config;
  poll.token = token;
  poll.poll_interval = effective_poll_interval(config->poll_interval_seconds());
  poll.poll = [client = state->client](const std::string& t, std::int64_t after_id) {
    return client->poll_notifications(t, after_id);
  };
  poll.notify = [](const api::Notification& n) { notifier::notify(n); };

  webview::WindowOptions options;
  options.title = WINDOW_TITLE;
  options.html = LOADING_HTML;
  options.width = WINDOW_WIDTH;
  options.height = WINDOW_HEIGHT;
  options.min_width = WINDOW_MIN_WIDTH;
  options.min_height = WINDOW_MIN_HEIGHT;
  options.browser_pages = [client = state->client, token,
                           base_url = state->base_url](const std::optional<std::string>& target) {
    return browser_pages(*client, token, base_url, target);
  };
  options.service_origin = state->base_url;
  state->window = std::make_shared<webview::WebWindow>(std::move(options));

  std::weak_ptr<SessionState> weak = state;
  state->window->set_closing_handler([weak] {
    auto state = weak.lock();
    if (!state || state->really_quitting.is_set()) return true;
    try {
      state->window->hide();
    } catch (...) {
      _log.warning("Pencere gizlenemedi.", std::current_exception());
    }
    return false;
  });

  auto on_poll_now = [weak] {
    if (auto state = weak.lock()) state->poll.wake_event->set();
  };
  // The tray's actions run on the GUI thread: a secret store that does not answer, or waits on
  // its unlock prompt, must hold neither the window nor the sign-in dialog, so the removal runs
  // on a thread of its own and logs its own outcome.
  auto on_logout = [weak] {
    auto state = weak.lock();
    if (!state || state->signing_out.exchange(true)) return;
    auth::clear_token_in_background(state->base_url);
    state->poll.relogin_requested->set();
    remove_cookies_then_teardown(state);
  };
  auto on_quit = [weak] {
    auto state = weak.lock();
    if (!state) return;
    state->exit_requested->set();
    teardown(state);
  };
  auto on_show_window = [weak] {
    auto state = weak.lock();
    if (!state) return;
    try {
      show_and_restore(*state->window);
    } catch (...) {
      _log.warning("Pencere gösterilemedi.", std::current_exception());
    }
  };
  // Handed over once everything it reaches exists, and taken back by the account loop when the
  // session has ended. The launcher's menu actions are the tray's own.
  auto requests =
      [weak, on_poll_now, on_logout, on_quit](const single_instance::Request& request) {
        auto state = weak.lock();
        if (!state) return;
        using Kind = single_instance::Request::Kind;
        switch (request.kind) {
          case Kind::show:
            on_notification_clicked(state, request.url, request.activation_token);
            break;
          case Kind::poll_now:
            on_poll_now();
            break;
          case Kind::logout:
            on_logout();
            break;
          case Kind::quit:
            on_quit();
            break;
        }
      };
  // A click on a notification takes the path of a click on a Windows toast.
  notifier::set_click_target(
      {[base_url = state->base_url](const std::string& url) { return is_allowed_target(url, base_url); },
       [weak](const std::string& url, const std::optional<std::string>& activation_token) {
         if (auto state = weak.lock()) on_notification_clicked(state, url, activation_token);
       },
       [weak](const notifier::WindowsToast& toast, const std::optional<std::string>& url) {
         auto state = weak.lock();
         if (!state || !state->tray_app) return false;
         state->tray_app->show_balloon(toast.title, toast.message, [url] {
           notifier::open_clicked(url.value_or(""), std::nullopt);
         });
         return true;
       }});
  state->tray_app = std::make_shared<tray::TrayApp>(on_poll_now, on_logout, on_quit, on_show_window);
  // Until a tray shows the icon, a hidden window could not be brought back.
  state->window->set_minimize_on_close(true);
  state->tray_app->set_shown_handler([weak](bool shown) {
    auto state = weak.lock();
    if (!state) return;
    state->window->set_minimize_on_close(!shown);
    // A window closed to a tray that has gone would be out of reach: it comes back minimised.
    if (!shown) state->window->reveal_minimised();
  });
  // Ends the session: the account loop checks the stored token again.
  poll.on_token_rejected = [weak] {
    auto state = weak.lock();
    if (!state) return;
    state->token_rejected = true;
    teardown(state);
  };
  poll.set_checking = [tray_app = std::weak_ptr<tray::TrayApp>(state->tray_app)](bool checking) {
    if (auto tray = tray_app.lock()) tray->set_checking(checking);
  };
  poll.set_service_state = [tray_app = std::weak_ptr<tray::TrayApp>(state->tray_app)](
                               tray::ServiceState service) {
    if (auto tray = tray_app.lock()) tray->set_service_state(service);
  };

  // Gone with the session, on this thread, before the poll state it sets.
  auto wake_watch = make_native_wake_watch([weak] {
    if (auto state = weak.lock()) {
      state->poll.network_wake->set();
      state->poll.wake_event->set();
    }
  });

  start_named_thread("trelvo-poll", [state] {
    poll_loop(state->poll);
    state->poll_done.set();
  });

  state->window->run(
      [weak, &take_requests, requests] {
        auto state = weak.lock();
        if (!state) return;
        try {
          state->tray_app->run_detached();
        } catch (...) {
          // Without its tray the session would leave no way to quit: it ends instead.
          _log.error("Tepsi ikonu başlatılamadı, uygulama kapatılıyor.", std::current_exception());
          state->exit_requested->set();
          teardown(state);
          return;
        }
        start_named_thread("trelvo-initial-url", [state] { load_real_url(state); });
        take_requests(requests);
      },
      resources::webview_icon_path().string(), false, config::webview_data_dir().string());

  poll.stop_event->set();
  poll.wake_event->set();
  state->tray_app->stop();
  // A poll still waiting for the network finishes on its own; the session does not wait.
  gui::wait_dispatching(state->poll_done, POLL_JOIN_TIMEOUT);
  if (!poll.relogin_requested->is_set()) return SessionEnd::ended;
  return state->token_rejected ? SessionEnd::token_rejected : SessionEnd::signed_out;
}

}  // namespace trelvo::session
