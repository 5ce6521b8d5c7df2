// The web-view window in a real GTK window under Xvfb, against a small HTTP server on loopback.

#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/log_capture.hpp"
#include "support/program.hpp"
#include "support/sandbox.hpp"
#include "core/log.hpp"
#include "core/webview.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trelvo::log::Level;
using trelvo::log::ScopedCapture;
using trelvo::test::ScopedEnv;
using trelvo::test::TempDir;
using trelvo::webview::WebWindow;
using trelvo::webview::WindowError;
using trelvo::webview::WindowOptions;

// Generous: a page needs about 0.4 s here, much more on a loaded machine.
constexpr auto WAIT = 30s;

const char* const LOADING_HTML =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
    "<body><div class=\"txt\">Trelvo y&uuml;kleniyor&hellip;</div></body></html>";

// GLib reads the XDG user directories and the default applications once per process, so the
// download directory and the recording "browser" are put in place before the first test.
class DesktopEnvironment : public ::testing::Environment {
 public:
  static fs::path downloads() { return root_->path() / "İndirilenler"; }

  void SetUp() override {
    root_ = new TempDir();
    auto config = root_->path() / "config";
    auto data = root_->path() / "data";
    auto recorder = root_->path() / "record-uri";
    trelvo::test::write_file(config / "user-dirs.dirs",
                             "XDG_DOWNLOAD_DIR=\"" + downloads().string() + "\"\n");
    trelvo::test::write_file(recorder,
                             "#!/bin/sh\n"
                             "exec curl -s -m 10 --data-urlencode \"uri=$1\" "
                             "\"$TRELVO_TEST_RECORDER\"\n");
    fs::permissions(recorder, fs::perms::owner_all);
    trelvo::test::write_file(data / "applications/trelvo-test-browser.desktop",
                             "[Desktop Entry]\nType=Application\nName=Kaydedici\nExec=" +
                                 recorder.string() +
                                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                                 "x-scheme-handler/mailto;\nNoDisplay=true\n");
    trelvo::test::write_file(config / "mimeapps.list",
                             "[Default Applications]\n"
                             "x-scheme-handler/http=trelvo-test-browser.desktop\n"
                             "x-scheme-handler/https=trelvo-test-browser.desktop\n"
                             "x-scheme-handler/mailto=trelvo-test-browser.desktop\n");
    ScopedEnv config_home("XDG_CONFIG_HOME", config.string());
    ScopedEnv data_home("XDG_DATA_HOME", data.string());
    g_get_user_config_dir();
    g_get_user_data_dir();
    g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  }
  void TearDown() override { delete root_; }

 private:
  static inline TempDir* root_ = nullptr;
};

const auto* const desktop_environment =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Pages for the window, and a record of what reached the server.
class TestServer {
 public:
  TestServer() {
    server_.Get(R"(/page/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, request.get_header_value("Cookie"));
      response.set_header("Cache-Control", "no-store");
      response.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" +
                               request.matches[1].str() + "</title></head><body>Sayfa " +
                               request.matches[1].str() + "</body></html>",
                           "text/html; charset=utf-8");
    });
    server_.Get("/tall", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, request.get_header_value("Cookie"));
      response.set_header("Cache-Control", "no-store");
      response.set_content("<!doctype html><html><head><title>tall</title></head>"
                           "<body><div style=\"height:6000px\">uzun</div></body></html>",
                           "text/html");
    });
    // Asks to stay when left, as a page with unsaved input does, and says each time it asked.
    server_.Get("/form", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_header("Cache-Control", "no-store");
      response.set_content(
          "<!doctype html><html><head><title>form</title></head><body><input id=\"text\">"
          "<button id=\"press\">bas</button>"
          "<script>let asked = 0;"
          "document.getElementById('text').oninput = e =>"
          "  fetch('/result?typed=' + encodeURIComponent(e.target.value));"
          "addEventListener('beforeunload', e => {"
          "  fetch('/result?asked' + (++asked) + '=1');"
          "  e.preventDefault(); e.returnValue = '';"
          "});</script></body></html>",
          "text/html");
    });
    // A draft without beforeunload: a field, and a frame of the same origin with content
    // the user may edit.
    server_.Get("/draft", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_header("Cache-Control", "no-store");
      response.set_content(
          "<!doctype html><html><head><title>draft</title></head><body>"
          "<textarea id=\"text\"></textarea><iframe id=\"frame\" src=\"/draft-frame\"></iframe>"
          "</body></html>",
          "text/html");
    });
    server_.Get("/draft-frame", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_header("Cache-Control", "no-store");
      response.set_content("<!doctype html><html><body><div id=\"note\" contenteditable=\"true\">"
                           "</div></body></html>",
                           "text/html");
    });
    server_.Get("/order", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_content("<!doctype html><html><head><title>order</title></head><body>"
                           "<form method=\"post\" action=\"/ordered\"><input name=\"n\" value=\"7\">"
                           "</form></body></html>",
                           "text/html");
    });
    // A page of a form POST; a GET of its address would fail.
    server_.Post("/ordered", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_content("<!doctype html><html><head><title>ordered " +
                               request.get_param_value("n") + "</title></head><body></body></html>",
                           "text/html");
    });
    server_.Get("/ordered", [this](const httplib::Request& request, httplib::Response& response) {
      note("GET " + request.path, "");
      response.status = 405;
    });
    server_.Get("/slow", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      std::this_thread::sleep_for(1500ms);
      response.set_content("<title>slow</title>", "text/html");
    });
    server_.Get("/set-cookie", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_header("Set-Cookie", "oturum=abc123; Max-Age=3600; Path=/");
      response.set_content("<title>cookie</title>", "text/html");
    });
    server_.Get("/links", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      auto base = url("");
      response.set_content(
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>links</title></head><body>"
          "<a id=\"blank\" target=\"_blank\" href=\"" + base + "/external?q=1\">dış</a>"
          "<a id=\"mail\" target=\"_blank\" href=\"mailto:destek@trelvo.example\">posta</a>"
          "<a id=\"file\" target=\"_blank\" href=\"ftp://ftp.example.com/dosya\">dosya</a>"
          "<button id=\"popup\" onclick=\"window.open('" + base + "/popup')\">aç</button>"
          "<a id=\"same\" href=\"" + base + "/page/same\">aynı</a>"
          "</body></html>",
          "text/html; charset=utf-8");
    });
    server_.Get(R"(/download/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_header("Content-Disposition",
                          "attachment; filename=\"" + request.get_param_value("suggested") + "\"");
      response.set_content("icerik:" + request.get_param_value("suggested"),
                           "application/octet-stream");
    });
    server_.Get("/veri.trelvo", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_content("trelvo-verisi", "application/x-trelvo-test");
    });
    server_.Get("/broken", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_header("Content-Disposition", "attachment; filename=\"yarim.bin\"");
      // Promises more than it sends, then drops the connection.
      response.set_content_provider(
          100000, "application/octet-stream",
          [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;
            sink.write("parca", 5);
            return true;
          });
    });
    server_.Get("/permissions", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_content(
          "<!doctype html><html><head><title>izinler</title></head><body><script>"
          "function askNotification() {"
          "  Notification.requestPermission().then(r => fetch('/result?notification=' + r));"
          "}"
          "function askLocation() {"
          "  navigator.geolocation.getCurrentPosition("
          "    () => fetch('/result?geolocation=granted'),"
          "    e => fetch('/result?geolocation=' + e.code));"
          "}"
          "</script></body></html>",
          "text/html");
    });
    server_.Get("/result", [this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      for (const auto& [key, value] : request.params) results_[key] = value;
      changed_.notify_all();
    });
    server_.Post("/record", [this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      opened_.push_back(request.get_param_value("uri"));
      changed_.notify_all();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::string cookie(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = cookies_.find(path);
    return it == cookies_.end() ? "" : it->second;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::map<std::string, std::string> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }
  bool wait_for_hits(const std::string& path, int count) const {
    return wait([&] { return hits_.count(path) && hits_.at(path) >= count; });
  }
  bool wait_for_opened(std::size_t count) const {
    return wait([&] { return opened_.size() >= count; });
  }
  bool wait_for_results(std::size_t count) const {
    return wait([&] { return results_.size() >= count; });
  }
  bool wait_for_result(const std::string& key, const std::string& value) const {
    return wait([&] { return results_.count(key) && results_.at(key) == value; });
  }

 private:
  template <typename Predicate>
  bool wait(Predicate ready) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, ready);
  }
  void note(const std::string& path, const std::string& cookie) {
    std::lock_guard lock(mutex_);
    ++hits_[path];
    if (!cookie.empty()) cookies_[path] = cookie;
    changed_.notify_all();
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> cookies_;
  std::vector<std::string> opened_;
  std::map<std::string, std::string> results_;
};

