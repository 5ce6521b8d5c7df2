// The sign-in dialog in a real GTK window under Xvfb, driven in the process, against the fake
// service.

#include <functional>
#include <optional>
#include <string>

#include "support/fake_service.hpp"
#include "support/gtk_widgets.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "core/auth.hpp"
#include "core/log.hpp"
#include "ui/gtk/window_icon.hpp"

namespace auth = trelvo::auth;
using trelvo::log::Level;
using trelvo::log::ScopedCapture;
using trelvo::test::FakeService;
using nlohmann::json;

namespace {

constexpr guint WAIT_LIMIT_MS = 30000;

// The shown dialog's widgets, found by their names; valid only while the window lives, that is
// until the script's sign-in succeeds or it closes the window.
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

// All of them, or none when the window is not there.
std::optional<Widgets> find_dialog() {
  GtkWindow* window = trelvo::test::find_toplevel("trelvo-login");
  if (!window) return std::nullopt;
  auto named = [window](const char* name) {
    GtkWidget* widget = trelvo::test::find_widget(GTK_WIDGET(window), name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  };
  Widgets w;
  w.window = window;
  w.frame = named("frame");
  w.heading = GTK_LABEL(named("heading"));
  w.email_label = GTK_LABEL(named("email-label"));
  w.email = GTK_ENTRY(named("email"));
  w.password_label = GTK_LABEL(named("password-label"));
  w.password = GTK_ENTRY(named("password"));
  w.status = GTK_LABEL(named("status"));
  w.button_row = named("button-row");
  w.login_button = named("login-button");
  w.cancel_button = named("cancel-button");
  return w;
}

// Iterates the GUI loop until the condition holds; false if the time limit passes first.
bool wait_until(const std::function<bool()>& condition, guint limit_ms = WAIT_LIMIT_MS) {
  bool expired = false;
  guint deadline = g_timeout_add(
      limit_ms,
      [](gpointer flag) noexcept -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!condition() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(deadline);
  return condition();
}

std::string status(const Widgets& w) { return gtk_label_get_text(w.status); }
bool idle(const Widgets& w) { return gtk_widget_get_sensitive(w.login_button); }

void fill(const Widgets& w, const std::string& email, const std::string& password) {
  gtk_entry_set_text(w.email, email.c_str());
  gtk_entry_set_text(w.password, password.c_str());
}

void click(GtkWidget* button) { gtk_button_clicked(GTK_BUTTON(button)); }

// A Return key press as the window system would deliver it to the window.
void press_return(const Widgets& w) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w.window))));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = GDK_KEY_Return;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Return,
                                        &keys, &count) &&
      count > 0)
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Signs in and waits for the failure to be shown; the window stays open.
std::string failed_sign_in(const Widgets& w) {
  click(w.login_button);
  EXPECT_TRUE(wait_until([&] { return idle(w); }));
  return status(w);
}

class LoginDialogTest : public trelvo::test::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (scripts/with-desktop.sh)";
  }

  // Runs a dialog; the script runs on the GUI thread once the window is shown.
  std::optional<auth::LoginResult> run_dialog(const std::function<void(const Widgets&)>& script,
                                              std::optional<std::string> base_url = {}) {
    auth::LoginDialog dialog(base_url.value_or(service_.base_url()));
    struct Driver {
      const std::function<void(const Widgets&)>& script;
      bool ran = false;
      bool driven = false;
    } driver{script};
    // Runs once the dialog's loop has started and shown the window.
    guint source = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) noexcept -> gboolean {
          auto* driver = static_cast<Driver*>(data);
          driver->ran = true;
          if (auto w = find_dialog()) {
            driver->driven = true;
            driver->script(*w);
          }
          return G_SOURCE_REMOVE;
        },
        &driver, nullptr);
    auto result = dialog.run();
    if (!driver.ran) g_source_remove(source);
    bool driven = driver.driven;
    EXPECT_TRUE(driven);
    return result;
  }

  json login_requests() const {
    json found = json::array();
    for (const auto& request : service_.requests())
      if (request["path"] == "/api/login") found.push_back(request);
    return found;
  }

  FakeService service_;
};

