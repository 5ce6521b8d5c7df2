#include "core/webview.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/notifier.hpp"
#include "core/platform.hpp"
#include "core/toolkit.hpp"
#include "core/utf8.hpp"

namespace trelvo::webview {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.webview"};

constexpr const char* CLOSED = "Pencere kapatılmış.";
constexpr const char* NOT_ANSWERING =
    "Pencere işlemi zamanında yapılamadı: ana döngü yanıt vermiyor.";
constexpr auto CRASH_WINDOW = std::chrono::minutes(1);

// Long enough for any real attachment name, short enough for every file system's 255 bytes
// once " (99).ext" is added.
constexpr std::size_t MAX_NAME_BYTES = 200;

constexpr std::array<double, 13> ZOOM_LEVELS = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                                1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

std::string lower_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(u));
  }
  return scheme;
}

bool is_control(std::string_view sequence) {
  if (sequence.size() == 1) {
    auto c = static_cast<unsigned char>(sequence[0]);
    return c < 0x20 || c == 0x7f;
  }
  // C1 controls U+0080 to U+009F.
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
         static_cast<unsigned char>(sequence[1]) < 0xa0;
}

}  // namespace

ExternalTarget classify_external_uri(std::string_view uri) {
  auto scheme = lower_scheme(uri);
  if (scheme == "http" || scheme == "https") return ExternalTarget::browser;
  if (scheme == "mailto") return ExternalTarget::mail;
  return ExternalTarget::refused;
}

std::string safe_download_name(std::string_view suggested) {
  auto text = utf8::replace_invalid(suggested);
  // Both separators: a name made on Windows may carry backslashes.
  auto slash = text.find_last_of("/\\");
  if (slash != std::string::npos) text.erase(0, slash + 1);

  std::string name;
  for (std::size_t i = 0; i < text.size();) {
    auto length = utf8::sequence_at(text, i).length;
    std::string_view sequence(text.data() + i, length);
    if (!is_control(sequence)) name += sequence;
    i += length;
  }
  auto first = name.find_first_not_of(". ");
  name.erase(0, first == std::string::npos ? name.size() : first);
  while (!name.empty() && name.back() == ' ') name.pop_back();

  if (name.size() > MAX_NAME_BYTES) {
    auto dot = name.rfind('.');
    std::string extension;
    if (dot != std::string::npos && name.size() - dot <= 16) extension = name.substr(dot);
    std::string stem;
    for (std::size_t i = 0; i < name.size();) {
      auto length = utf8::sequence_at(name, i).length;
      if (stem.size() + length + extension.size() > MAX_NAME_BYTES) break;
      stem.append(name, i, length);
      i += length;
    }
    name = stem + extension;
  }
  return name.empty() ? std::string(DEFAULT_DOWNLOAD_NAME) : name;
}

std::filesystem::path unique_download_path(
    const std::filesystem::path& directory, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& taken) {
  auto in_use = [&](const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored)) ||
           (taken && taken(path));
  };
  auto candidate = directory / name;
  if (!in_use(candidate)) return candidate;

  auto dot = name.rfind('.');
  if (dot == 0) dot = std::string::npos;
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (int i = 1;; ++i) {
    candidate = directory / (stem + " (" + std::to_string(i) + ")" + extension);
    if (!in_use(candidate)) return candidate;
  }
}

double next_zoom_level(double current, int direction) {
  constexpr double EPSILON = 0.001;
  if (direction > 0) {
    for (double level : ZOOM_LEVELS)
      if (level > current + EPSILON) return level;
    return ZOOM_LEVELS.back();
  }
  for (auto it = ZOOM_LEVELS.rbegin(); it != ZOOM_LEVELS.rend(); ++it)
    if (*it < current - EPSILON) return *it;
  return ZOOM_LEVELS.front();
}

Size fitted_minimum(Size minimum, Size work_area, Size decorations) {
  auto fit = [](int least, int room) { return std::max(1, std::min(least, room)); };
  return {fit(minimum.width, work_area.width - decorations.width),
          fit(minimum.height, work_area.height - decorations.height)};
}