// Counts events (page loads, notifications) that other threads wait for.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool wait_for(int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, [&] { return count_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;
};

// Runs `work` on the GTK main thread and waits for its result.
template <typename Work>
auto on_main(Work work) -> decltype(work()) {
  using Result = decltype(work());
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  auto* task = new std::function<void()>([work, promise]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
        promise->set_value();
      } else {
        promise->set_value(work());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  if (future.wait_for(WAIT) != std::future_status::ready)
    throw std::runtime_error("the main loop did not answer");
  return future.get();
}

// Main thread: the window of that title, if GTK still has it.
GtkWindow* find_window(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* window_title = gtk_window_get_title(window);
    if (window_title && title == window_title) found = window;
  }
  g_list_free(windows);
  return found;
}

WebKitWebView* find_view(const std::string& title) {
  auto* window = find_window(title);
  GtkWidget* child = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Any thread but the main one: the script's value as text.
std::string evaluate(const std::string& title, const std::string& script) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  on_main([&] {
    auto* view = find_view(title);
    if (!view) throw std::runtime_error("no web view");
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> promise(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*promise)->set_value(std::string("error: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            return;
          }
          char* text = jsc_value_to_string(value);
          (*promise)->set_value(text ? text : "");
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<std::promise<std::string>>(promise));
  });
  if (future.wait_for(WAIT) != std::future_status::ready) return "timeout";
  return future.get();
}

std::string current_uri(const std::string& title) {
  return on_main([&] {
    auto* view = find_view(title);
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return std::string(uri ? uri : "");
  });
}

void press(const std::string& title, guint keyval, GdkModifierType state) {
  on_main([&] {
    auto* window = GTK_WIDGET(find_window(title));
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    gdk_event_set_device(
        event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(window, event);
    gdk_event_free(event);
  });
}

// Main thread: counts the ends of the view's web process.
void count_web_process_ends(const std::string& title, Counter& ends) {
  on_main([&] {
    g_signal_connect(find_view(title), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                    gpointer data) { static_cast<Counter*>(data)->add(); }),
                     &ends);
  });
}

// Typed as keys into the focused field of the page: the user's own input, which is what a
// page's beforeunload answer counts on.
void type_text(const std::string& title, const std::string& text) {
  on_main([&] { gtk_widget_grab_focus(GTK_WIDGET(find_view(title))); });
  for (char c : text) press(title, gdk_unicode_to_keyval(static_cast<guint32>(c)), GdkModifierType(0));
}

// The web processes (or others of that name) that WebKit started as children of this test.
std::set<pid_t> web_processes(const std::string& kind = "WebKitWebProcess") {
  std::set<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid() || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string command;
    std::getline(cmdline, command, '\0');
    if (command.ends_with(kind)) found.insert(std::stoi(name));
  }
  return found;
}

