#include "core/tray.hpp"

#include <array>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/autostart.hpp"
#include "core/log.hpp"
#include "core/resources.hpp"
#include "core/tray_backend.hpp"
#include "core/utf8.hpp"

namespace trelvo::tray {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.tray"};

constexpr const char* ICON_NAME = "trelvo-desktop";
constexpr const char* CHECKING_SUFFIX = " (kontrol ediliyor...)";

struct Fold {
  char32_t letter;
  char ascii;
};
constexpr std::array<Fold, 12> TURKISH_TO_ASCII{{
    {U'\u011F', 'g'}, {U'\u011E', 'G'}, {U'\u0131', 'i'}, {U'\u0130', 'I'},
    {U'\u015F', 's'}, {U'\u015E', 'S'}, {U'\u00E7', 'c'}, {U'\u00C7', 'C'},
    {U'\u00F6', 'o'}, {U'\u00D6', 'O'}, {U'\u00FC', 'u'}, {U'\u00DC', 'U'},
}};

// Menu actions that end the session may destroy the TrayApp while a back-end callback is
// still on the stack; the back-end is then destroyed from the loop instead. One per loop.
thread_local int _dispatch_depth = 0;

struct DispatchGuard {
  DispatchGuard() { ++_dispatch_depth; }
  ~DispatchGuard() { --_dispatch_depth; }
  DispatchGuard(const DispatchGuard&) = delete;
  DispatchGuard& operator=(const DispatchGuard&) = delete;
};

}  // namespace

std::string ascii_safe(std::string_view text) {
  // An invalid sequence is copied as it is; only whole Turkish letters are folded.
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    utf8::Sequence sequence = utf8::sequence_at(text, at);
    std::string_view bytes = text.substr(at, sequence.length);
    char replacement = 0;
    if (sequence.valid) {
      char32_t c = utf8::decode(bytes).front();
      for (const Fold& fold : TURKISH_TO_ASCII)
        if (fold.letter == c) replacement = fold.ascii;
    }
    if (replacement)
      out += replacement;
    else
      out.append(bytes);
    at += sequence.length;
  }
  return out;
}

const char* title_for(ServiceState state) {
  switch (state) {
    case ServiceState::unreachable:
      return "Trelvo - Baglanti yok";
    case ServiceState::failing:
      return "Trelvo - Sunucu hatasi";
    case ServiceState::sign_in_needed:
      return "Trelvo - Giris gerekli";
    case ServiceState::connected:
      break;
  }
  return "Trelvo - Bagli";
}

void run_item(const MenuItem& entry) {
  if (!entry.enabled || !entry.action) return;
  try {
    entry.action();
  } catch (...) {
    _log.error("Tepsi menüsü işlemi başarısız oldu.");
  }
}

struct TrayApp::Impl : std::enable_shared_from_this<Impl> {
  enum class State { created, running, stopped };
  static constexpr std::size_t NO_HOST = static_cast<std::size_t>(-1);

  std::function<void()> on_poll_now, on_logout, on_quit, on_show_window;
  TrayOptions options;
  RgbaImage _idle_icon_image;
  RgbaImage _checking_icon_image;
  std::string _idle_title = title_for(ServiceState::connected);
  std::thread::id main_thread = std::this_thread::get_id();
  Menu menu;
  std::unique_ptr<Backend> icon;  // none while no tray is there to show it
  std::size_t shown = NO_HOST;     // the index of the host kind that shows it
  std::vector<std::unique_ptr<HostWatch>> watches;  // one per host kind, or nullptr
  std::function<void(bool)> shown_handler;
  bool decided = false;  // run_detached has made its first choice
  State state = State::created;
  bool checking = false;
  bool wanted_checking = false;

  ~Impl() {
    if (!icon) return;
    icon->hide();
    if (_dispatch_depth > 0) {
      // Runs once the back-end's own callback has returned.
      options.toolkit.post([doomed = std::shared_ptr<Backend>(std::move(icon))] {});
    }
  }

  bool in_loop() const {
    return options.toolkit.in_loop ? options.toolkit.in_loop()
                                   : std::this_thread::get_id() == main_thread;
  }

  // Every action and query holds the Impl weakly: the back-end may call after the TrayApp
  // is gone.
  std::function<void()> action(void (Impl::*member)()) {
    return [weak = weak_from_this(), member] {
      DispatchGuard guard;
      if (auto self = weak.lock()) ((*self).*member)();
    };
  }