TEST_F(LoginDialogTest, WindowHasTheLayoutTextsAndPlacement) {
  auto result = run_dialog([&](const Widgets& w) {
    EXPECT_STREQ(gtk_window_get_title(w.window), "Trelvo - Giriş Yap");
    EXPECT_FALSE(gtk_window_get_resizable(w.window));
    EXPECT_EQ(gtk_window_get_focus(w.window), GTK_WIDGET(w.email));

    EXPECT_STREQ(gtk_label_get_text(w.heading), "Trelvo Masaüstü Bildirimleri");
    PangoAttrList* heading = gtk_label_get_attributes(w.heading);
    ASSERT_NE(heading, nullptr);
    PangoAttrIterator* it = pango_attr_list_get_iterator(heading);
    auto* size = reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(it, PANGO_ATTR_SIZE));
    auto* weight = reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(it, PANGO_ATTR_WEIGHT));
    ASSERT_TRUE(size && weight);
    EXPECT_EQ(size->value, 12 * PANGO_SCALE);
    EXPECT_EQ(weight->value, PANGO_WEIGHT_BOLD);
    pango_attr_iterator_destroy(it);

    EXPECT_STREQ(gtk_label_get_text(w.email_label), "E-posta:");
    EXPECT_STREQ(gtk_label_get_text(w.password_label), "Şifre:");
    EXPECT_EQ(gtk_widget_get_halign(GTK_WIDGET(w.email_label)), GTK_ALIGN_END);
    EXPECT_EQ(gtk_widget_get_halign(GTK_WIDGET(w.password_label)), GTK_ALIGN_END);
    EXPECT_EQ(gtk_entry_get_width_chars(w.email), 32);
    EXPECT_EQ(gtk_entry_get_width_chars(w.password), 32);
    EXPECT_TRUE(gtk_entry_get_visibility(w.email));
    EXPECT_FALSE(gtk_entry_get_visibility(w.password));
    EXPECT_EQ(gtk_entry_get_invisible_char(w.password), static_cast<gunichar>('*'));

    EXPECT_EQ(status(w), "");
    PangoAttrIterator* colour = pango_attr_list_get_iterator(gtk_label_get_attributes(w.status));
    auto* red = reinterpret_cast<PangoAttrColor*>(
        pango_attr_iterator_get(colour, PANGO_ATTR_FOREGROUND));
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(red->color.red, 0xFFFF);
    EXPECT_EQ(red->color.green, 0);
    EXPECT_EQ(red->color.blue, 0);
    pango_attr_iterator_destroy(colour);
    EXPECT_TRUE(gtk_label_get_line_wrap(w.status));

    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(w.frame)), 16u);
    for (auto* cell : {GTK_WIDGET(w.heading), GTK_WIDGET(w.email_label), GTK_WIDGET(w.email),
                       GTK_WIDGET(w.password_label), GTK_WIDGET(w.password),
                       GTK_WIDGET(w.status)}) {
      EXPECT_EQ(gtk_widget_get_margin_start(cell), 12);
      EXPECT_EQ(gtk_widget_get_margin_end(cell), 12);
      EXPECT_EQ(gtk_widget_get_margin_top(cell), 6);
      EXPECT_EQ(gtk_widget_get_margin_bottom(cell), 6);
    }
    EXPECT_EQ(gtk_widget_get_margin_top(w.button_row), 4);
    EXPECT_EQ(gtk_widget_get_margin_bottom(w.button_row), 0);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(w.login_button)), "Giriş Yap");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(w.cancel_button)), "İptal");
    GtkAllocation login{}, cancel{};
    gtk_widget_get_allocation(w.login_button, &login);
    gtk_widget_get_allocation(w.cancel_button, &cancel);
    EXPECT_LT(login.x, cancel.x) << "sign-in at the left";
    EXPECT_EQ(gtk_widget_get_margin_start(w.login_button), 6);
    EXPECT_EQ(gtk_widget_get_margin_end(w.cancel_button), 6);

    // Centred on the screen, each half rounded down.
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w.window, &width, &height);
    gtk_window_get_position(w.window, &x, &y);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(
        gdk_display_get_monitor(gtk_widget_get_display(GTK_WIDGET(w.window)), 0), &screen);
    EXPECT_EQ(x, (screen.width - width) / 2);
    EXPECT_EQ(y, (screen.height - height) / 2);

    gtk_window_close(w.window);
  });
  EXPECT_EQ(result, std::nullopt) << "closing is a cancel";
}