class WebViewTest : public trelvo::test::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    fs::create_directories(cache_home());  // or Mesa complains about its shader cache
    recorder_.emplace("TRELVO_TEST_RECORDER", server.url("/record"));
  }
  void TearDown() override {
    recorder_.reset();
    SandboxedTest::TearDown();
  }

  // Waits for the log to have `count` records with the text.
  bool wait_for_log(Level level, const std::string& text, std::size_t count) {
    return trelvo::test::eventually([&] { return capture.count(level, text) >= count; }, WAIT);
  }

  std::string storage() const { return (data_home() / "trelvo/webview_data").string(); }
  static std::string icon() { return TRELVO_SOURCE_DIR "/assets/icon.png"; }
  std::string title() const {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  WindowOptions options() const {
    WindowOptions options;
    options.title = title();
    options.html = LOADING_HTML;
    options.service_origin = server.url("");
    return options;
  }

  // A window whose hidden page is put away soon, not after minutes.
  WindowOptions soon_released() const {
    auto soon = options();
    soon.hidden_release_delay = 300ms;
    return soon;
  }

  // Runs the window's loop here, with `script` on a thread of its own; the window is destroyed
  // when the script ends.
  void run_window(WebWindow& window, const std::function<void()>& script,
                  bool private_mode = false) {
    std::thread driver;
    window.run(
        [&] {
          driver = std::thread([&] {
            try {
              script();
            } catch (const std::exception& failure) {
              ADD_FAILURE() << "script failed: " << failure.what();
            }
            try {
              window.destroy();
            } catch (const WindowError&) {
            }
          });
        },
        icon(), private_mode, storage());
    if (driver.joinable()) driver.join();
  }

  // Loads the URL from the driver thread and waits for the page to finish loading.
  void load_and_wait(WebWindow& window, Counter& loads, const std::string& url) {
    int before = loads.count();
    window.load_url(url);
    ASSERT_TRUE(loads.wait_for(before + 1)) << url;
  }

  TestServer server;
  ScopedCapture capture;

 private:
  std::optional<ScopedEnv> recorder_;
};

TEST_F(WebViewTest, OpensOnTheLoadingPageAndNavigatesOnRequestsFromAnotherThread) {
  WebWindow window(options());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    EXPECT_EQ(current_uri(title()), "about:blank");
    EXPECT_EQ(evaluate(title(), "document.body.innerText"), "Trelvo yükleniyor…");
    on_main([&] {
      auto* gtk_window = find_window(title());
      ASSERT_NE(gtk_window, nullptr);
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(gtk_window)));
      int width = 0, height = 0;
      // 1280 × 840 made to fit the display's 1280 × 800; the minimum is the content's.
      gtk_window_get_default_size(gtk_window, &width, &height);
      EXPECT_EQ(width, 1280);
      EXPECT_EQ(height, 800);
      gtk_widget_get_size_request(GTK_WIDGET(gtk_window), &width, &height);
      EXPECT_EQ(width, -1);
      EXPECT_EQ(height, -1);
      gtk_widget_get_size_request(gtk_bin_get_child(GTK_BIN(gtk_window)), &width, &height);
      EXPECT_EQ(width, 480);
      EXPECT_EQ(height, 360);
      EXPECT_STREQ(g_get_prgname(), "trelvo-desktop");
    });

    load_and_wait(window, loads, server.url("/page/first"));
    EXPECT_EQ(server.hits("/page/first"), 1);
    EXPECT_EQ(evaluate(title(), "document.title"), "first");
    window.hide();
    EXPECT_FALSE(on_main([&] { return gtk_widget_get_visible(GTK_WIDGET(find_window(title()))); }));
    window.show();
    window.restore();
    EXPECT_TRUE(on_main([&] { return gtk_widget_get_visible(GTK_WIDGET(find_window(title()))); }));
  });
  EXPECT_EQ(capture.count(Level::warning, "Pencere simgesi"), 0u);
}

// Main thread: the colour on screen at the middle of the window, as 0xRRGGBB.
std::optional<std::uint32_t> pixel_at_middle(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (!surface) return std::nullopt;
  int width = gdk_window_get_width(surface);
  int height = gdk_window_get_height(surface);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(surface, width / 2, height / 2, 1, 1);
  if (!shot) return std::nullopt;
  const guchar* p = gdk_pixbuf_read_pixels(shot);
  std::uint32_t rgb = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  g_object_unref(shot);
  return rgb;
}

TEST_F(WebViewTest, WindowAndViewHaveTheLoadingPagesDarkBackgroundBeforeAnyPage) {
  WindowOptions dark = options();
  // A page of its own colour would hide the view's: this one has none.
  dark.html = "<!doctype html><html><body></body></html>";
  WebWindow window(dark);
  auto* gtk_window = find_window(title());
  ASSERT_NE(gtk_window, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(gtk_window));
  GdkRGBA* background = nullptr;
  gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color",
                        &background, nullptr);
  ASSERT_NE(background, nullptr);
  char* text = gdk_rgba_to_string(background);
  EXPECT_STREQ(text, "rgb(11,13,23)");
  g_free(text);
  gdk_rgba_free(background);

  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    std::optional<std::uint32_t> seen;
    EXPECT_TRUE(trelvo::test::eventually([&] {
      seen = on_main([&] { return pixel_at_middle(find_window(title())); });
      return seen == std::optional<std::uint32_t>(0x0b0d17);
    }, 10s)) << std::hex << seen.value_or(0);
  });
}

TEST_F(WebViewTest, CallsFromAnotherThreadBeforeTheLoopTakeEffectWhenItStarts) {
  WebWindow window(options());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  // They wait for the loop that does not run yet.
  std::thread early([&] {
    window.load_url(server.url("/page/early"));
    window.show();
  });
  run_window(window, [&] {
    early.join();
    EXPECT_TRUE(trelvo::test::eventually(
        [&] { return current_uri(title()) == server.url("/page/early"); }, WAIT));
    ASSERT_TRUE(server.wait_for_hits("/page/early", 1));
  });
  EXPECT_EQ(server.hits("/page/early"), 1);
}

