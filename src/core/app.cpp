#include "core/app.hpp"

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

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
std::optional<std::string> stored_token(const config::AppConfig& config) {
  auto stored = auth::load_token(config.base_url());
  if (!stored || stored->empty()) return std::nullopt;
  try {
    api::TrelvoApiClient(config.base_url()).me(*stored);
    return stored;
  } catch (const api::AuthError&) {
    _log.info("Kayıtlı token artık geçersiz, yeniden giriş isteniyor.");
    auth::clear_token(config.base_url());
    return std::nullopt;
  } catch (const api::ApiError& e) {
    _log.warning(std::string("Token doğrulanamadı (ağ hatası olabilir): ") + e.what() +
                 ". Mevcut token ile devam ediliyor.");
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
  std::thread([promise, config = std::move(config)] {
    platform::set_current_thread_name("trelvo-token");
    try {
      promise->set_value(stored_token(*config));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  return future;
}

// The log alone would leave the user wondering why the next start asks again (a secret store
// that refused, as KeePassXC's "Deny" does): they are told once a run, on a thread of its own,
// since a notification may take its tool's time.
void tell_token_kept_in_memory() {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  api::Notification note;
  note.type = "system";
  note.title = "Giriş bilgisi saklanamadı";
  note.body = "Sistem anahtarlığı (keyring) token'ı kaydetmedi. Bu oturum açık kalacak; bir "
              "dahaki açılışta yeniden giriş istenecek.";
  try {
    std::thread([note] {
      platform::set_current_thread_name("trelvo-store-note");
      notifier::notify(note);
    }).detach();
  } catch (const std::system_error&) {
  }
}

// After a session the request handler is still that session's, whose window is gone: a second
// start then brings the dialog forward instead, and the launcher's quit cancels the dialog,
// which ends the program as the dialog's own "İptal" does. Before the first session requests
// stay held.
std::optional<std::string> sign_in(config::AppConfig& config, bool after_session) {
  auto dialog = std::make_shared<auth::LoginDialog>(config.base_url());
  if (after_session)
    single_instance::set_request_handler(
        [open = std::weak_ptr<auth::LoginDialog>(dialog)](const single_instance::Request& request) {
          auto dialog = open.lock();
          if (!dialog) return;
          using Kind = single_instance::Request::Kind;
          if (request.kind == Kind::show) dialog->present();
          else if (request.kind == Kind::quit) dialog->cancel();
        });
  auto result = dialog->run();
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

std::optional<std::string> ensure_logged_in(config::AppConfig& config) {
  if (auto token = stored_token(config)) return token;
  return sign_in(config, true);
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
  bool primary = false;
  try {
    primary = single_instance::try_become_primary();
  } catch (...) {
    _log.error("Tek-kopya soketi oluşturulamadı.", std::current_exception());
  }
  if (!primary) {
    _log.info(
        "Zaten çalışan bir Trelvo kopyası tespit edildi - yeni bir uygulama penceresi AÇILMIYOR, "
        "mevcut kopyaya 'beni göster' sinyali gönderiliyor.");
    single_instance::send_to_primary(request);
    return 0;
  }
  if (request.kind != single_instance::Request::Kind::show) return 0;

  notifier::ensure_windows_aumid();
  notifier::register_windows_protocol();
  _log.info("Trelvo Masaüstü Bildirim Uygulaması başlatılıyor.");
  auto config = load_config();
  auto first_token = check_stored_token_early(config);
  if (!gui::initialize()) {
    _log.error("Ekran açılamadı (DISPLAY ayarlı değil mi?), uygulama kapatılıyor.", nullptr);
    _log.info("Trelvo Masaüstü Bildirim Uygulaması kapatıldı.");
    return 0;
  }
  auto exit_requested = std::make_shared<Event>();
  std::optional<std::string> pending_initial_url = relaunch_url;

  while (!exit_requested->is_set()) {
    std::optional<std::string> token;
    if (first_token.valid()) {
      try {
        token = first_token.get();
      } catch (...) {
        _log.error("Kayıtlı token denetlenemedi.", std::current_exception());
      }
      if (!token) token = sign_in(*config, false);
    } else {
      token = ensure_logged_in(*config);
    }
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
    bool want_relogin = false;
    try {
      want_relogin = session::run_session(config, *token, exit_requested, pending_initial_url);
    } catch (...) {
      // Without a tray icon there would be no way to quit: end instead of running blind.
      _log.error("Oturum başlatılamadı, uygulama kapatılıyor.", std::current_exception());
      break;
    }
    pending_initial_url.reset();
    if (!want_relogin) break;
  }

  _log.info("Trelvo Masaüstü Bildirim Uygulaması kapatıldı.");
  return 0;
}

}  // namespace trelvo::app