TEST_F(LoginDialogTest, CancelButtonReturnsNothing) {
  auto result = run_dialog([&](const Widgets& w) {
    fill(w, FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
    click(w.cancel_button);
  });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(login_requests().empty());
}

TEST_F(LoginDialogTest, EmptyFieldsAskForBothWithoutARequest) {
  struct Case {
    const char* email;
    const char* password;
  };
  for (auto [email, password] : {Case{"", "secret"}, Case{"demo@trelvo.example", ""},
                                 Case{" \t\u00a0", "secret"}, Case{"", ""}}) {
    SCOPED_TRACE(std::string("e-mail '") + email + "', password '" + password + "'");
    run_dialog([&](const Widgets& w) {
      fill(w, email, password);
      press_return(w);
      EXPECT_EQ(status(w), "E-posta ve şifre gerekli.");
      EXPECT_TRUE(idle(w));
      gtk_window_close(w.window);
    });
  }
  EXPECT_TRUE(login_requests().empty());
}

TEST_F(LoginDialogTest, WrongPasswordShowsTheMessageAndTakesInputAgain) {
  service_.delay("/api/login", 1.0);
  auto result = run_dialog([&](const Widgets& w) {
    fill(w, FakeService::DEMO_EMAIL, "yanlış");
    gtk_widget_grab_focus(GTK_WIDGET(w.password));
    press_return(w);
    // While the request runs the window takes no input but keeps running its loop.
    EXPECT_EQ(status(w), "Giriş yapılıyor...");
    EXPECT_FALSE(gtk_widget_get_sensitive(w.login_button));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(w.email)));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(w.password)));
    press_return(w);  // ignored while signing in
    ASSERT_TRUE(wait_until([&] { return idle(w); }));
    EXPECT_EQ(status(w), "E-posta veya şifre hatalı.");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(w.email)));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(w.password)));
    gtk_window_close(w.window);
  });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(login_requests().size(), 1u);
}

TEST_F(LoginDialogTest, RefusalWithMessageIsShownWrappedAt320Pixels) {
  const std::string message =
      "Bu hesap geçici olarak askıya alındı. Lütfen yöneticinizle iletişime geçin ya da daha "
      "sonra tekrar deneyin.";
  service_.fail_next("/api/login", 1, 422, json{{"message", message}}.dump(), "application/json");
  run_dialog([&](const Widgets& w) {
    fill(w, FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
    EXPECT_EQ(failed_sign_in(w), "API hatası (422): " + message);
    ASSERT_TRUE(wait_until([&] {
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(w.status), &a);
      return pango_layout_get_line_count(gtk_label_get_layout(w.status)) > 1 && a.width == 320;
    }, 5000));
    int text_width = 0;
    pango_layout_get_pixel_size(gtk_label_get_layout(w.status), &text_width, nullptr);
    EXPECT_LE(text_width, 320);
    gtk_window_close(w.window);
  });
}

TEST_F(LoginDialogTest, UnreachableServiceIsANetworkError) {
  run_dialog([&](const Widgets& w) {
               fill(w, FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
               EXPECT_EQ(failed_sign_in(w).rfind("Ağ hatası: ", 0), 0u) << status(w);
               gtk_window_close(w.window);
             },
             "http://127.0.0.1:" + std::to_string(trelvo::test::free_loopback_port()));
}

TEST_F(LoginDialogTest, SignInTrimsTheEmailAndReturnsTokenAndUser) {
  auto result = run_dialog([&](const Widgets& w) {
    fill(w, std::string(" \t\u00a0") + FakeService::DEMO_EMAIL + "  \u3000",
         FakeService::DEMO_PASSWORD);
    press_return(w);
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->token.empty());
  EXPECT_EQ(result->user["email"], FakeService::DEMO_EMAIL);
  EXPECT_EQ(result->user["name"], FakeService::DEMO_NAME);

  auto requests = login_requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["email"], FakeService::DEMO_EMAIL);
  EXPECT_EQ(body["password"], FakeService::DEMO_PASSWORD);
  EXPECT_EQ(body["device_name"], auth::device_name());
}

TEST_F(LoginDialogTest, PasswordOfSpacesIsSentAsTyped) {
  service_.set_credentials(FakeService::DEMO_EMAIL, "   ");
  auto result = run_dialog([&](const Widgets& w) {
    fill(w, FakeService::DEMO_EMAIL, "   ");
    click(w.login_button);
  });
  ASSERT_TRUE(result);
  auto requests = login_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>())["password"], "   ");
}