Size fitted_size(Size wished, Size work_area, Size decorations, Size minimum) {
  auto least = fitted_minimum(minimum, work_area, decorations);
  auto fit = [](int want, int room, int least) { return std::max(least, std::min(want, room)); };
  return {fit(wished.width, work_area.width - decorations.width, least.width),
          fit(wished.height, work_area.height - decorations.height, least.height)};
}

bool domain_covers_host(std::string_view domain, std::string_view host) {
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (domain.empty()) return false;
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) &&
          host[host.size() - domain.size() - 1] == '.');
}

std::string html_escape(std::string_view text) {
  // Byte by byte like g_markup_escape_text: U+0085 stays, the other C1 controls are escaped.
  std::string escaped;
  escaped.reserve(text.size());
  auto reference = [&](unsigned code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "&#x%x;", code);
    escaped += buffer;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': escaped += "&amp;"; continue;
      case '<': escaped += "&lt;"; continue;
      case '>': escaped += "&gt;"; continue;
      case '\'': escaped += "&apos;"; continue;
      case '"': escaped += "&quot;"; continue;
      default: break;
    }
    if ((c >= 0x1 && c <= 0x8) || c == 0xb || c == 0xc || (c >= 0xe && c <= 0x1f) || c == 0x7f) {
      reference(c);
      continue;
    }
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned code = static_cast<unsigned char>(text[i + 1]);
      if ((code >= 0x80 && code <= 0x84) || (code >= 0x86 && code <= 0x9f)) {
        reference(code);
        ++i;
        continue;
      }
    }
    escaped += static_cast<char>(c);
  }
  return escaped;
}