TEST_F(WebViewTest, ClosingHandlerVetoesAndHidesUntilItAllowsTheClose) {
  WebWindow window(options());
  std::atomic<bool> allow{false};
  Counter closings;
  window.set_closing_handler([&] {
    closings.add();
    if (allow) return true;
    window.hide();
    return false;
  });
  std::thread driver;
  window.run(
      [&] {
        driver = std::thread([&] {
          auto close = [&] { on_main([&] { gtk_window_close(find_window(title())); }); };
          auto visible = [&] {
            return on_main([&] {
              auto* gtk_window = find_window(title());
              return gtk_window && gtk_widget_get_visible(GTK_WIDGET(gtk_window));
            });
          };
          close();
          ASSERT_TRUE(closings.wait_for(1));
          EXPECT_FALSE(visible());
          window.show();
          EXPECT_TRUE(visible());
          allow = true;
          close();  // goes ahead: the loop ends
        });
      },
      icon(), false, storage());
  driver.join();
  EXPECT_EQ(closings.count(), 2);
  EXPECT_THROW(window.show(), WindowError);
}

TEST_F(WebViewTest, ACallThatTheBusyMainLoopCannotAnswerFailsInTimeAndNeverRuns) {
  WebWindow window(options());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = false;
    // Holds the main loop until the caller below has given up.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([&] {
          std::unique_lock lock(mutex);
          released_changed.wait_for(lock, WAIT, [&] { return released; });
        }),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    try {
      window.hide();
      ADD_FAILURE() << "hide() returned while the main loop was held";
    } catch (const WindowError& failure) {
      EXPECT_NE(std::string(failure.what()).find("ana döngü yanıt vermiyor"), std::string::npos);
    }
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_changed.notify_all();
    // The hide that was reported as failed is cancelled: the window stays visible.
    EXPECT_TRUE(on_main([&] { return gtk_widget_get_visible(GTK_WIDGET(find_window(title()))); }));
    window.hide();
    EXPECT_FALSE(on_main([&] { return gtk_widget_get_visible(GTK_WIDGET(find_window(title()))); }));
  });
}

TEST_F(WebViewTest, LoadedHandlersRunForEveryFinishedPageAndMayRemoveThemselves) {
  WebWindow window(options());
  Counter once, every;
  int once_id = 0;
  once_id = window.add_loaded_handler([&] {
    once.add();
    window.remove_loaded_handler(once_id);
  });
  window.add_loaded_handler([&] { every.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(every.wait_for(1));  // the loading page
    window.load_url(server.url("/page/one"));
    ASSERT_TRUE(every.wait_for(2));
    window.load_url(server.url("/page/two"));
    ASSERT_TRUE(every.wait_for(3));
    // A load cut short by the next navigation is no finished page.
    window.load_url(server.url("/slow"));
    ASSERT_TRUE(server.wait_for_hits("/slow", 1));
    window.load_url(server.url("/page/three"));
    ASSERT_TRUE(every.wait_for(4));
    window.load_url(server.url("/page/four"));
    ASSERT_TRUE(every.wait_for(5));
    EXPECT_EQ(evaluate(title(), "document.title"), "four");
  });
  EXPECT_EQ(once.count(), 1);
  EXPECT_EQ(every.count(), 5);
}

TEST_F(WebViewTest, OperationsOnADestroyedWindowThrowFromEveryThread) {
  WebWindow window(options());
  run_window(window, [] {});
  EXPECT_THROW(window.show(), WindowError);
  EXPECT_THROW(window.restore(), WindowError);
  EXPECT_THROW(window.hide(), WindowError);
  EXPECT_THROW(window.load_url(server.url("/page/late")), WindowError);
  EXPECT_THROW(window.destroy(), WindowError);
  std::thread other([&] {
    EXPECT_THROW(window.show(), WindowError);
    EXPECT_THROW(window.load_url(server.url("/page/late")), WindowError);
    EXPECT_THROW(window.destroy(), WindowError);
  });
  other.join();
  try {
    window.show();
  } catch (const WindowError& failure) {
    EXPECT_STREQ(failure.what(), "Pencere kapatılmış.");
  }
  EXPECT_EQ(server.hits("/page/late"), 0);
  // run() on a window that is gone returns at once.
  window.run([] { ADD_FAILURE() << "started"; }, icon(), false, storage());
}

TEST_F(WebViewTest, ASecondWindowRunsInTheSameProcessAndKeepsTheCookies) {
  {
    WebWindow first(options());
    Counter loads;
    first.add_loaded_handler([&] { loads.add(); });
    run_window(first, [&] {
      ASSERT_TRUE(loads.wait_for(1));
      load_and_wait(first, loads, server.url("/set-cookie"));
    });
  }
  EXPECT_TRUE(fs::exists(fs::path(storage()) / "cookies.sqlite"));

  WebWindow second(options());
  Counter loads;
  second.add_loaded_handler([&] { loads.add(); });
  // Here with an icon that does not exist: a WARNING, and the window opens all the same.
  std::thread driver;
  second.run(
      [&] {
        driver = std::thread([&] {
          if (loads.wait_for(1)) load_and_wait(second, loads, server.url("/page/again"));
          second.destroy();
        });
      },
      (home() / "yok.png").string(), false, storage());
  driver.join();
  EXPECT_EQ(server.hits("/page/again"), 1);
  EXPECT_EQ(server.cookie("/page/again"), "oturum=abc123");
  EXPECT_EQ(capture.count(Level::warning, "Pencere simgesi yüklenemedi"), 1u);
}

