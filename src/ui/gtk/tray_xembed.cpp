// The tray icon as an XEmbed GtkStatusIcon, for desktops without a StatusNotifierWatcher.
// Everything here runs on the main thread.

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include "core/log.hpp"
#include "core/tray_backend.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "ui/gtk/tray_hosts.hpp"

// GtkStatusIcon is deprecated in GTK 3 yet is the only XEmbed tray icon GTK has.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace trelvo::tray {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.tray"};

glib::GObjectPtr<GdkPixbuf> to_pixbuf(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return glib::GObjectPtr<GdkPixbuf>(pixbuf);
}

class XEmbedBackend final : public Backend {
 public:
  explicit XEmbedBackend(IconSpec description) : spec_(std::move(description)) {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("Ekran açılamadı");
    // A plain GObject, not floating: the new reference is ours already. It docks at once, so
    // it is made only to be shown: hiding it before it is mapped unbalances GDK's update
    // freeze (a critical).
    icon_.reset(gtk_status_icon_new());
    // Naming an icon that is already embedded re-realises it (a GDK critical); the program's
    // own name, which the icon has by default, is that name already.
    if (g_strcmp0(spec_.name.c_str(), g_get_prgname()) != 0)
      gtk_status_icon_set_name(icon_.get(), spec_.name.c_str());
    set_image(*spec_.image);
    set_title(spec_.title);
    g_signal_connect(icon_.get(), "activate", G_CALLBACK(&XEmbedBackend::on_activate), this);
    g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(&XEmbedBackend::on_popup), this);
    build_menu();
  }

  ~XEmbedBackend() override {
    hide();
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    for (GtkWidget* item : items_)
      if (item) g_signal_handlers_disconnect_by_data(item, this);
    if (menu_) gtk_widget_destroy(menu_.get());
  }

  XEmbedBackend(const XEmbedBackend&) = delete;
  XEmbedBackend& operator=(const XEmbedBackend&) = delete;

  std::string_view component_name() const override { return XEMBED_COMPONENT; }

  void show() override {
    if (!hidden_) gtk_status_icon_set_visible(icon_.get(), TRUE);
  }

  void set_image(const RgbaImage& image) override {
    if (hidden_) return;
    auto pixbuf = to_pixbuf(image);
    gtk_status_icon_set_from_pixbuf(icon_.get(), pixbuf.get());
  }

  void set_title(const std::string& title) override {
    if (hidden_) return;
    gtk_status_icon_set_title(icon_.get(), title.c_str());
    gtk_status_icon_set_tooltip_text(icon_.get(), title.c_str());
  }

  void hide() override {
    if (hidden_) return;
    hidden_ = true;
    gtk_status_icon_set_visible(icon_.get(), FALSE);
    if (menu_) gtk_menu_popdown(GTK_MENU(menu_.get()));
  }

 private:
  void build_menu() {
    GtkWidget* menu = gtk_menu_new();
    menu_.reset(GTK_WIDGET(g_object_ref_sink(menu)));
    for (const MenuItem& entry : spec_.menu) {
      GtkWidget* item = nullptr;
      if (entry.separator) {
        item = gtk_separator_menu_item_new();
      } else {
        item = entry.checked ? gtk_check_menu_item_new_with_label(entry.text.c_str())
                             : gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        handlers_.push_back(
            g_signal_connect(item, "activate", G_CALLBACK(&XEmbedBackend::on_item), this));
      }
      if (entry.separator) handlers_.push_back(0);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      items_.push_back(item);
    }
    gtk_widget_show_all(menu);
  }

  void refresh_checks() {
    for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
      if (!spec_.menu[i].checked) continue;
      bool ticked = spec_.menu[i].checked();
      // set_active emits "activate": without the block a refresh would toggle the entry.
      g_signal_handler_block(items_[i], handlers_[i]);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(items_[i]), ticked);
      g_signal_handler_unblock(items_[i], handlers_[i]);
    }
  }

  void run(const MenuItem& entry) {
    if (hidden_) return;
    run_item(entry);
  }

  static void on_activate(GtkStatusIcon*, gpointer data) noexcept {
    auto* self = static_cast<XEmbedBackend*>(data);
    for (const MenuItem& entry : self->spec_.menu)
      if (entry.is_default) self->run(entry);
  }

  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) noexcept {
    auto* self = static_cast<XEmbedBackend*>(data);
    if (self->hidden_) return;
    self->refresh_checks();
    gtk_menu_popup_at_pointer(GTK_MENU(self->menu_.get()), nullptr);
  }

  static void on_item(GtkMenuItem* item, gpointer data) noexcept {
    auto* self = static_cast<XEmbedBackend*>(data);
    for (std::size_t i = 0; i < self->items_.size(); ++i)
      if (self->items_[i] == GTK_WIDGET(item)) return self->run(self->spec_.menu[i]);
  }

  IconSpec spec_;
  glib::GObjectPtr<GtkStatusIcon> icon_;
  glib::GObjectPtr<GtkWidget> menu_;
  std::vector<GtkWidget*> items_;  // owned by menu_, in menu order
  std::vector<gulong> handlers_;
  bool hidden_ = false;
};

}  // namespace