std::string error_page(const std::string& target, const std::string& reason) {
  std::string href = classify_external_uri(target) == ExternalTarget::browser
                         ? html_escape(target)
                         : std::string("about:blank");
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Trelvo - Sayfa görüntülenemedi</title>
<style>
  html,body{margin:0;padding:0;height:100%;background:#0b0d17;
    display:flex;align-items:center;justify-content:center;
    font-family:-apple-system,Segoe UI,Roboto,Arial,sans-serif;}
  .wrap{text-align:center;color:#c7c9da;max-width:28em;padding:0 1em;}
  h1{font-size:18px;font-weight:600;margin:0 0 10px;}
  p{font-size:14px;margin:0 0 22px;}
  a{display:inline-block;padding:9px 20px;border-radius:6px;background:#7c5cff;
    color:#fff;text-decoration:none;font-size:14px;font-weight:500;}
</style></head>
<body><div class="wrap"><h1>Sayfa görüntülenemedi</h1>
<p>)" + html_escape(reason) + R"(</p>
<a id="reload" href=")" +
         href + R"(">Yeniden Yükle</a></div></body></html>)";
}

namespace {

std::string termination_reason(ProcessEnd end) {
  return end.memory_limit ? "bellek sınırı aşıldı" : "çöktü";
}

std::string scheme_of(const std::string& uri) {
  auto colon = uri.find(':');
  return colon == std::string::npos ? uri : uri.substr(0, colon);
}

}  // namespace

WindowEngine::WindowEngine(WindowOptions window_options)
    : options_(std::move(window_options)),
      // The task holds the engine: a destroy sent by the handle's destructor still finds it.
      queue_([this] { post_impl([engine = shared_from_this()] { engine->queue_.run_queued(); }); },
             CALL_TIMEOUT) {
  queue_.failed = [](std::exception_ptr failure) {
    _log.error("Sıradaki pencere işlemi yapılamadı.", failure);
  };
}

void WindowEngine::require_window() const {
  if (destroyed_) throw WindowError(CLOSED);
}

void WindowEngine::call(std::function<void(WindowEngine&)> operation) {
  if (destroyed_) throw WindowError(CLOSED);
  try {
    queue_.call([&] { operation(*this); }, NOT_ANSWERING);
  } catch (const WindowError&) {
    throw;
  } catch (const std::exception& failure) {
    throw WindowError(failure.what());
  }
}

void WindowEngine::release() {
  // Toolkit objects go on the main thread, later when this is another one.
  auto destroy = [this] {
    if (!destroyed_) destroy_impl();
  };
  if (queue_.on_owner())
    destroy();
  else
    queue_.send(destroy);
}

void WindowEngine::set_closing_handler(std::function<bool()> handler) {
  std::lock_guard lock(handlers_mutex_);
  closing_handler_ = std::move(handler);
}

void WindowEngine::set_minimize_on_close(bool minimize) { minimize_on_close_ = minimize; }

int WindowEngine::add_loaded_handler(std::function<void()> handler) {
  std::lock_guard lock(handlers_mutex_);
  int id = next_handler_id_++;
  loaded_handlers_.emplace_back(id, std::move(handler));
  return id;
}

void WindowEngine::remove_loaded_handler(int id) {
  std::lock_guard lock(handlers_mutex_);
  std::erase_if(loaded_handlers_, [id](const auto& entry) { return entry.first == id; });
}

void WindowEngine::set_download_notifier(std::function<void(const api::Notification&)> notify) {
  std::lock_guard lock(handlers_mutex_);
  download_notifier_ = std::move(notify);
}

void WindowEngine::show(const std::optional<std::string>& activation_token) {
  call([activation_token](WindowEngine& self) {
    self.require_window();
    self.present_impl(activation_token);
  });
}

void WindowEngine::restore() {
  call([](WindowEngine& self) {
    self.require_window();
    self.deiconify_impl();
  });
}

void WindowEngine::hide() {
  call([](WindowEngine& self) {
    self.require_window();
    self.hide_impl();
  });
}

void WindowEngine::remove_cookies(const std::string& host, std::function<void(bool)> done) {
  call([host, done](WindowEngine& self) {
    self.require_window();
    self.remove_cookies_impl(host, [done](std::optional<std::string> error) {
      if (error) _log.warning("Oturum çerezleri silinemedi (" + *error + ").");
      if (done) done(!error);
    });
  });
}

void WindowEngine::remove_cookies_impl(const std::string&,
                                       std::function<void(std::optional<std::string>)> done) {
  done("bu pencerenin çerez deposu yok");
}

void WindowEngine::reveal_minimised() {
  call([](WindowEngine& self) {
    self.require_window();
    if (!self.visible_impl()) self.show_minimised_impl();
  });
}

void WindowEngine::load_url(const std::string& url, std::function<void()> once_loaded) {
  call([url, once_loaded](WindowEngine& self) {
    // Armed on the window's thread together with the navigation: a page that loads at once
    // would otherwise be gone before the caller could listen for it.
    if (once_loaded) {
      auto id = std::make_shared<int>();
      *id = self.add_loaded_handler([&self, id, once_loaded] {
        self.remove_loaded_handler(*id);
        once_loaded();
      });
    }
    self.navigate(url);
  });
}

void WindowEngine::destroy() {
  call([](WindowEngine& self) {
    self.require_window();
    self.destroy_impl();
  });
}

void WindowEngine::run(std::function<void()> on_start, const std::string& icon_path,
                       bool private_mode, const std::string& storage_dir) {
  if (!queue_.on_owner())
    throw WindowError("Pencere döngüsü yalnızca ana iş parçacığında çalıştırılabilir.");
  if (destroyed_) return;
  if (in_main_loop_) throw WindowError("Pencere döngüsü zaten çalışıyor.");
  if (!has_view_impl()) {
    build_view_impl(private_mode, storage_dir);
    if (pending_url_) {
      load_uri_impl(*pending_url_);
      pending_url_.reset();
    } else {
      load_html_impl(options_.html);
    }
  }

  if (auto error = set_icon_impl(icon_path))
    _log.warning("Pencere simgesi yüklenemedi (" + icon_path + "): " + *error);
  first_present_impl();

  post_impl([start = std::move(on_start)] {
    try {
      if (start) start();
    } catch (...) {
      _log.error("Pencerenin başlangıç işlevi hata verdi.", std::current_exception());
    }
  });
  in_main_loop_ = true;
  queue_.started();
  run_loop_impl();
  queue_.stopped();
  in_main_loop_ = false;
}

bool WindowEngine::closing() {
  if (minimize_on_close_) {
    minimise_impl();
    return false;
  }
  std::function<bool()> handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = closing_handler_;
  }
  if (!handler) return true;
  try {
    return handler();
  } catch (...) {
    _log.error("Pencere kapanırken çağrılan işlev hata verdi; pencere açık kalıyor.",
               std::current_exception());
    return false;
  }
}

