// The sign-in dialog in GTK 3.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/auth.hpp"
#include "core/log.hpp"
#include "core/sign_in_form.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "ui/gtk/dispatch.hpp"
#include "ui/gtk/window_icon.hpp"

namespace trelvo::auth {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.auth"};

constexpr const char* WINDOW_TITLE = "Trelvo - Giriş Yap";
constexpr const char* HEADING = "Trelvo Masaüstü Bildirimleri";
constexpr int HEADING_POINTS = 12;
constexpr int FRAME_PADDING = 16;
constexpr int CELL_PADDING_X = 12;
constexpr int CELL_PADDING_Y = 6;
constexpr int ENTRY_WIDTH_CHARS = 32;
constexpr int STATUS_WRAP_PIXELS = 320;
constexpr int BUTTON_ROW_SPACE_ABOVE = 4;
constexpr int BUTTON_PADDING_X = 6;

// Rounds towards minus infinity, also when the window is larger than the screen.
int floor_half(int value) { return value >= 0 ? value / 2 : -((1 - value) / 2); }

// Each has a widget name ("trelvo-login" for the window) that the window's tests find it by.
struct Widgets {
  GtkWindow* window = nullptr;
  GtkWidget* frame = nullptr;
  GtkLabel* heading = nullptr;
  GtkLabel* email_label = nullptr;
  GtkEntry* email = nullptr;
  GtkLabel* password_label = nullptr;
  GtkEntry* password = nullptr;
  GtkLabel* status = nullptr;
  GtkWidget* button_row = nullptr;
  GtkWidget* login_button = nullptr;
  GtkWidget* cancel_button = nullptr;
};

class DialogWindow : public std::enable_shared_from_this<DialogWindow> {
 public:
  DialogWindow(std::string base_url, GMainLoop* loop)
      : loop_(loop),
        form_(
            std::move(base_url),
            [](std::function<void()> work) {
              ui::gtk::post_to_ui(std::move(work), _log, SIGN_IN_UNEXPECTED);
            },
            [this](const SignInView& view) { show(view); }) {}

  ~DialogWindow() {
    if (widgets_.window) gtk_widget_destroy(GTK_WIDGET(widgets_.window));
  }

  DialogWindow(const DialogWindow&) = delete;
  DialogWindow& operator=(const DialogWindow&) = delete;

  void build();
  void show_centred();
  void bring_forward();
  void do_cancel();
  std::optional<LoginResult> take_result() { return std::move(result_); }

 private:
  static gboolean on_key_press(GtkWidget* window, GdkEventKey* event, gpointer self) noexcept;
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static void on_destroy(GtkWidget*, gpointer self) noexcept;
  static void on_login_clicked(GtkButton*, gpointer self) noexcept;
  static void on_cancel_clicked(GtkButton*, gpointer self) noexcept;

  void describe_for_assistive_technology();
  void do_login();
  void show(const SignInView& view);
  void close();