TEST_F(WebViewTest, RemovingAHostsCookiesLeavesThoseOfOtherHosts) {
  WebWindow window(options());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  auto on_localhost = [&](const std::string& path) {
    auto url = server.url(path);
    return url.replace(url.find("127.0.0.1"), 9, "localhost");
  };
  std::optional<bool> removed;
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    load_and_wait(window, loads, server.url("/set-cookie"));
    load_and_wait(window, loads, on_localhost("/set-cookie"));
    Counter done;
    window.remove_cookies("127.0.0.1", [&](bool ok) {
      removed = ok;
      done.add();
    });
    ASSERT_TRUE(done.wait_for(1));
    load_and_wait(window, loads, server.url("/page/after"));
    load_and_wait(window, loads, on_localhost("/page/other"));
  });
  EXPECT_EQ(removed, true);
  EXPECT_EQ(server.hits("/page/after"), 1);
  EXPECT_EQ(server.cookie("/page/after"), "");
  EXPECT_EQ(server.cookie("/page/other"), "oturum=abc123");
  EXPECT_EQ(capture.count(Level::warning, ""), 0u);
}

TEST_F(WebViewTest, PrivateModeKeepsNoCookies) {
  for (int pass = 0; pass < 2; ++pass) {
    WebWindow window(options());
    Counter loads;
    window.add_loaded_handler([&] { loads.add(); });
    run_window(window, [&] {
      ASSERT_TRUE(loads.wait_for(1));
      load_and_wait(window, loads, server.url(pass == 0 ? "/set-cookie" : "/page/private"));
    }, true);
  }
  EXPECT_EQ(server.hits("/page/private"), 1);
  EXPECT_EQ(server.cookie("/page/private"), "");
  EXPECT_FALSE(fs::exists(fs::path(storage()) / "cookies.sqlite"));
}

TEST_F(WebViewTest, NewWindowLinksGoToTheDesktopsDefaultProgramsAndOpenNoWindow) {
  WebWindow window(options());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    load_and_wait(window, loads, server.url("/links"));
    evaluate(title(), "document.getElementById('file').click()");
    evaluate(title(), "document.getElementById('blank').click()");
    ASSERT_TRUE(server.wait_for_opened(1));
    evaluate(title(), "document.getElementById('mail').click()");
    ASSERT_TRUE(server.wait_for_opened(2));
    evaluate(title(), "document.getElementById('popup').click()");
    ASSERT_TRUE(server.wait_for_opened(3));
    EXPECT_EQ(on_main([] {
                GList* windows = gtk_window_list_toplevels();
                int count = 0;
                for (GList* item = windows; item; item = item->next) {
                  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
                  if (child && WEBKIT_IS_WEB_VIEW(child)) ++count;
                }
                g_list_free(windows);
                return count;
              }),
              1);
    EXPECT_EQ(current_uri(title()), server.url("/links"));
    // An ordinary link stays in the window.
    int before = loads.count();
    evaluate(title(), "document.getElementById('same').click()");
    ASSERT_TRUE(loads.wait_for(before + 1));
    EXPECT_EQ(current_uri(title()), server.url("/page/same"));
  });
  EXPECT_EQ(server.opened(), (std::vector<std::string>{server.url("/external?q=1"),
                                                       "mailto:destek@trelvo.example",
                                                       server.url("/popup")}));
  EXPECT_EQ(server.hits("/external"), 0);
  EXPECT_EQ(server.hits("/popup"), 0);
  EXPECT_EQ(capture.count(Level::warning, "\"ftp\" adresleri desteklenmiyor"), 1u);
}

TEST_F(WebViewTest, DownloadsLandInTheDownloadDirectoryUnderUniqueSafeNames) {
  auto downloads = DesktopEnvironment::downloads();
  std::error_code ignored;
  fs::remove_all(downloads, ignored);
  WebWindow window(options());
  std::mutex mutex;
  std::vector<trelvo::api::Notification> notifications;
  Counter notified;
  window.set_download_notifier([&](const trelvo::api::Notification& notification) {
    {
      std::lock_guard lock(mutex);
      notifications.push_back(notification);
    }
    notified.add();
  });
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    load_and_wait(window, loads, server.url("/page/before"));
    const std::vector<std::string> downloads_to_start = {
        "/download/1?suggested=rapor.pdf", "/download/2?suggested=rapor.pdf",
        "/download/3?suggested=../../.bashrc", "/veri.trelvo", "/broken"};
    int expected = 0;
    for (const auto& path : downloads_to_start) {
      window.load_url(server.url(path));
      ASSERT_TRUE(notified.wait_for(++expected)) << path;
    }
    EXPECT_EQ(current_uri(title()), server.url("/page/before"));
  });

  EXPECT_EQ(trelvo::test::read_file(downloads / "rapor.pdf"), "icerik:rapor.pdf");
  EXPECT_EQ(trelvo::test::read_file(downloads / "rapor (1).pdf"), "icerik:rapor.pdf");
  EXPECT_EQ(trelvo::test::read_file(downloads / "bashrc"), "icerik:../../.bashrc");
  EXPECT_EQ(trelvo::test::read_file(downloads / "veri.trelvo"), "trelvo-verisi");
  EXPECT_FALSE(fs::exists(downloads.parent_path() / ".bashrc"));
  EXPECT_FALSE(fs::exists(home() / ".bashrc"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads)) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names.count(".bashrc"), 0u);

  std::lock_guard lock(mutex);
  ASSERT_EQ(notifications.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(notifications[i].title, "İndirme tamamlandı");
  EXPECT_NE(notifications[1].body.find("\"rapor (1).pdf\""), std::string::npos)
      << notifications[1].body;
  EXPECT_EQ(notifications[4].title, "İndirme başarısız oldu");
  EXPECT_EQ(capture.count(Level::warning, "İndirme başarısız oldu"), 1u);
}

TEST_F(WebViewTest, PermissionRequestsAreDenied) {
  WebWindow window(options());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    load_and_wait(window, loads, server.url("/permissions"));
    // Run as the user's own action, as a click would be: without one WebKit refuses on its own.
    evaluate(title(), "askNotification()");
    evaluate(title(), "askLocation()");
    ASSERT_TRUE(server.wait_for_results(2));
  });
  auto results = server.results();
  EXPECT_EQ(results["notification"], "denied");
  EXPECT_EQ(results["geolocation"], "1");  // PERMISSION_DENIED
  EXPECT_EQ(capture.count(Level::info, "Sayfanın izin isteği reddedildi (bildirim)."), 1u);
  EXPECT_EQ(capture.count(Level::info, "Sayfanın izin isteği reddedildi (konum)."), 1u);
}