void WindowEngine::closed() {
  step(ReleaseEvent::closed);
  destroyed_ = true;
  queue_.close(CLOSED);
  if (in_main_loop_) {
    in_main_loop_ = false;
    quit_loop_impl();
  }
}

void WindowEngine::navigate(const std::string& url) {
  require_window();
  if (!has_view_impl()) {
    pending_url_ = url;
    return;
  }
  showing_error_page_ = false;
  step(ReleaseEvent::navigated, page_facts());
  load_uri_impl(url);
}

void WindowEngine::reload() {
  if (!has_view_impl()) return;
  // The error page is HTML content of its own; reloading it would only show it again.
  if (showing_error_page_ && !error_page_target_.empty()) {
    navigate(error_page_target_);
    return;
  }
  reload_impl();
}

void WindowEngine::show_error_page() {
  if (!has_view_impl()) return;
  if (!showing_error_page_) error_page_target_ = uri_impl().value_or("");
  showing_error_page_ = true;
  load_html_impl(error_page(error_page_target_));
}

void WindowEngine::run_loaded_handlers() {
  std::vector<std::pair<int, std::function<void()>>> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    handlers = loaded_handlers_;
  }
  for (auto& [id, handler] : handlers) {
    {
      // An earlier handler of this round may have removed this one.
      std::lock_guard lock(handlers_mutex_);
      bool registered = false;
      for (auto& entry : loaded_handlers_) registered = registered || entry.first == id;
      if (!registered) continue;
    }
    try {
      handler();
    } catch (...) {
      _log.error("Sayfa yüklendiğinde çağrılan işlev hata verdi.", std::current_exception());
    }
  }
}

void WindowEngine::load_committed(bool posted) {
  page_edited_ = false;
  page_posted_ = posted;
  if (!showing_error_page_) return;
  auto uri = uri_impl();
  if (uri && classify_external_uri(*uri) == ExternalTarget::browser) showing_error_page_ = false;
}

void WindowEngine::load_finished() {
  // A load that a newer navigation or a download cut short is no finished page: a handler
  // waiting for the next page must not act on the loading page that was just replaced.
  if (load_interrupted_) {
    load_interrupted_ = false;
    return;
  }
  step(ReleaseEvent::loaded);
  run_loaded_handlers();
}

void WindowEngine::load_cancelled() { load_interrupted_ = true; }

void WindowEngine::process_ended(ProcessEnd end) {
  step(ReleaseEvent::process_ended);
  try {
    auto now = std::chrono::steady_clock::now();
    bool again = last_crash_ && now - *last_crash_ < CRASH_WINDOW;
    last_crash_ = now;
    if (!again) {
      _log.warning("Web işlemi beklenmedik biçimde sona erdi (" + termination_reason(end) +
                   "); sayfa yeniden yükleniyor.");
      reload();
      return;
    }
    _log.warning("Web işlemi bir dakika içinde yeniden sona erdi (" + termination_reason(end) +
                 "); hata sayfası gösteriliyor.");
    show_error_page();
  } catch (...) {
    _log.error("Web işleminin sona ermesinden sonra sayfa kurtarılamadı.",
               std::current_exception());
  }
}

// Never a second web view: what asks for a new window goes to the desktop's own programs.
void WindowEngine::open_externally(const std::string& uri) {
  switch (classify_external_uri(uri)) {
    case ExternalTarget::browser:
      _log.info("Yeni pencere isteği varsayılan tarayıcıda açılıyor: " + uri);
      break;
    case ExternalTarget::mail:
      _log.info("E-posta bağlantısı varsayılan e-posta programında açılıyor.");
      break;
    case ExternalTarget::refused:
      _log.warning("Yeni pencere isteği açılmadı: \"" + scheme_of(uri) +
                   "\" adresleri desteklenmiyor.");
      return;
  }
  open_externally_impl(uri);
}