  GMainLoop* loop_;
  Widgets widgets_;
  std::optional<LoginResult> result_;
  // Last: destroyed first, so that its view callback never outlives the members it touches.
  SignInForm form_;
};

GtkWidget* padded_cell(GtkWidget* widget, GtkAlign halign) {
  gtk_widget_set_halign(widget, halign);
  gtk_widget_set_valign(widget, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(widget, CELL_PADDING_X);
  gtk_widget_set_margin_end(widget, CELL_PADDING_X);
  gtk_widget_set_margin_top(widget, CELL_PADDING_Y);
  gtk_widget_set_margin_bottom(widget, CELL_PADDING_Y);
  return widget;
}

GtkLabel* label_with(const char* text, std::initializer_list<PangoAttribute*> attributes) {
  auto* label = GTK_LABEL(gtk_label_new(text));
  PangoAttrList* list = pango_attr_list_new();
  for (auto* attribute : attributes) pango_attr_list_insert(list, attribute);
  gtk_label_set_attributes(label, list);
  pango_attr_list_unref(list);
  return label;
}

// A text change alone is not spoken by every screen reader; an announcement is. ATK has the
// signal from 2.46 on, and atk_object_announce() to emit it only from 2.50.
void announce(GtkWidget* widget, const std::string& text) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  if (g_signal_lookup("announcement", G_OBJECT_TYPE(accessible)))
    g_signal_emit_by_name(accessible, "announcement", text.c_str());
}

GtkEntry* entry(bool secret) {
  auto* entry = GTK_ENTRY(gtk_entry_new());
  gtk_entry_set_width_chars(entry, ENTRY_WIDTH_CHARS);
  if (secret) {
    gtk_entry_set_visibility(entry, FALSE);
    gtk_entry_set_invisible_char(entry, '*');
  }
  return entry;
}

void DialogWindow::build() {
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  widgets_.window = window;
  gtk_window_set_title(window, WINDOW_TITLE);
  // Screen readers and window managers take a plain toplevel for an application's frame.
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_resizable(window, FALSE);
  apply_window_icon(window);
  // Only a request: a window manager may refuse it, and that is fine.
  gtk_window_set_keep_above(window, TRUE);

  auto* outer = gtk_grid_new();
  gtk_container_add(GTK_CONTAINER(window), outer);
  auto* frame = gtk_grid_new();
  widgets_.frame = frame;
  gtk_container_set_border_width(GTK_CONTAINER(frame), FRAME_PADDING);
  gtk_widget_set_hexpand(frame, TRUE);
  gtk_widget_set_vexpand(frame, TRUE);
  gtk_grid_attach(GTK_GRID(outer), frame, 0, 0, 1, 1);
  auto* grid = GTK_GRID(frame);

  widgets_.heading = label_with(HEADING, {pango_attr_size_new(HEADING_POINTS * PANGO_SCALE),
                                          pango_attr_weight_new(PANGO_WEIGHT_BOLD)});
  // Alt+E and Alt+Ş reach the fields, and each label becomes its field's labelled-by relation.
  widgets_.email_label = GTK_LABEL(gtk_label_new_with_mnemonic("_E-posta:"));
  gtk_label_set_xalign(widgets_.email_label, 1.0F);
  widgets_.email = entry(false);
  gtk_label_set_mnemonic_widget(widgets_.email_label, GTK_WIDGET(widgets_.email));
  widgets_.password_label = GTK_LABEL(gtk_label_new_with_mnemonic("_Şifre:"));
  gtk_label_set_xalign(widgets_.password_label, 1.0F);
  widgets_.password = entry(true);
  gtk_label_set_mnemonic_widget(widgets_.password_label, GTK_WIDGET(widgets_.password));

  widgets_.status = label_with("", {pango_attr_foreground_new(0xFFFF, 0, 0)});
  gtk_label_set_line_wrap(widgets_.status, TRUE);
  gtk_label_set_line_wrap_mode(widgets_.status, PANGO_WRAP_WORD_CHAR);
  // Pinned at the wrap width: the label's allocation is the width its lines wrap at, and a
  // request that small never asks for more.
  gtk_label_set_max_width_chars(widgets_.status, 1);
  gtk_widget_set_size_request(GTK_WIDGET(widgets_.status), STATUS_WRAP_PIXELS, -1);

  auto* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  widgets_.button_row = buttons;
  gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(buttons, BUTTON_ROW_SPACE_ABOVE);
  widgets_.login_button = gtk_button_new_with_label("Giriş Yap");
  widgets_.cancel_button = gtk_button_new_with_label("İptal");
  for (auto* button : {widgets_.login_button, widgets_.cancel_button}) {
    gtk_widget_set_margin_start(button, BUTTON_PADDING_X);
    gtk_widget_set_margin_end(button, BUTTON_PADDING_X);
    gtk_box_pack_start(GTK_BOX(buttons), button, FALSE, FALSE, 0);
  }
  gtk_widget_set_can_default(widgets_.login_button, TRUE);
  gtk_window_set_default(window, widgets_.login_button);

  // A grid lists the child attached last first, and that list is the screen reader's reading
  // order: attached from the bottom up, the rows read top to bottom.
  gtk_grid_attach(grid, buttons, 0, 4, 2, 1);
  gtk_grid_attach(grid, padded_cell(GTK_WIDGET(widgets_.status), GTK_ALIGN_CENTER), 0, 3, 2, 1);
  gtk_grid_attach(grid, padded_cell(GTK_WIDGET(widgets_.password), GTK_ALIGN_CENTER), 1, 2, 1, 1);
  gtk_grid_attach(grid, padded_cell(GTK_WIDGET(widgets_.password_label), GTK_ALIGN_END), 0, 2, 1,
                  1);
  gtk_grid_attach(grid, padded_cell(GTK_WIDGET(widgets_.email), GTK_ALIGN_CENTER), 1, 1, 1, 1);
  gtk_grid_attach(grid, padded_cell(GTK_WIDGET(widgets_.email_label), GTK_ALIGN_END), 0, 1, 1, 1);
  gtk_grid_attach(grid, padded_cell(GTK_WIDGET(widgets_.heading), GTK_ALIGN_CENTER), 0, 0, 2, 1);
  describe_for_assistive_technology();

  gtk_widget_set_name(GTK_WIDGET(window), "trelvo-login");
  const std::pair<GtkWidget*, const char*> names[] = {
      {frame, "frame"},
      {GTK_WIDGET(widgets_.heading), "heading"},
      {GTK_WIDGET(widgets_.email_label), "email-label"},
      {GTK_WIDGET(widgets_.email), "email"},
      {GTK_WIDGET(widgets_.password_label), "password-label"},
      {GTK_WIDGET(widgets_.password), "password"},
      {GTK_WIDGET(widgets_.status), "status"},
      {buttons, "button-row"},
      {widgets_.login_button, "login-button"},
      {widgets_.cancel_button, "cancel-button"},
  };
  for (auto [widget, name] : names) gtk_widget_set_name(widget, name);

  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(widgets_.login_button, "clicked", G_CALLBACK(on_login_clicked), this);
  g_signal_connect(widgets_.cancel_button, "clicked", G_CALLBACK(on_cancel_clicked), this);
}

void DialogWindow::show_centred() {
  auto* window = widgets_.window;
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window)));
  // Realizing settles the size the window will be shown with, so it can be placed first.
  gtk_widget_realize(GTK_WIDGET(window));
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle screen{};
    gdk_monitor_get_geometry(monitor, &screen);
    gtk_window_move(window, screen.x + floor_half(screen.width - width),
                    screen.y + floor_half(screen.height - height));
  }
  gtk_widget_grab_focus(GTK_WIDGET(widgets_.email));
  gtk_widget_show(GTK_WIDGET(window));
}