TEST_F(WebViewTest, KeyboardReloadsZoomsAndGoesBackAndForward) {
  WebWindow window(options());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    load_and_wait(window, loads, server.url("/page/k1"));
    load_and_wait(window, loads, server.url("/page/k2"));

    press(title(), GDK_KEY_r, GDK_CONTROL_MASK);
    ASSERT_TRUE(loads.wait_for(4));
    EXPECT_EQ(server.hits("/page/k2"), 2);
    press(title(), GDK_KEY_F5, GdkModifierType(0));
    ASSERT_TRUE(loads.wait_for(5));
    EXPECT_EQ(server.hits("/page/k2"), 3);

    auto zoom = [&] { return on_main([&] { return webkit_web_view_get_zoom_level(find_view(title())); }); };
    press(title(), GDK_KEY_plus, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    EXPECT_DOUBLE_EQ(zoom(), 1.1);
    press(title(), GDK_KEY_equal, GDK_CONTROL_MASK);
    EXPECT_DOUBLE_EQ(zoom(), 1.25);
    press(title(), GDK_KEY_KP_Add, GDK_CONTROL_MASK);
    EXPECT_DOUBLE_EQ(zoom(), 1.5);
    press(title(), GDK_KEY_minus, GDK_CONTROL_MASK);
    EXPECT_DOUBLE_EQ(zoom(), 1.25);
    press(title(), GDK_KEY_0, GDK_CONTROL_MASK);
    EXPECT_DOUBLE_EQ(zoom(), 1.0);
    press(title(), GDK_KEY_plus, GDK_MOD1_MASK);  // Alt alone is no zoom
    EXPECT_DOUBLE_EQ(zoom(), 1.0);

    int before = loads.count();
    press(title(), GDK_KEY_Left, GDK_MOD1_MASK);
    ASSERT_TRUE(loads.wait_for(before + 1));
    EXPECT_EQ(current_uri(title()), server.url("/page/k1"));
    press(title(), GDK_KEY_Right, GDK_MOD1_MASK);
    ASSERT_TRUE(loads.wait_for(before + 2));

    EXPECT_EQ(current_uri(title()), server.url("/page/k2"));
  });
}

TEST_F(WebViewTest, AnEndedWebProcessReloadsOnceThenTheErrorPageOffersAReload) {
  auto before = web_processes();
  WebWindow window(options());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  auto kill_new_web_processes = [&] {
    int killed = 0;
    for (pid_t pid : web_processes())
      if (!before.count(pid) && kill(pid, SIGKILL) == 0) ++killed;
    return killed;
  };
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    load_and_wait(window, loads, server.url("/page/crash"));
    int loaded = loads.count();
    ASSERT_GT(kill_new_web_processes(), 0);
    ASSERT_TRUE(server.wait_for_hits("/page/crash", 2));
    ASSERT_TRUE(loads.wait_for(loaded + 1));

    ASSERT_GT(kill_new_web_processes(), 0);
    ASSERT_TRUE(loads.wait_for(loaded + 2));
    EXPECT_EQ(evaluate(title(), "document.title"), "Trelvo - Sayfa görüntülenemedi");
    EXPECT_EQ(server.hits("/page/crash"), 2);

    evaluate(title(), "document.getElementById('reload').click()");
    ASSERT_TRUE(server.wait_for_hits("/page/crash", 3));
  });
  EXPECT_EQ(capture.count(Level::warning, "sayfa yeniden yükleniyor"), 1u);
  EXPECT_EQ(capture.count(Level::warning, "hata sayfası gösteriliyor"), 1u);
}

TEST_F(WebViewTest, AHiddenPageThatMayBeLeftIsReleasedAndComesBackSignedInOnShow) {
  WebWindow window(soon_released());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  auto released = [&](std::size_t times) {
    return wait_for_log(Level::info, "sayfa bellekten çıkarıldı", times);
  };
  // With the page its web process and the network process go; they come back with it.
  auto processes_gone = [&] {
    return trelvo::test::eventually([&] {
      return web_processes().empty() && web_processes("WebKitNetworkProcess").empty();
    }, WAIT);
  };
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    load_and_wait(window, loads, server.url("/set-cookie"));
    load_and_wait(window, loads, server.url("/tall"));
    evaluate(title(), "window.scrollTo(0, 1200)");
    EXPECT_FALSE(web_processes("WebKitNetworkProcess").empty());

    window.hide();
    ASSERT_TRUE(released(1));
    EXPECT_TRUE(processes_gone());
    EXPECT_EQ(server.hits("/tall"), 1);
    int before = loads.count();
    window.show();
    ASSERT_TRUE(loads.wait_for(before + 1));
    EXPECT_EQ(current_uri(title()), server.url("/tall"));
    EXPECT_EQ(server.hits("/tall"), 2);
    EXPECT_EQ(server.cookie("/tall"), "oturum=abc123");
    EXPECT_EQ(evaluate(title(), "String(scrollY)"), "1200");
    on_main([&] {
      int width = 0, height = 0;
      gtk_widget_get_size_request(gtk_bin_get_child(GTK_BIN(find_window(title()))), &width,
                                  &height);
      EXPECT_EQ(width, 480);
      EXPECT_EQ(height, 360);
    });

    // Released again; a show request with a URL loads that URL instead of the page put away.
    window.hide();
    ASSERT_TRUE(released(2));
    before = loads.count();
    window.load_url(server.url("/page/target"));
    window.show();
    EXPECT_EQ(current_uri(title()), server.url("/page/target"));
    ASSERT_TRUE(loads.wait_for(before + 1));
    EXPECT_EQ(evaluate(title(), "document.title"), "target");
    EXPECT_EQ(server.cookie("/page/target"), "oturum=abc123");

    // Destroyed while released, as a sign-out does: the loop ends as always.
    window.hide();
    ASSERT_TRUE(released(3));
  });
  EXPECT_EQ(server.hits("/tall"), 2);
  EXPECT_EQ(server.hits("/page/target"), 1);
  EXPECT_EQ(capture.count(Level::info, "sayfa bellekten çıkarıldı"), 3u);
  EXPECT_EQ(capture.count(Level::warning, "Web işlemi"), 0u);
}