  Menu _build_menu(bool ascii_only) {
    auto item = [ascii_only](const char* text, std::function<void()> run, bool enabled = true) {
      MenuItem entry;
      entry.text = ascii_only ? ascii_safe(text) : std::string(text);
      entry.action = std::move(run);
      entry.enabled = enabled;
      return entry;
    };
    MenuItem separator;
    separator.separator = true;

    Menu m;
    m.push_back(item("Trelvo Masaüstü Uygulaması", {}, false));
    m.push_back(separator);
    m.push_back(item("Trelvo Penceresini Göster", action(&Impl::_show),
                     static_cast<bool>(on_show_window)));
    m.back().is_default = true;
    m.push_back(item("Şimdi Kontrol Et", action(&Impl::_poll_now)));
    m.push_back(separator);
    m.push_back(item("Bilgisayar Açılışında Başlat", action(&Impl::_toggle_autostart)));
    // Asked anew every time: the entry may be made or removed outside the program.
    m.back().checked = [] { return autostart::is_enabled(); };
    m.push_back(separator);
    m.push_back(item("Çıkış Yap (hesabı değiştir)", action(&Impl::_logout)));
    m.push_back(item("Uygulamayı Kapat", action(&Impl::_quit)));
    return m;
  }

  // Only a check of the texts: the icon itself is made when a tray to show it in is there.
  void check_menu(const Menu& built) const {
    if (options.toolkit.check_menu) options.toolkit.check_menu(built);
  }

  void construct() {
    std::filesystem::path path =
        options.icon_path.empty() ? resources::asset_path("icon.png") : options.icon_path;
    _idle_icon_image = options.toolkit.load_icon(path);
    _checking_icon_image = options.toolkit.add_badge(_idle_icon_image);
    try {
      menu = _build_menu(false);
      check_menu(menu);
    } catch (...) {
      std::string_view component =
          options.toolkit.hosts.empty() ? std::string_view() : options.toolkit.hosts.front().component;
      _log.warning(std::string("Tepsi ikonu olusturulamadi, ASCII-guvenli metinlerle tekrar "
                               "deneniyor (bazi minimal Linux ortamlarinda ") +
                       std::string(component) +
                       "'in duz X11 arka ucu Turkce karakterleri desteklemiyor).",
                   std::current_exception());
      menu = _build_menu(true);
      check_menu(menu);
    }
  }

  void run(std::function<void()> setup) {
    if (state != State::created) return;
    state = State::running;
    // The session's first poll may have asked for the badge before the icon could show it.
    checking = wanted_checking;
    // The watches call back from the main loop only, never from inside their constructors.
    auto changed = [weak = weak_from_this()](bool) {
      if (auto self = weak.lock()) self->choose();
    };
    for (const TrayHost& host : options.toolkit.hosts)
      watches.push_back(host.watch ? host.watch(changed) : nullptr);
    choose();
    if (setup) setup();
  }

  IconSpec current_spec() const {
    return IconSpec{ICON_NAME, checking ? _idle_title + CHECKING_SUFFIX : _idle_title,
                    checking ? &_checking_icon_image : &_idle_icon_image, menu};
  }

  std::unique_ptr<Backend> try_show(std::size_t host) {
    const TrayHost& kind = options.toolkit.hosts[host];
    try {
      auto next = kind.create(current_spec());
      next->show();
      return next;
    } catch (...) {
      _log.warning("Tepsi ikonu " + std::string(kind.component) + " ile gösterilemedi.",
                   std::current_exception());
      return nullptr;
    }
  }

  // The first host kind that is there and takes the icon shows it, else none; the menu, title
  // and badge go along to whichever is shown. A kind that is shown already stays.
  void choose() {
    if (state != State::running) return;
    std::size_t wanted = NO_HOST;
    std::unique_ptr<Backend> next;
    for (std::size_t host = 0; host < watches.size(); ++host) {
      if (!watches[host] || !watches[host]->present()) continue;
      if (decided && shown == host) return;
      if ((next = try_show(host))) {
        wanted = host;
        break;
      }
    }
    if (decided && wanted == shown) return;

    bool was_shown = static_cast<bool>(icon);
    if (icon) icon->hide();
    icon = std::move(next);
    shown = wanted;
    if (shown != NO_HOST)
      _log.info(options.toolkit.hosts[shown].shown_message);
    else
      _log.warning(options.toolkit.no_host_message);
    bool first = !decided;
    decided = true;
    if (shown_handler && (first || was_shown != static_cast<bool>(icon))) {
      try {
        shown_handler(static_cast<bool>(icon));
      } catch (...) {
        _log.error("Tepsi durumu bildirilemedi.", std::current_exception());
      }
    }
  }

  void apply_checking(bool value) {
    // The session's first poll begins before the icon is shown.
    wanted_checking = value;
    if (state != State::running) return;
    checking = value;
    if (!icon) return;
    try {
      icon->set_image(value ? _checking_icon_image : _idle_icon_image);
      icon->set_title(value ? _idle_title + CHECKING_SUFFIX : _idle_title);
    } catch (...) {
      // A failed replacement leaves the icon as it was; nothing to report.
    }
  }