std::unique_ptr<Backend> create_xembed_backend(IconSpec description) {
  return std::make_unique<XEmbedBackend>(std::move(description));
}

namespace {

// Whether a system tray owns the manager selection of the default screen, told by XFixes
// selection events rather than by polling.
class XEmbedTrayWatch final : public HostWatch {
 public:
  XEmbedTrayWatch(GdkDisplay* display, int event_base, HostChanged changed)
      : display_(gdk_x11_display_get_xdisplay(display)),
        event_base_(event_base),
        changed_(std::move(changed)) {
    GdkScreen* screen = gdk_display_get_default_screen(display);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    selection_ = XInternAtom(display_, name.c_str(), False);
    XFixesSelectSelectionInput(display_, gdk_x11_get_default_root_xwindow(), selection_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    present_ = XGetSelectionOwner(display_, selection_) != None;
    gdk_window_add_filter(nullptr, &XEmbedTrayWatch::on_event, this);
  }
  ~XEmbedTrayWatch() override {
    gdk_window_remove_filter(nullptr, &XEmbedTrayWatch::on_event, this);
    XFixesSelectSelectionInput(display_, gdk_x11_get_default_root_xwindow(), selection_, 0);
  }
  XEmbedTrayWatch(const XEmbedTrayWatch&) = delete;
  XEmbedTrayWatch& operator=(const XEmbedTrayWatch&) = delete;

  bool present() const override { return present_; }

 private:
  static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) noexcept {
    auto* self = static_cast<XEmbedTrayWatch*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != self->event_base_ + XFixesSelectionNotify) return GDK_FILTER_CONTINUE;
    auto* notify = reinterpret_cast<XFixesSelectionNotifyEvent*>(event);
    if (notify->selection != self->selection_) return GDK_FILTER_CONTINUE;
    bool present = notify->subtype == XFixesSetSelectionOwnerNotify && notify->owner != None;
    self->present_ = present;
    try {
      self->changed_(present);
    } catch (...) {
      _log.error("Tepsi ikonu yeni tepsiye taşınamadı.", std::current_exception());
    }
    return GDK_FILTER_CONTINUE;
  }

  Display* display_;
  int event_base_;
  HostChanged changed_;
  Atom selection_ = None;
  bool present_ = false;
};

}  // namespace

std::unique_ptr<HostWatch> watch_xembed_tray(HostChanged changed) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(gdk_x11_display_get_xdisplay(display), &event_base, &error_base))
    return nullptr;
  return std::make_unique<XEmbedTrayWatch>(display, event_base, std::move(changed));
}

}  // namespace trelvo::tray

G_GNUC_END_IGNORE_DEPRECATIONS