// Main thread: the leave question that the window put up, if it is there.
GtkDialog* find_leave_question() {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next)
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(item->data)), "trelvo-leave-question") == 0 &&
        gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_DIALOG(item->data);
  g_list_free(windows);
  return found;
}

// Main thread: the button of the question with that label.
GtkWidget* answer_button(GtkDialog* question, const std::string& label) {
  for (int response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_REJECT}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(question, response);
    if (button && GTK_IS_BUTTON(button) && label == gtk_button_get_label(GTK_BUTTON(button)))
      return button;
  }
  return nullptr;
}

TEST_F(WebViewTest, AHiddenPageThatAsksToStayIsAnsweredUnseenAndAskedAgain) {
  WebWindow window(soon_released());
  Counter loads, ends;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    load_and_wait(window, loads, server.url("/form"));
    count_web_process_ends(title(), ends);
    // The user's gesture that lets the page ask, without an edit of ours to see.
    evaluate(title(), "document.getElementById('press').focus()");
    press(title(), GDK_KEY_space, GdkModifierType(0));

    window.hide();
    ASSERT_TRUE(server.wait_for_results(2));  // asked, told to stay, asked again later
    ASSERT_TRUE(wait_for_log(Level::info, "kaydedilmemiş bilgi var", 2));
    window.show();
    // The confirmation was answered by the window itself: the page still runs, on screen.
    EXPECT_TRUE(on_main([&] { return gtk_widget_get_visible(GTK_WIDGET(find_window(title()))); }));
    EXPECT_FALSE(on_main([] { return find_leave_question() != nullptr; }));
  });
  EXPECT_EQ(ends.count(), 0);
  EXPECT_EQ(server.hits("/form"), 1);
  EXPECT_EQ(capture.count(Level::info, "sayfa bellekten çıkarıldı"), 0u);
}

TEST_F(WebViewTest, TypedTextOrAnEditInAFrameKeepsAHiddenPageWithoutBeforeunload) {
  struct Case {
    const char* name;
    std::function<void(const std::string& title)> edit;
    std::string kept;  // the script that reads what the page holds
    std::string text;
  };
  std::vector<Case> cases = {
      {"typed into a field",
       [](const std::string& title) {
         evaluate(title, "document.getElementById('text').focus()");
         type_text(title, "taslak");
       },
       "document.getElementById('text').value", "taslak"},
      {"edited in a frame",
       [](const std::string& title) {
         evaluate(title, "document.getElementById('frame').contentDocument"
                         ".getElementById('note').focus()");
         type_text(title, "not");
         // The focus leaves the frame: only the edit itself keeps the page.
         evaluate(title, "document.activeElement.blur(); document.body.focus()");
       },
       "document.getElementById('frame').contentDocument.getElementById('note').textContent",
       "not"},
      {"a field with text in focus",
       [](const std::string& title) {
         evaluate(title, "const t = document.getElementById('text'); t.value = 'yapıştırılan'; "
                         "t.focus()");
       },
       "document.getElementById('text').value", "yapıştırılan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebWindow window(soon_released());
    Counter loads, ends;
    window.add_loaded_handler([&] { loads.add(); });
    std::size_t kept_before = capture.count(Level::info, "kaydedilmemiş bilgi var");
    int hits_before = server.hits("/draft");
    run_window(window, [&] {
      ASSERT_TRUE(loads.wait_for(1));
      load_and_wait(window, loads, server.url("/draft"));
      ASSERT_TRUE(server.wait_for_hits("/draft-frame", hits_before + 1));
      count_web_process_ends(title(), ends);
      c.edit(title());
      ASSERT_TRUE(trelvo::test::eventually([&] { return evaluate(title(), c.kept) == c.text; },
                                           WAIT));

      window.hide();
      ASSERT_TRUE(wait_for_log(Level::info, "kaydedilmemiş bilgi var", kept_before + 1));
      window.show();
      EXPECT_EQ(evaluate(title(), c.kept), c.text);
    });
    EXPECT_EQ(ends.count(), 0);
    EXPECT_EQ(server.hits("/draft"), hits_before + 1);
  }
  EXPECT_EQ(capture.count(Level::info, "sayfa bellekten çıkarıldı"), 0u);
}

TEST_F(WebViewTest, AHiddenPageOfAFormPostIsKeptAndNotLoadedAgainAsAGet) {
  WebWindow window(soon_released());
  Counter loads, ends;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    load_and_wait(window, loads, server.url("/order"));
    int before = loads.count();
    evaluate(title(), "document.forms[0].submit()");
    ASSERT_TRUE(loads.wait_for(before + 1));
    EXPECT_EQ(evaluate(title(), "document.title"), "ordered 7");
    count_web_process_ends(title(), ends);

    window.hide();
    ASSERT_TRUE(wait_for_log(Level::info, "form gönderiminin sonucu", 1));
    window.show();
    EXPECT_EQ(evaluate(title(), "document.title"), "ordered 7");
  });
  EXPECT_EQ(ends.count(), 0);
  EXPECT_EQ(server.hits("/ordered"), 1);
  EXPECT_EQ(server.hits("GET /ordered"), 0);
}