void WindowEngine::new_window_requested(const std::string& uri) {
  try {
    open_externally(uri);
  } catch (...) {
    _log.error("Yeni pencere isteği işlenemedi.", std::current_exception());
  }
}

bool WindowEngine::keeps_navigation(const std::string& uri, bool user_gesture) {
  // The web view cannot show a mailto: page; a click on such a link means the mail
  // program. Every other main-frame navigation stays in the window.
  if (classify_external_uri(uri) != ExternalTarget::mail) return true;
  if (user_gesture) open_externally(uri);
  return false;
}

void WindowEngine::permission_refused(std::string_view kind) {
  // The program shows notifications itself; a page's own would double them.
  _log.info("Sayfanın izin isteği reddedildi (" + std::string(kind) + ").");
}

bool WindowEngine::shortcut(Shortcut action) {
  try {
    switch (action) {
      case Shortcut::reload:
        reload();
        break;
      case Shortcut::zoom_in:
        set_zoom_impl(next_zoom_level(zoom_impl(), 1));
        break;
      case Shortcut::zoom_out:
        set_zoom_impl(next_zoom_level(zoom_impl(), -1));
        break;
      case Shortcut::zoom_reset:
        set_zoom_impl(1.0);
        break;
      case Shortcut::back:
        go_back_impl();
        break;
      case Shortcut::forward:
        go_forward_impl();
        break;
    }
    return true;
  } catch (...) {
    _log.error("Klavye kısayolu işlenemedi.", std::current_exception());
    return false;
  }
}

void WindowEngine::notify_download(api::Notification notification) {
  std::function<void(const api::Notification&)> notify;
  {
    std::lock_guard lock(handlers_mutex_);
    notify = download_notifier_;
  }
  platform::start_detached([notify, notification = std::move(notification)] {
    try {
      if (notify)
        notify(notification);
      else
        notifier::notify(notification);
    } catch (...) {
      _log.error("İndirme bildirimi gösterilemedi.", std::current_exception());
    }
  });
}

std::filesystem::path WindowEngine::reserve_download(const std::weak_ptr<WindowEngine>& owner,
                                                     const std::filesystem::path& directory,
                                                     std::string_view suggested) {
  std::filesystem::create_directories(directory);
  auto self = owner.lock();
  auto path = unique_download_path(directory, safe_download_name(suggested),
                                   [&](const std::filesystem::path& candidate) {
                                     return self && self->reserved_downloads_.count(candidate) > 0;
                                   });
  if (self) self->reserved_downloads_.insert(path);
  return path;
}

void WindowEngine::download_done(const std::weak_ptr<WindowEngine>& owner,
                                 const std::filesystem::path& path, bool failed,
                                 const std::string& error) {
  auto self = owner.lock();
  if (self) self->reserved_downloads_.erase(path);
  auto name = path.empty() ? std::string(DEFAULT_DOWNLOAD_NAME) : path.filename().string();
  api::Notification notification;
  notification.type = "download";
  if (failed) {
    _log.warning("İndirme başarısız oldu: " + name + (error.empty() ? "" : " (" + error + ")"));
    notification.title = "İndirme başarısız oldu";
    notification.body = "\"" + name + "\" dosyası indirilemedi.";
  } else {
    _log.info("İndirme tamamlandı: " + path.string());
    notification.title = "İndirme tamamlandı";
    notification.body = "\"" + name + "\" dosyası " + path.parent_path().string() +
                        " klasörüne kaydedildi.";
  }
  if (self) {
    self->notify_download(std::move(notification));
  } else {
    platform::start_detached([notification] { notifier::notify(notification); });
  }
}