  void apply_service_state(ServiceState value) {
    _idle_title = title_for(value);
    if (state != State::running || !icon) return;
    try {
      icon->set_title(checking ? _idle_title + CHECKING_SUFFIX : _idle_title);
    } catch (...) {
      // As for the badge: the icon keeps its old title.
    }
  }

  void halt() {
    if (state == State::stopped) return;
    state = State::stopped;
    watches.clear();
    try {
      if (icon) icon->hide();
    } catch (...) {
    }
  }

  void _show() {
    if (on_show_window) on_show_window();
  }
  void _poll_now() { on_poll_now(); }
  void _toggle_autostart() {
    if (autostart::is_enabled())
      autostart::disable();
    else
      autostart::enable();
  }
  void _logout() {
    on_logout();
    halt();
  }
  void _quit() {
    on_quit();
    halt();
  }
};

TrayApp::TrayApp(std::function<void()> on_poll_now, std::function<void()> on_logout,
                 std::function<void()> on_quit, std::function<void()> on_show_window)
    : TrayApp(TrayOptions{}, std::move(on_poll_now), std::move(on_logout), std::move(on_quit),
              std::move(on_show_window)) {}

TrayApp::TrayApp(TrayOptions options, std::function<void()> on_poll_now,
                 std::function<void()> on_logout, std::function<void()> on_quit,
                 std::function<void()> on_show_window)
    : impl_(std::make_shared<Impl>()) {
  if (!on_poll_now || !on_logout || !on_quit)
    throw std::invalid_argument("TrayApp: on_poll_now, on_logout ve on_quit gerekli");
  impl_->on_poll_now = std::move(on_poll_now);
  impl_->on_logout = std::move(on_logout);
  impl_->on_quit = std::move(on_quit);
  impl_->on_show_window = std::move(on_show_window);
  impl_->options = std::move(options);
  impl_->construct();
}

TrayApp::~TrayApp() {
  // A thread that held the last reference must not tear down the toolkit's objects itself.
  if (!impl_->in_loop()) {
    auto post = impl_->options.toolkit.post;
    post([doomed = std::move(impl_)] {});
  }
}

namespace {

// On the tray's loop: at once when called there, else queued to it and dropped when the tray
// is gone by then.
template <class Call>
void on_loop(const std::shared_ptr<TrayApp::Impl>& impl, Call call) {
  if (impl->in_loop()) {
    call(*impl);
    return;
  }
  impl->options.toolkit.post([weak = std::weak_ptr<TrayApp::Impl>(impl), call = std::move(call)] {
    if (auto self = weak.lock()) call(*self);
  });
}

}  // namespace

void TrayApp::set_checking(bool checking) {
  // Called on the poll thread.
  on_loop(impl_, [checking](Impl& self) { self.apply_checking(checking); });
}

void TrayApp::set_service_state(ServiceState state) {
  on_loop(impl_, [state](Impl& self) { self.apply_service_state(state); });
}

void TrayApp::show_balloon(std::string title, std::string text, std::function<void()> on_click) {
  on_loop(impl_, [title = std::move(title), text = std::move(text),
                  on_click = std::move(on_click)](Impl& self) {
    if (self.state != Impl::State::running || !self.icon) return;
    try {
      self.icon->show_balloon(title, text, on_click);
    } catch (...) {
      _log.warning("Tepsi balonu gösterilemedi.", std::current_exception());
    }
  });
}

void TrayApp::run_detached(std::function<void()> setup) {
  if (impl_->in_loop()) {
    impl_->run(std::move(setup));
    return;
  }
  // A loop of the tray's own: the icon comes up there, and `setup` runs there.
  impl_->options.toolkit.post([self = impl_, setup = std::move(setup)]() mutable {
    self->run(std::move(setup));
  });
}

void TrayApp::set_shown_handler(std::function<void(bool shown)> handler) {
  impl_->shown_handler = std::move(handler);
}

void TrayApp::stop() {
  on_loop(impl_, [](Impl& self) { self.halt(); });
}

const RgbaImage& TrayApp::idle_image() const { return impl_->_idle_icon_image; }
const RgbaImage& TrayApp::checking_image() const { return impl_->_checking_icon_image; }
bool TrayApp::showing_checking() const { return impl_->checking; }
std::string TrayApp::title() const {
  return impl_->checking ? impl_->_idle_title + CHECKING_SUFFIX : impl_->_idle_title;
}
bool TrayApp::running() const { return impl_->state == Impl::State::running; }
std::string TrayApp::backend_name() const {
  return impl_->icon ? std::string(impl_->icon->component_name()) : std::string();
}
std::string TrayApp::bus_name() const { return impl_->icon ? impl_->icon->bus_name() : ""; }

}  // namespace trelvo::tray