TEST_F(LoginDialogTest, SignInWithoutUserGivesAnEmptyObject) {
  service_.fail_next("/api/login", 1, 200, R"({"token":"yalnız-token"})", "application/json");
  auto result = run_dialog([&](const Widgets& w) {
    fill(w, FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
    click(w.login_button);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->token, "yalnız-token");
  EXPECT_EQ(result->user, json::object());
}

TEST_F(LoginDialogTest, SuccessWithoutAUsableTokenOrUserIsShownAsAnError) {
  struct Case {
    const char* body;
    const char* message;
  };
  const char* no_token = "Sunucunun giriş yanıtında geçerli bir token yok.";
  const char* bad_user = "Sunucunun giriş yanıtındaki kullanıcı bilgisi geçersiz.";
  for (auto [body, message] : {Case{R"({"user":{"id":1}})", no_token},
                               Case{R"({"token":""})", no_token},
                               Case{R"({"token":42,"user":{}})", no_token},
                               Case{R"({"token":null})", no_token},
                               Case{R"({"token":"t","user":[1]})", bad_user},
                               Case{R"({"token":"t","user":"demo"})", bad_user},
                               Case{R"({"token":"t","user":null})", bad_user}}) {
    SCOPED_TRACE(body);
    service_.fail_next("/api/login", 1, 200, body, "application/json");
    auto result = run_dialog([&](const Widgets& w) {
      fill(w, FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
      EXPECT_EQ(failed_sign_in(w), message);
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w.window)));
      gtk_window_close(w.window);
    });
    EXPECT_EQ(result, std::nullopt);
  }
}

TEST_F(LoginDialogTest, WindowIconComesFromThePngAndIsOptional) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  ScopedCapture capture;

  auth::apply_window_icon_from(window, home() / "yok.png");
  EXPECT_EQ(gtk_window_get_icon(window), nullptr);
  EXPECT_TRUE(capture.records().empty());

  auto broken = home() / "bozuk.png";
  trelvo::test::write_file(broken, "not a picture");
  auth::apply_window_icon_from(window, broken);
  EXPECT_EQ(gtk_window_get_icon(window), nullptr);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::warning);
  EXPECT_EQ(records[0].logger, "trelvo_desktop.auth");
  EXPECT_EQ(records[0].message, "Pencere ikonu (" + broken.string() + ") ayarlanamadı.");
  EXPECT_FALSE(records[0].details.empty());

  auto good = home() / "icon.png";
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(image, 0x3f51b5ff);
  ASSERT_TRUE(gdk_pixbuf_save(image, good.c_str(), "png", nullptr, nullptr));
  g_object_unref(image);
  auth::apply_window_icon_from(window, good);
  EXPECT_NE(gtk_window_get_icon(window), nullptr);
  EXPECT_EQ(capture.records().size(), 1u);
  gtk_widget_destroy(GTK_WIDGET(window));
}

// The window as it paints itself: red status text on the window's background. With
// TRELVO_LOGIN_DIALOG_SCREENSHOT=<file.png> the picture is kept there (docs/login-dialog.png).
TEST_F(LoginDialogTest, WindowPaintsTheRedStatusLine) {
  const char* kept = std::getenv("TRELVO_LOGIN_DIALOG_SCREENSHOT");
  auto target = kept ? std::filesystem::path(kept) : home() / "login-dialog.png";
  run_dialog([&](const Widgets& w) {
    fill(w, FakeService::DEMO_EMAIL, "yanlış-şifre");
    failed_sign_in(w);
    // Once the window has been laid out and painted with the message, it is painted again
    bool painted = false;
    gulong handler = g_signal_connect_after(
        w.window, "draw",
        G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) noexcept -> gboolean {
          *static_cast<bool*>(flag) = true;
          return FALSE;
        }),
        &painted);
    gtk_widget_queue_draw(GTK_WIDGET(w.window));
    ASSERT_TRUE(wait_until([&] { return painted; }, 5000));
    g_signal_handler_disconnect(w.window, handler);
    // into a surface of its own rather than read back from the screen, where the windows of
    // tests running alongside may cover it.
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.window));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.window));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(GTK_WIDGET(w.window), cr);
    cairo_destroy(cr);
    GdkPixbuf* shot = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
    cairo_surface_destroy(surface);
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, target.c_str(), "png", nullptr, nullptr));

    int reds = 0;
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    int channels = gdk_pixbuf_get_n_channels(shot);
    for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row)
      for (int column = 0; column < gdk_pixbuf_get_width(shot); ++column) {
        const guchar* p = pixels + row * gdk_pixbuf_get_rowstride(shot) + column * channels;
        if (p[0] > 200 && p[1] < 80 && p[2] < 80) ++reds;
      }
    EXPECT_GT(reds, 20) << "the status text is painted red";
    g_object_unref(shot);
    gtk_window_close(w.window);
  });
}

}  // namespace