PageFacts WindowEngine::page_facts() const {
  PageFacts facts;
  facts.hidden = !visible_impl();
  if (!has_view_impl()) return facts;
  facts.uri = uri_impl().value_or("");
  // Only a page of the service comes back by its address; the built-in pages stay.
  facts.may_come_back = !showing_error_page_ && !loading_impl() &&
                        classify_external_uri(facts.uri) == ExternalTarget::browser;
  facts.edited = page_edited_;
  facts.posted = page_posted_;
  facts.sleeps = suspends_content_impl();
  return facts;
}

void WindowEngine::step(ReleaseEvent event, const PageFacts& facts) {
  switch (release_.next(event, facts)) {
    case ReleaseAction::none:
    case ReleaseAction::answer_stay:
    case ReleaseAction::ask_user:
      return;
    case ReleaseAction::start_timer:
      start_timer_impl(release_delay());
      return;
    case ReleaseAction::stop_timer:
      stop_timer_impl();
      return;
    case ReleaseAction::keep:
      _log.info(std::string(release_.reason()));
      return;
    case ReleaseAction::probe:
      probe_page();
      return;
    case ReleaseAction::ask_page:
      ask_to_leave_impl();
      return;
    case ReleaseAction::release:
      release_content_impl();
      return;
    case ReleaseAction::reload:
      load_uri_impl(release_.page()->uri);
      return;
    case ReleaseAction::resume:
      resume_content_impl();
      if (release_.state() == ReleaseState::waiting) start_timer_impl(release_delay());
      return;
    case ReleaseAction::restore_scroll: {
      auto scroll = *release_.page()->scroll;
      evaluate_impl("window.scrollTo(" + std::to_string(scroll.x) + ", " +
                        std::to_string(scroll.y) + ")",
                    {});
      return;
    }
  }
}

std::chrono::milliseconds WindowEngine::release_delay() const {
  return std::max(options_.hidden_release_delay, std::chrono::milliseconds(1));
}

void WindowEngine::content_released(bool done) {
  if (!done) {
    step(ReleaseEvent::release_failed);
    return;
  }
  // A navigation or a show that came while the runtime was putting the page to sleep has
  // woken it and started what follows (the page shown, or the delay again): that holds, and
  // the page is woken once more in case the runtime finished the sleep after the wake.
  if (release_.state() != ReleaseState::released) {
    if (suspends_content_impl()) resume_content_impl();
    return;
  }
  stop_timer_impl();
  if (suspends_content_impl())
    _log.info("Pencere uzun süredir gizli; sayfa uyutuldu, pencere açılınca kaldığı yerden "
              "sürecek.");
  else
    _log.info("Pencere uzun süredir gizli; sayfa bellekten çıkarıldı, pencere açılınca "
              "yeniden yüklenecek.");
}

void WindowEngine::window_hidden() {
  if (has_view_impl()) step(ReleaseEvent::hidden);
}

// Before the window maps: a page put away while hidden loads again at once.
void WindowEngine::window_shown() { step(ReleaseEvent::shown); }

void WindowEngine::leave_timer_fired() {
  if (destroyed_ || !has_view_impl()) return;
  step(ReleaseEvent::timer, page_facts());
}

namespace {

// In the main frame, and in the frames of its origin that hold the focus: whether the focused
// element holds text, then the scroll position unless the page restores its own.
constexpr const char* PROBE_SCRIPT = R"((() => {
  let element = document.activeElement;
  try {
    while (element && element.contentDocument) element = element.contentDocument.activeElement;
  } catch (e) {}
  const kinds = ['button', 'submit', 'reset', 'checkbox', 'radio', 'hidden', 'image', 'range',
                 'color', 'file'];
  let text = '';
  if (element && element.isContentEditable) text = element.textContent;
  else if (element && (element.tagName === 'TEXTAREA' ||
                       (element.tagName === 'INPUT' && !kinds.includes(element.type))))
    text = element.value;
  const scroll = history.scrollRestoration === 'manual' ? '' : ' ' + scrollX + ' ' + scrollY;
  return (text ? '1' : '0') + scroll;
})())";

}  // namespace

