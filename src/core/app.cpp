#include "core/app.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>

#include "core/session.hpp"
#include "core/api_client.hpp"
#include "core/auth.hpp"
#include "core/autostart.hpp"
#include "core/log.hpp"
#include "core/notifier.hpp"
#include "core/platform.hpp"
#include "core/single_instance.hpp"
#include "core/target_page.hpp"
#include "core/toolkit.hpp"

namespace trelvo::app {
namespace {

constexpr log::Logger _log{"trelvo_desktop"};
constexpr const char* SESSION_EXPIRED = "Trelvo oturumunuz sona erdi, yeniden giriş yapın.";
// A second rejection by a poll this soon after the first is not put down to a passing fault.
constexpr auto REPEATED_REJECTION_WINDOW = std::chrono::minutes(5);

std::shared_ptr<config::AppConfig> load_config() {
  try {
    return config::AppConfig::load();
  } catch (...) {
    _log.error("Yapılandırma yüklenemedi, varsayılanlarla devam ediliyor.",
               std::current_exception());
    return std::make_shared<config::AppConfig>();
  }
}

// The stored token once verified (or unverifiable); no value when there is none or the
// service rejected it, which deletes it. Safe on any thread: it touches no GUI.
std::optional<std::string> stored_token(const config::AppConfig& config,
                                        bool* rejected = nullptr) {
  auto stored = auth::load_token(config.base_url());
  if (!stored || stored->empty()) return std::nullopt;
  try {
    api::TrelvoApiClient(config.base_url()).me(*stored);
    return stored;
  } catch (const api::AuthError&) {
    _log.info("Kayıtlı token artık geçersiz, yeniden giriş isteniyor.");
    auth::clear_token(config.base_url());
    if (rejected) *rejected = true;
    return std::nullopt;
  } catch (const api::ApiError& e) {
    _log.warning(std::string("Token doğrulanamadı (ağ hatası olabilir): ") + e.what() +
                     ". Mevcut token ile devam ediliyor.",
                 std::current_exception());
    return stored;
  }
}

// The first pass's stored_token, started before the display is opened: the secret store and the
// service take about as long as GTK's start-up (40-50 ms for the keyring alone, plus a round
// trip to the service), and neither needs the other. A promise rather than std::async, whose
// future would hold up an early return until the check ends.
std::future<std::optional<std::string>> check_stored_token_early(
    std::shared_ptr<const config::AppConfig> config) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  platform::start_detached([promise, config = std::move(config)] {
    platform::set_current_thread_name("trelvo-token");
    try {
      promise->set_value(stored_token(*config));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

// Tells the user what the log alone would keep from them; off the main thread, since the
// notification tool may take its time.
void tell_user(const std::string& title, const std::string& body) {
  api::Notification notification;
  notification.title = title;
  notification.body = body;
  try {
    platform::start_detached([notification] {
      platform::set_current_thread_name("trelvo-notify");
      notifier::notify(notification);
    });
  } catch (const std::system_error&) {
    notifier::notify(notification);
  }
}

// Why the dialog comes back of itself.
void tell_session_expired() { tell_user("Oturum sona erdi", SESSION_EXPIRED); }

// Why the next start asks again: a secret store that refused the token (KeePassXC's "Deny"),
// told once a run.
void tell_token_kept_in_memory() {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  tell_user("Giriş bilgisi saklanamadı",
            "Sistem anahtarlığı (keyring) token'ı kaydetmedi. Bu oturum açık kalacak; bir "
            "dahaki açılışta yeniden giriş istenecek.");
}

// A second start meanwhile brings the dialog forward, and the launcher's quit cancels it, which
// ends the program as the dialog's own "İptal" does.
std::optional<std::string> sign_in(config::AppConfig& config, RequestRouter& router) {
  auto dialog = std::make_shared<auth::LoginDialog>(config.base_url());
  router.dialog_opened([dialog] { dialog->present(); }, [dialog] { dialog->cancel(); });
  auto result = dialog->run();
  router.dialog_closed();
  if (!result) return std::nullopt;
  if (!auth::save_token(result->token, config.base_url())) tell_token_kept_in_memory();
  if (result->user.is_object()) {
    auto email = result->user.find("email");
    if (email != result->user.end() && email->is_string()) config.set_user_email(*email);
  }
  try {
    config.save();
  } catch (...) {
    // The token is stored already; the session can run without the e-mail on disk.
    _log.error("Yapılandırma kaydedilemedi.", std::current_exception());
  }
  _log.info("Giriş başarılı: " + config.user_email());
  return result->token;
}

}  // namespace

RequestRouter::RequestRouter(std::shared_ptr<Event> exit_requested)
    : exit_requested_(std::move(exit_requested)) {}

void RequestRouter::handle(const single_instance::Request& request) {
  using Kind = single_instance::Request::Kind;
  std::function<void()> act;
  {
    std::lock_guard lock(mutex_);
    if (session_) {
      act = [handler = session_, request] { handler(request); };
    } else if (request.kind == Kind::quit) {
      exit_requested_->set();
      act = cancel_dialog_;
    } else if (request.kind == Kind::show) {
      if (request.url && !request.url->empty()) held_show_ = request;
      else if (!held_show_) held_show_ = request;
      act = present_dialog_;
    } else if (request.kind == Kind::logout && cancel_dialog_) {
      act = [] { _log.info("Giriş penceresi açık; 'LOGOUT' isteğinin yapacağı bir şey yok."); };
    } else if (request.kind == Kind::logout) {
      held_logout_ = true;
    } else {
      act = [request] {
        _log.info("Çalışan bir oturum yok; '" + single_instance::wire_message(request) +
                  "' isteği yok sayıldı.");
      };
    }
  }
  if (act) act();
}

void RequestRouter::dialog_opened(std::function<void()> present, std::function<void()> cancel) {
  {
    std::lock_guard lock(mutex_);
    present_dialog_ = std::move(present);
    cancel_dialog_ = std::move(cancel);
    // A sign-out asked for before the dialog came is what the dialog is.
    held_logout_ = false;
  }
  if (exit_requested_->is_set()) cancel_dialog_();
}

void RequestRouter::dialog_closed() {
  std::lock_guard lock(mutex_);
  present_dialog_ = nullptr;
  cancel_dialog_ = nullptr;
}

void RequestRouter::session_ready(single_instance::RequestHandler handler) {
  using Request = single_instance::Request;
  std::vector<Request> held;
  {
    std::lock_guard lock(mutex_);
    session_ = handler;
    if (exit_requested_->is_set()) {
      held.push_back(Request{Request::Kind::quit, std::nullopt, std::nullopt});
    } else {
      if (held_logout_) held.push_back(Request{Request::Kind::logout, std::nullopt, std::nullopt});
      if (held_show_) held.push_back(*held_show_);
    }
    held_logout_ = false;
    held_show_.reset();
  }
  for (const auto& request : held) handler(request);
}

void RequestRouter::session_ended() {
  std::lock_guard lock(mutex_);
  session_ = nullptr;
}

std::optional<std::string> ensure_logged_in(config::AppConfig& config, RequestRouter& router) {
  if (auto token = stored_token(config)) return token;
  return sign_in(config, router);
}

void apply_autostart_preference(const config::AppConfig& config) {
  try {
    bool currently_enabled = autostart::is_enabled();
    if (config.autostart_enabled() && !currently_enabled)
      autostart::enable();
    else if (!config.autostart_enabled() && currently_enabled)
      autostart::disable();
  } catch (...) {
    _log.error("Otomatik başlatma tercihi uygulanamadı.", std::current_exception());
  }
}

int run(const std::vector<std::string>& arguments) {
  log::setup_logging();

  auto [is_relaunch, relaunch_url] = notifier::relaunch_target_url(arguments);
  if (is_relaunch)
    _log.info("Bu süreç bir bildirim/protokol tıklamasıyla başlatıldı (hedef url: " +
              relaunch_url.value_or("yok") + ").");

  single_instance::Request request;
  request.kind = single_instance::requested_action(arguments);
  request.url = relaunch_url;
  request.activation_token = single_instance::activation_token_from_environment();
  auto exit_requested = std::make_shared<Event>();
  // Registered before the listener can take a request, and for as long as the listener lives.
  auto router = std::make_shared<RequestRouter>(exit_requested);
  single_instance::set_request_handler(
      [router](const single_instance::Request& received) { router->handle(received); });
  bool primary = false;
  try {
    primary = single_instance::try_become_primary();
  } catch (...) {
    _log.error("Tek-kopya soketi oluşturulamadı.", std::current_exception());
  }
  if (!primary) {
    _log.info(single_instance::hand_over_log_line(request));
    single_instance::send_to_primary(request);
    return 0;
  }
  // Without a running program: nothing to quit; a check is the first poll of the start; a
  // sign-out forgets the stored token, so the start comes up on its sign-in dialog.
  if (request.kind == single_instance::Request::Kind::quit) return 0;

  notifier::ensure_windows_aumid();
  notifier::register_windows_protocol();
  _log.info("Trelvo Masaüstü Bildirim Uygulaması başlatılıyor.");
  auto config = load_config();
  if (request.kind == single_instance::Request::Kind::logout)
    auth::clear_token_in_background(config->base_url());
  auto first_token = check_stored_token_early(config);
  if (!gui::initialize()) {
    _log.error("Ekran açılamadı (DISPLAY ayarlı değil mi?), uygulama kapatılıyor.", nullptr);
    _log.info("Trelvo Masaüstü Bildirim Uygulaması kapatıldı.");
    return 0;
  }
  std::optional<std::string> pending_initial_url = relaunch_url;
  std::optional<std::chrono::steady_clock::time_point> last_rejection;
  bool rejected_by_poll = false;

  for (bool first = true; !exit_requested->is_set(); first = false) {
    std::optional<std::string> token;
    bool rejected = false;
    if (first) {
      try {
        token = first_token.get();
      } catch (...) {
        _log.error("Kayıtlı token denetlenemedi.", std::current_exception());
      }
    } else if (rejected_by_poll) {
      auto now = std::chrono::steady_clock::now();
      bool again = last_rejection && now - *last_rejection < REPEATED_REJECTION_WINDOW;
      last_rejection = now;
      if (again) {
        // A service that rejects polls but accepts the check would otherwise never end.
        _log.info("Token kısa süre içinde yeniden reddedildi, yeniden giriş isteniyor.");
        auth::clear_token(config->base_url());
        rejected = true;
      } else {
        token = stored_token(*config, &rejected);
      }
    } else {
      token = stored_token(*config, &rejected);
    }
    // A quit while the token was checked: no new session.
    if (exit_requested->is_set()) break;
    if (!token) {
      if (rejected_by_poll && rejected) tell_session_expired();
      token = sign_in(*config, *router);
    }
    if (exit_requested->is_set()) break;
    if (!token) {
      _log.info("Kullanıcı girişi iptal etti, uygulama kapatılıyor.");
      break;
    }
    apply_autostart_preference(*config);
    try {
      config->bind_last_notification_id(session::origin_text(config->base_url()));
    } catch (...) {
      _log.error("Son bildirim numarasının sunucusu kaydedilemedi.", std::current_exception());
    }
    session::SessionEnd end = session::SessionEnd::ended;
    try {
      end = session::run_session(config, *token, exit_requested, pending_initial_url,
                                 [router](single_instance::RequestHandler handler) {
                                   router->session_ready(std::move(handler));
                                 });
    } catch (...) {
      // Without a tray icon there would be no way to quit: end instead of running blind.
      router->session_ended();
      _log.error("Oturum başlatılamadı, uygulama kapatılıyor.", std::current_exception());
      break;
    }
    router->session_ended();
    pending_initial_url.reset();
    if (end == session::SessionEnd::ended) break;
    rejected_by_poll = end == session::SessionEnd::token_rejected;
  }

  _log.info("Trelvo Masaüstü Bildirim Uygulaması kapatıldı.");
  return 0;
}

}  // namespace trelvo::app