void DialogWindow::describe_for_assistive_technology() {
  AtkObject* window = gtk_widget_get_accessible(GTK_WIDGET(widgets_.window));
  atk_object_set_role(window, ATK_ROLE_DIALOG);
  atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(widgets_.heading)), ATK_ROLE_HEADING);
  // The fields are named without the labels' colons, as a screen reader speaks them.
  AtkObject* email = gtk_widget_get_accessible(GTK_WIDGET(widgets_.email));
  AtkObject* password = gtk_widget_get_accessible(GTK_WIDGET(widgets_.password));
  atk_object_set_name(email, "E-posta");
  atk_object_set_name(password, "Şifre");
  // The status line is read out when it changes, and again with the field it speaks of.
  AtkObject* status = gtk_widget_get_accessible(GTK_WIDGET(widgets_.status));
  atk_object_set_role(status, ATK_ROLE_ALERT);
  for (AtkObject* field : {email, password}) {
    atk_object_add_relationship(field, ATK_RELATION_DESCRIBED_BY, status);
    atk_object_add_relationship(status, ATK_RELATION_DESCRIPTION_FOR, field);
  }
}

gboolean DialogWindow::on_key_press(GtkWidget* window, GdkEventKey* event, gpointer self) noexcept {
  auto* dialog = static_cast<DialogWindow*>(self);
  if (event->keyval == GDK_KEY_Escape) {
    dialog->do_cancel();
    return TRUE;
  }
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter &&
      event->keyval != GDK_KEY_ISO_Enter)
    return FALSE;
  // A focused button takes Return itself, so that it is never "İptal" that signs in.
  if (GTK_IS_BUTTON(gtk_window_get_focus(GTK_WINDOW(window)))) return FALSE;
  dialog->do_login();
  return TRUE;
}

gboolean DialogWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  static_cast<DialogWindow*>(self)->do_cancel();
  return TRUE;
}