void WindowEngine::probe_page() {
  evaluate_impl(PROBE_SCRIPT, [owner = weak_from_this(),
                               turn = release_.turn()](std::optional<std::string> text) {
    auto self = owner.lock();
    // Shown again, navigated or gone meanwhile: the answer is an older asking's.
    if (!self || self->destroyed_ || !self->has_view_impl() || self->release_.turn() != turn)
      return;
    auto facts = self->page_facts();
    if (text) {
      std::istringstream words(*text);
      int focus = 0;
      double x = 0, y = 0;
      words >> focus;
      facts.focus_holds_text = focus != 0;
      if (words >> x >> y) facts.scroll = Scroll{x, y};
    }
    try {
      self->step(ReleaseEvent::probed, facts);
    } catch (...) {
      _log.error("Gizli pencerenin sayfası bellekten çıkarılamadı.", std::current_exception());
    }
  });
}

bool WindowEngine::leave_question_is_ours() {
  if (release_.next(ReleaseEvent::question) == ReleaseAction::ask_user) return false;
  _log.info("Gizli pencerenin sayfasında kaydedilmemiş bilgi var; sayfa bellekte tutuluyor.");
  return true;
}

void WindowEngine::page_closed() {
  try {
    step(ReleaseEvent::page_closed, page_facts());
  } catch (...) {
    _log.error("Gizli pencerenin sayfası bellekten çıkarılamadı.", std::current_exception());
  }
}

void WindowEngine::page_edited() { page_edited_ = true; }

std::string edit_guard_script(const std::string& origin) {
  std::string quoted = nlohmann::json(origin).dump();
  return R"((() => {
  const origin = )" + quoted + R"(;
  try {
    if (origin && new URL(origin).origin !== location.origin) return;
  } catch (e) {
    return;
  }
  let told = false;
  const edited = event => {
    const target = event.target;
    if (told || !event.isTrusted || !target) return;
    if (!target.isContentEditable &&
        !['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName)) return;
    told = true;
    try { window.webkit.messageHandlers.)" + std::string(EDIT_MESSAGE) + R"(.postMessage(''); } catch (e) {}
    try { window.chrome.webview.postMessage(')" + std::string(EDIT_MESSAGE) + R"('); } catch (e) {}
  };
  addEventListener('input', edited, true);
  addEventListener('change', edited, true);
})();)";
}

WebWindow::WebWindow(WindowOptions options) : engine_(make_window_engine(std::move(options))) {}

WebWindow::~WebWindow() { engine_->release(); }

void WebWindow::set_closing_handler(std::function<bool()> handler) {
  engine_->set_closing_handler(std::move(handler));
}

void WebWindow::set_minimize_on_close(bool minimize) { engine_->set_minimize_on_close(minimize); }

int WebWindow::add_loaded_handler(std::function<void()> handler) {
  return engine_->add_loaded_handler(std::move(handler));
}

void WebWindow::remove_loaded_handler(int id) { engine_->remove_loaded_handler(id); }

void WebWindow::set_download_notifier(std::function<void(const api::Notification&)> notify) {
  engine_->set_download_notifier(std::move(notify));
}

void WebWindow::show(const std::optional<std::string>& activation_token) {
  engine_->show(activation_token);
}

void WebWindow::restore() { engine_->restore(); }

void WebWindow::hide() { engine_->hide(); }
void WebWindow::remove_cookies(const std::string& host, std::function<void(bool)> done) {
  engine_->remove_cookies(host, std::move(done));
}

void WebWindow::reveal_minimised() { engine_->reveal_minimised(); }

void WebWindow::load_url(const std::string& url, std::function<void()> once_loaded) {
  engine_->load_url(url, std::move(once_loaded));
}

void WebWindow::destroy() { engine_->destroy(); }

bool WebWindow::opens_in_browser() const { return engine_->opens_in_browser(); }

void WebWindow::run(std::function<void()> on_start, const std::string& icon_path,
                    bool private_mode, const std::string& storage_dir) {
  engine_->run(std::move(on_start), icon_path, private_mode, storage_dir);
}

}  // namespace trelvo::webview
