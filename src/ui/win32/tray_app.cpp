#include "ui/win32/tray_app.hpp"

#include <stdexcept>
#include <utility>

#include "core/autostart.hpp"

namespace trelvo::ui::win32 {

struct TrayApp::Parts {
  TrayActions actions;
  std::shared_ptr<const TrayImage> idle;
  std::shared_ptr<const TrayImage> checking;
  std::unique_ptr<TrayIcon> icon;
};

std::vector<MenuEntry> session_menu(const TrayActions& actions, const AutostartSwitch& autostart,
                                    std::function<void()> stop_icon) {
  auto entry = [](MenuEntryKind kind, const char* text, std::function<void()> action = {}) {
    MenuEntry made;
    made.kind = kind;
    made.text = text;
    made.action = std::move(action);
    return made;
  };
  MenuEntry separator;
  separator.kind = MenuEntryKind::separator;
  auto then_stop = [stop_icon](std::function<void()> first) {
    return [first = std::move(first), stop_icon] {
      first();
      stop_icon();
    };
  };

  std::vector<MenuEntry> menu;
  menu.push_back(entry(MenuEntryKind::heading, "Trelvo Masaüstü Uygulaması"));
  menu.back().enabled = false;
  menu.push_back(separator);
  menu.push_back(entry(MenuEntryKind::item, "Trelvo Penceresini Göster", actions.on_show_window));
  menu.back().is_default = true;
  menu.back().enabled = static_cast<bool>(actions.on_show_window);
  menu.push_back(entry(MenuEntryKind::item, "Şimdi Kontrol Et", actions.on_poll_now));
  menu.push_back(separator);
  menu.push_back(entry(MenuEntryKind::check, "Bilgisayar Açılışında Başlat", [autostart] {
    if (autostart.is_enabled())
      autostart.disable();
    else
      autostart.enable();
  }));
  // Asked anew every time: the entry may be made or removed outside the program.
  menu.back().checked = autostart.is_enabled;
  menu.push_back(separator);
  menu.push_back(entry(MenuEntryKind::item, "Çıkış Yap (hesabı değiştir)",
                       then_stop(actions.on_logout)));
  menu.push_back(entry(MenuEntryKind::item, "Uygulamayı Kapat", then_stop(actions.on_quit)));
  return menu;
}

TrayApp::TrayApp(TrayActions actions, const ArgbImage& idle_image,
                 const ArgbImage& checking_image, AutostartSwitch autostart,
                 const TrayIconFactory& create)
    : parts_(std::make_shared<Parts>()) {
  if (!actions.on_poll_now || !actions.on_logout || !actions.on_quit)
    throw std::invalid_argument("TrayApp: on_poll_now, on_logout ve on_quit gerekli");
  if (!autostart.is_enabled) autostart.is_enabled = [] { return autostart::is_enabled(); };
  if (!autostart.enable) autostart.enable = [] { autostart::enable(); };
  if (!autostart.disable) autostart.disable = [] { autostart::disable(); };
  parts_->actions = std::move(actions);
  parts_->idle = std::make_shared<TrayImage>(idle_image);
  parts_->checking = std::make_shared<TrayImage>(checking_image);
  // The menu's actions may outlive this TrayApp on the tray thread: they hold it weakly.
  std::weak_ptr<Parts> weak = parts_;
  TrayActions held;
  held.on_poll_now = [weak] {
    if (auto parts = weak.lock()) parts->actions.on_poll_now();
  };
  held.on_logout = [weak] {
    if (auto parts = weak.lock()) parts->actions.on_logout();
  };
  held.on_quit = [weak] {
    if (auto parts = weak.lock()) parts->actions.on_quit();
  };
  if (parts_->actions.on_show_window)
    held.on_show_window = [weak] {
      if (auto parts = weak.lock()) parts->actions.on_show_window();
    };
  auto stop_icon = [weak] {
    if (auto parts = weak.lock(); parts && parts->icon) parts->icon->stop();
  };
  TrayIconDescription description{TRAY_ICON_NAME, IDLE_TITLE, parts_->idle,
                                  session_menu(held, autostart, stop_icon)};
  parts_->icon = create_tray_icon(std::move(description), create);
}

TrayApp::~TrayApp() = default;

void TrayApp::set_checking(bool checking) {
  // Called on the poll thread.
  parts_->icon->set_image(checking ? parts_->checking : parts_->idle);
  parts_->icon->set_title(checking ? std::string(IDLE_TITLE) + CHECKING_SUFFIX : IDLE_TITLE);
}

void TrayApp::run_detached(std::function<void()> setup) {
  parts_->icon->run_detached(std::move(setup));
}

void TrayApp::stop() { parts_->icon->stop(); }

}  // namespace trelvo::ui::win32