// A show request with a URL over a page that asks to stay: the user is asked, and the answer
// is followed; the window's own release still asks nobody (above).
TEST_F(WebViewTest, ANavigationOverAPageThatAsksToStayPutsTheQuestionToTheUser) {
  WebWindow window(options());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    load_and_wait(window, loads, server.url("/form"));
    evaluate(title(), "document.getElementById('text').focus()");
    type_text(title(), "yarim");
    ASSERT_TRUE(server.wait_for_result("typed", "yarim"));

    auto answer = [&](const std::string& label) {
      window.load_url(server.url("/page/next"));
      window.show();
      GtkDialog* question = nullptr;
      ASSERT_TRUE(trelvo::test::eventually([&] {
        return on_main([&] { return (question = find_leave_question()) != nullptr; });
      }, WAIT));
      on_main([&] {
        GtkWidget* message = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(question));
        GList* labels = gtk_container_get_children(GTK_CONTAINER(message));
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(labels->data)),
                     "Bu sayfadan ayrılmak istiyor musunuz? Yaptığınız değişiklikler "
                     "kaydedilmemiş olabilir.");
        g_list_free(labels);
        ASSERT_NE(answer_button(question, "Sayfada Kal"), nullptr);
        GtkWidget* button = answer_button(question, label);
        ASSERT_NE(button, nullptr);
        gtk_button_clicked(GTK_BUTTON(button));
      });
    };

    answer("Sayfada Kal");
    ASSERT_TRUE(trelvo::test::eventually(
        [&] { return on_main([] { return find_leave_question() == nullptr; }); }, WAIT));
    EXPECT_EQ(evaluate(title(), "location.href"), server.url("/form"));
    EXPECT_EQ(evaluate(title(), "document.getElementById('text').value"), "yarim");
    EXPECT_EQ(server.hits("/page/next"), 0);

    int before = loads.count();
    answer("Ayrıl");
    ASSERT_TRUE(loads.wait_for(before + 1));
    EXPECT_EQ(current_uri(title()), server.url("/page/next"));
    EXPECT_EQ(server.hits("/page/next"), 1);
  });
}

// On a small screen at scale 2 (1024 × 600 device pixels, 512 × 300 for GTK) the window and a
// window manager's frame lie within the work area. Runs in a child of this test on a display
// of its own, since GDK reads the scale once per process.
TEST_F(WebViewTest, TheWindowFitsASmallScreenAtScaleTwoWithItsDecorations) {
  if (!std::getenv("TRELVO_TEST_SMALL_SCREEN")) {
    using Env = std::map<std::string, std::optional<std::string>>;
    auto number_file = home() / "display";
    trelvo::test::ChildProcess xvfb({"/bin/sh", "-c",
                                     "exec Xvfb -displayfd 3 -screen 0 1024x600x24 -nolisten tcp "
                                     "-noreset 3>\"$0\"",
                                     number_file.string()},
                                    Env{}, home() / "xvfb.log");
    ASSERT_TRUE(trelvo::test::eventually([&] {
      return fs::exists(number_file) &&
             trelvo::test::read_file(number_file).find('\n') != std::string::npos;
    }, WAIT));
    auto number = trelvo::test::read_file(number_file);
    std::string display = ":" + number.substr(0, number.find('\n'));
    trelvo::test::ChildProcess window_manager({"/usr/bin/openbox"}, Env{{"DISPLAY", display}},
                                              home() / "openbox.log");
    // The window manager's check window says it manages the display.
    ASSERT_TRUE(trelvo::test::eventually([&] {
      return std::system(("DISPLAY=" + display +
                          " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'")
                             .c_str()) == 0;
    }, WAIT));
    auto self = fs::read_symlink("/proc/self/exe").string();
    trelvo::test::ChildProcess child(
        {self, "--gtest_filter=WebViewTest.TheWindowFitsASmallScreenAtScaleTwoWithItsDecorations"},
        Env{{"DISPLAY", display}, {"GDK_SCALE", "2"}, {"TRELVO_TEST_SMALL_SCREEN", "1"}},
        home() / "child.out");
    auto status = child.wait(120s);
    EXPECT_EQ(status, std::optional<int>(0)) << trelvo::test::read_file(home() / "child.out");
    return;
  }
  WebWindow window(options());
  Counter loads;
  window.add_loaded_handler([&] { loads.add(); });
  run_window(window, [&] {
    ASSERT_TRUE(loads.wait_for(1));
    struct Fit {
      GdkRectangle area, frame;
      int least_width, least_height, scale;
    };
    auto measure = [&] {
      return on_main([&] {
        Fit fit{};
        auto* gtk_window = find_window(title());
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(gtk_window));
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), surface);
        gdk_monitor_get_workarea(monitor, &fit.area);
        gdk_window_get_frame_extents(surface, &fit.frame);
        gtk_widget_get_size_request(gtk_bin_get_child(GTK_BIN(gtk_window)), &fit.least_width,
                                    &fit.least_height);
        fit.scale = gdk_window_get_scale_factor(surface);
        return fit;
      });
    };
    auto inside = [](const Fit& fit) {
      return fit.frame.x >= fit.area.x && fit.frame.y >= fit.area.y &&
             fit.frame.x + fit.frame.width <= fit.area.x + fit.area.width &&
             fit.frame.y + fit.frame.height <= fit.area.y + fit.area.height;
    };
    Fit fit{};
    EXPECT_TRUE(trelvo::test::eventually([&] { return inside(fit = measure()); }, WAIT))
        << "frame " << fit.frame.x << "," << fit.frame.y << " " << fit.frame.width << "x"
        << fit.frame.height << " in " << fit.area.width << "x" << fit.area.height;
    EXPECT_EQ(fit.scale, 2);
    EXPECT_EQ(fit.area.width, 512);
    // The frame has a title bar: the content's minimum gave way to it in height only.
    EXPECT_GT(fit.frame.height, 0);
    EXPECT_EQ(fit.least_width, 480);
    EXPECT_LT(fit.least_height, 300);
  });
}

}  // namespace