void DialogWindow::on_destroy(GtkWidget*, gpointer self) noexcept {
  auto* dialog = static_cast<DialogWindow*>(self);
  dialog->widgets_ = {};
  g_main_loop_quit(dialog->loop_);
}

void DialogWindow::on_login_clicked(GtkButton*, gpointer self) noexcept {
  static_cast<DialogWindow*>(self)->do_login();
}

void DialogWindow::on_cancel_clicked(GtkButton*, gpointer self) noexcept {
  static_cast<DialogWindow*>(self)->do_cancel();
}

void DialogWindow::do_login() {
  if (!widgets_.window) return;
  form_.do_login(gtk_entry_get_text(widgets_.email), gtk_entry_get_text(widgets_.password));
}

void DialogWindow::show(const SignInView& view) {
  if (!widgets_.window) return;
  if (view.result) {
    result_ = view.result;
    close();
    return;
  }
  for (auto* widget : {widgets_.login_button, GTK_WIDGET(widgets_.email),
                       GTK_WIDGET(widgets_.password)})
    gtk_widget_set_sensitive(widget, !view.busy);
  gtk_label_set_text(widgets_.status, view.status.c_str());
  if (!view.status.empty()) announce(GTK_WIDGET(widgets_.status), view.status);
  GtkEntry* field = view.focus == SignInField::email      ? widgets_.email
                    : view.focus == SignInField::password ? widgets_.password
                                                          : nullptr;
  if (field) {
    gtk_widget_grab_focus(GTK_WIDGET(field));
    gtk_editable_select_region(GTK_EDITABLE(field), 0, -1);
  }
}

void DialogWindow::do_cancel() {
  form_.do_cancel();
  result_.reset();
  close();
}

void DialogWindow::close() {
  if (!widgets_.window) return;
  // The entry's buffer overwrites its text when it changes, so the password goes with it.
  gtk_entry_set_text(widgets_.password, "");
  gtk_widget_destroy(GTK_WIDGET(widgets_.window));
}

}  // namespace

void DialogWindow::bring_forward() {
  if (!widgets_.window) return;
  gtk_window_deiconify(widgets_.window);
  gtk_window_present(widgets_.window);
}

// The window of the running run(), for present() from other threads.
struct LoginDialog::Open {
  std::mutex mutex;
  std::weak_ptr<DialogWindow> dialog;
  bool cancelled_early = false;  // a cancel before the window was up: it closes as it opens
};

LoginDialog::LoginDialog(std::string base_url)
    : base_url_(std::move(base_url)), open_(std::make_shared<Open>()) {}

void LoginDialog::present() {
  std::lock_guard lock(open_->mutex);
  if (open_->dialog.expired()) return;
  ui::gtk::post_to_ui(
      [dialog = open_->dialog] {
        if (auto open = dialog.lock()) open->bring_forward();
      },
      _log, SIGN_IN_UNEXPECTED);
}

void LoginDialog::cancel() {
  std::lock_guard lock(open_->mutex);
  if (open_->dialog.expired()) {
    open_->cancelled_early = true;
    return;
  }
  ui::gtk::post_to_ui(
      [dialog = open_->dialog] {
        if (auto open = dialog.lock()) open->do_cancel();
      },
      _log, SIGN_IN_UNEXPECTED);
}

LoginDialog::~LoginDialog() = default;

std::optional<LoginResult> LoginDialog::run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    _log.error("Giriş penceresi açılamadı: grafik ekran bulunamadı.", nullptr);
    return std::nullopt;
  }
  glib::GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  auto dialog = std::make_shared<DialogWindow>(base_url_, loop.get());
  dialog->build();
  dialog->show_centred();
  {
    std::lock_guard lock(open_->mutex);
    open_->dialog = dialog;
    // Run by the loop: a quit of the loop before it runs would be lost.
    if (std::exchange(open_->cancelled_early, false))
      ui::gtk::post_to_ui(
          [weak = std::weak_ptr<DialogWindow>(dialog)] {
            if (auto open = weak.lock()) open->do_cancel();
          },
          _log, SIGN_IN_UNEXPECTED);
  }
  g_main_loop_run(loop.get());
  return dialog->take_result();
}

}  // namespace trelvo::auth
