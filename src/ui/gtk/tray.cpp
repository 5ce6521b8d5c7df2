// The tray's GTK toolkit: the main loop's idle queue, the images and the two kinds of host.

#include <glib.h>

#include <functional>
#include <utility>

#include "core/log.hpp"
#include "core/tray_backend.hpp"
#include "core/tray_images.hpp"
#include "ui/gtk/tray_hosts.hpp"

namespace trelvo::tray {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.tray"};

void post_to_main(std::function<void()> work) {
  // Always queued: invoking directly could run GTK code on this thread whenever the main loop
  // happens not to hold the context.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) noexcept -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          _log.error("Tepsi işlemi başarısız oldu.");
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

TrayToolkit native_tray_toolkit() {
  TrayToolkit toolkit;
  toolkit.post = post_to_main;
  toolkit.load_icon = load_or_generate_icon;
  toolkit.add_badge = with_checking_badge;
  toolkit.hosts = {
      {SNI_COMPONENT, create_sni_backend, watch_sni_watcher,
       "Tepsi ikonu StatusNotifierItem olarak gösteriliyor."},
      {XEMBED_COMPONENT, create_xembed_backend, watch_xembed_tray,
       "Oturum veri yolunda StatusNotifierWatcher yok; tepsi ikonu GtkStatusIcon (XEmbed) ile "
       "gösteriliyor."},
  };
  toolkit.no_host_message =
      "Ne StatusNotifierWatcher ne de XEmbed sistem tepsisi var; tepsi ikonu gösterilemiyor. "
      "Pencere kapatılınca simge durumuna küçültülecek; bir tepsi belirince ikon gösterilecek.";
  return toolkit;
}

}  // namespace trelvo::tray
