// The tray's Win32 toolkit: the tray thread's queue, the portable images and one kind of host,
// the Shell_NotifyIcon icon.

#include <memory>
#include <utility>

#include "core/tray_backend.hpp"
#include "core/tray_images.hpp"
#include "ui/win32/tray_icon.hpp"

namespace trelvo::tray {

TrayToolkit native_tray_toolkit() {
  // One tray thread per TrayApp; it ends once the TrayApp and the work queued for it are gone.
  auto loop = std::make_shared<ui::win32::TrayLoop>();
  TrayToolkit toolkit;
  toolkit.post = [loop](std::function<void()> work) { loop->post(std::move(work)); };
  toolkit.in_loop = [loop] { return loop->in_loop(); };
  toolkit.load_icon = load_or_generate_icon;
  toolkit.add_badge = with_checking_badge;
  toolkit.check_menu = ui::win32::check_menu_texts;
  toolkit.hosts = {{ui::win32::TRAY_COMPONENT,
                    [loop](IconSpec description) { return loop->create_icon(std::move(description)); },
                    [loop](HostChanged changed) { return loop->watch_taskbar(std::move(changed)); },
                    "Tepsi ikonu Shell_NotifyIcon ile gösteriliyor."}};
  toolkit.no_host_message =
      "Tepsi ikonu gösterilemiyor. Pencere kapatılınca simge durumuna küçültülecek; görev "
      "çubuğu yeniden başlayınca ikon gösterilecek.";
  return toolkit;
}

}  // namespace trelvo::tray
