// The token store against real Secret Services on private session buses: a gnome-keyring of
// the test's own, a locked one, none at all, a silent one, and no bus. GDBus keeps one session
// connection per process, so each case runs in a child of this program on the bus it was given.
// Prompts are gnome-keyring's own: its bus starts gcr-prompter on the test's display, whose
// "Unlock Login Keyring" window takes the password (xdotool type, then Return) or Escape.
// KeePassXC's cases run it on a bus of their own with a database from keepassxc-cli (see the
// KeePassXC class); its "Access Request" is answered with Return (allow) or Escape (deny), its
// "Unlock Database" with the password and Return, and its lock is lockAllDatabases on D-Bus.
#include <gio/gio.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/program.hpp"
#include "support/program_fixture.hpp"
#include "support/sandbox.hpp"
#include "core/auth.hpp"
#include "core/log.hpp"

namespace auth = trelvo::auth;
namespace fs = std::filesystem;
using trelvo::log::Level;
using trelvo::log::ScopedCapture;

namespace {

constexpr const char* CASE_VARIABLE = "TRELVO_TOKEN_STORE_CASE";
constexpr auto CALL_BOUND = std::chrono::seconds(10);
// The service address every token of these cases belongs to.
const std::string ORIGIN = "https://trelvo.example";
constexpr const char* READ_WARNING = "Sistem anahtarlığı okunamadı (";
constexpr const char* KEYRING_PASSWORD = "keyring-of-this-test";
constexpr const char* UNLOCK_WAIT =
    "Secret Service'in onay penceresi bekleniyor (anahtarlığın kilidini açma), en çok 2 dakika.";
constexpr const char* WRITE_WARNING_END =
    "). Token sadece bu oturum için bellekte tutulacak, bir dahaki açılışta tekrar giriş "
    "istenecek.";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Object = std::unique_ptr<T, ObjectUnref>;

std::string take_error(GError* error) {
  std::string message = error ? error->message : "?";
  if (error) g_error_free(error);
  return message;
}

Object<GSubprocessLauncher> launcher(GSubprocessFlags flags,
                                     const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  Object<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
  for (const auto& [name, value] : env) {
    if (value)
      g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value->c_str(), TRUE);
    else
      g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
  }
  return launcher;
}

Object<GSubprocess> spawn(GSubprocessLauncher* launcher, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  if (!process) throw std::runtime_error(argv[0] + ": " + take_error(error));
  return Object<GSubprocess>(process);
}

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with the environment changes, capturing both outputs.
Finished run(const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
             const std::optional<std::string>& input = std::nullopt) {
  auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                             G_SUBPROCESS_FLAGS_STDERR_PIPE |
                                             (input ? G_SUBPROCESS_FLAGS_STDIN_PIPE : 0));
  auto process = spawn(launcher(flags, env).get(), argv);
  std::unique_ptr<GBytes, void (*)(GBytes*)> in(
      input ? g_bytes_new(input->data(), input->size()) : nullptr, g_bytes_unref);
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  GError* error = nullptr;
  if (!g_subprocess_communicate(process.get(), in.get(), nullptr, &out, &err, &error))
    throw std::runtime_error(take_error(error));
  auto text = [](GBytes* bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
    std::string copy = data ? std::string(data, size) : std::string();
    if (bytes) g_bytes_unref(bytes);
    return copy;
  };
  Finished finished;
  finished.status = g_subprocess_get_if_exited(process.get())
                        ? g_subprocess_get_exit_status(process.get())
                        : -1;
  finished.out = text(out);
  finished.err = text(err);
  return finished;
}

// A long-running helper, stopped with SIGTERM at the end of the scope.
class Daemon {
 public:
  explicit Daemon(Object<GSubprocess> process) : process_(std::move(process)) {}
  ~Daemon() {
    g_subprocess_send_signal(process_.get(), SIGTERM);
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  GSubprocess* get() const { return process_.get(); }

 private:
  Object<GSubprocess> process_;
};

std::string read_line(GSubprocess* process) {
  Object<GDataInputStream> lines(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process)));
  char* line = g_data_input_stream_read_line_utf8(lines.get(), nullptr, nullptr, nullptr);
  std::string text = line ? line : "";
  g_free(line);
  return text;
}

// A session bus of the test's own, with no service activation, so that nothing starts a
// Secret Service behind the test's back.
class PrivateBus {
 public:
  // With `prompts`, the bus starts the desktop's own services on demand (gnome-keyring's
  // prompter, gcr-prompter), on the test's display.
  explicit PrivateBus(const fs::path& dir, bool prompts = false) {
    auto config = dir / "bus.conf";
    trelvo::test::write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path=" +
            (dir / "bus").string() +
            "</listen>" + (prompts ? "<standard_session_servicedirs/>" : "") +
            "<policy context=\"default\"><allow send_destination=\"*\"/>"
            "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
    daemon_.emplace(spawn(launcher(G_SUBPROCESS_FLAGS_STDOUT_PIPE, {}).get(),
                          {"dbus-daemon", "--nofork", "--print-address",
                           "--config-file=" + config.string()}));
    address_ = read_line(daemon_->get());
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    GError* error = nullptr;
    connection_.reset(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!connection_) throw std::runtime_error(take_error(error));
  }

  const std::string& address() const { return address_; }
  GDBusConnection* connection() const { return connection_.get(); }

  // Waits until the name has an owner on this bus; false after the time-out.
  bool wait_for_owner(const char* name, guint timeout_ms = 10000) const {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool appeared = false;
    bool expired = false;
    guint watch = g_bus_watch_name_on_connection(
        connection_.get(), name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) noexcept {
          *static_cast<bool*>(flag) = true;
        },
        nullptr, &appeared, nullptr);
    GSource* deadline = g_timeout_source_new(timeout_ms);
    g_source_set_callback(
        deadline,
        [](gpointer flag) noexcept -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(deadline, context);
    while (!appeared && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(deadline);
    g_source_unref(deadline);
    g_bus_unwatch_name(watch);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return appeared;
  }

 private:
  std::optional<Daemon> daemon_;  // declared first: the connection goes before the bus
  std::string address_;
  Object<GDBusConnection> connection_;
};

// gnome-keyring's secrets component on a bus, with an unlocked "login" collection of its own.
class Keyring {
 public:
  Keyring(const PrivateBus& bus, const fs::path& dir) {
    auto home = dir / "keyring-home";
    auto runtime = dir / "keyring-runtime";
    fs::create_directories(home);
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                               G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                               G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    auto l = launcher(flags, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                              {"HOME", home.string()},
                              {"XDG_DATA_HOME", (home / ".local/share").string()},
                              {"XDG_RUNTIME_DIR", runtime.string()},
                              {"DISPLAY", std::nullopt}});
    daemon_.emplace(spawn(l.get(), {"gnome-keyring-daemon", "--foreground", "--unlock",
                                    "--components=secrets"}));
    GOutputStream* input = g_subprocess_get_stdin_pipe(daemon_->get());
    const std::string password = KEYRING_PASSWORD;
    g_output_stream_write_all(input, password.data(), password.size(), nullptr, nullptr, nullptr);
    g_output_stream_close(input, nullptr, nullptr);
    if (!bus.wait_for_owner("org.freedesktop.secrets"))
      throw std::runtime_error("gnome-keyring-daemon did not take its name");
  }

 private:
  std::optional<Daemon> daemon_;
};

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// KeePassXC 2.7.4 as the Secret Service, on the test's display, with one database made by
// keepassxc-cli whose root group is exposed (FDO_SECRETS_EXPOSED_GROUP in its custom data).
// Its settings file turns the integration on; the other [FdoSecrets] keys come from the test.
// The database is opened unlocked at start (--pw-stdin with the file); without `open`, none
// is. Each change is saved at once, so keepassxc-cli reads what KeePassXC holds.
class KeePassXC {
 public:
  static constexpr const char* PASSWORD = "veritabani-parolasi";

  KeePassXC(const PrivateBus& bus, const fs::path& dir, const std::string& fdo_settings = "",
            bool open = true, const std::string& meta = "")
      : database_(make_database(dir, "Trelvo", meta)), bus_(bus) {
    fs::create_directories(dir / "kp-home");
    // A second KeePassXC that finds the name taken writes Enabled=false into its settings.
    auto config = dir / "keepassxc.ini";
    trelvo::test::write_file(
        config,
        "[General]\nConfigVersion=2\nSingleInstance=false\nRememberLastDatabases=false\n"
        "OpenPreviousDatabasesOnStartup=false\nAutoSaveAfterEveryChange=true\n"
        "UpdateCheckMessageShown=true\n[GUI]\nShowTrayIcon=false\nCheckForUpdates=false\n"
        "[FdoSecrets]\nEnabled=true\nShowNotification=false\n" +
            fdo_settings);
    auto home = dir / "kp-home";
    auto runtime = dir / "kp-runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    auto l = launcher(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                    G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                    G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                      {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                       {"HOME", home.string()},
                       {"XDG_CONFIG_HOME", (home / ".config").string()},
                       {"XDG_CACHE_HOME", (home / ".cache").string()},
                       {"XDG_DATA_HOME", (home / ".local/share").string()},
                       {"XDG_RUNTIME_DIR", runtime.string()}});
    std::vector<std::string> argv{"keepassxc", "--config", config.string(), "--localconfig",
                                  (dir / "keepassxc-local.ini").string()};
    if (open) argv.insert(argv.end(), {"--pw-stdin", database_.string()});
    process_ = spawn(l.get(), argv);
    GOutputStream* input = g_subprocess_get_stdin_pipe(process_.get());
    std::string line = std::string(PASSWORD) + "\n";
    if (open) g_output_stream_write_all(input, line.data(), line.size(), nullptr, nullptr, nullptr);
    g_output_stream_close(input, nullptr, nullptr);
    if (!bus.wait_for_owner("org.freedesktop.secrets", 20000))
      throw std::runtime_error("KeePassXC did not take the Secret Service name");
    // The tab's collection shows first locked, then unlocked once the password has been read.
    if (open && !trelvo::test::eventually([&] { return unlocked(); }))
      throw std::runtime_error("KeePassXC shows no unlocked collection: " + collections());
  }
  // A KeePassXC with a dialog open may not heed SIGTERM.
  ~KeePassXC() {
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
  KeePassXC(const KeePassXC&) = delete;
  KeePassXC& operator=(const KeePassXC&) = delete;

  Env env() const { return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}}; }
  std::string collections() const {
    return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                "--object-path", "/org/freedesktop/secrets", "--method",
                "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Service",
                "Collections"},
               env())
        .out;
  }
  bool unlocked() const {
    auto locked = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                       "--object-path", "/org/freedesktop/secrets/collection/trelvo", "--method",
                       "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection",
                       "Locked"},
                      env());
    return locked.status == 0 && locked.out.find("false") != std::string::npos;
  }
  // A database of its own in `dir`, with its root group exposed and more `meta` settings; its
  // collection is named after it in lower case.
  static fs::path make_database(const fs::path& dir, const std::string& name,
                                const std::string& meta = "") {
    std::string file = name;
    for (auto& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto xml = dir / (file + ".xml");
    auto database = dir / (file + ".kdbx");
    trelvo::test::write_file(
        xml,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KeePassFile><Meta>"
        "<DatabaseName>" + name + "</DatabaseName><RecycleBinEnabled>True</RecycleBinEnabled>" +
        meta +
        "<CustomData><Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key>"
        "<Value>{01234567-89ab-cdef-0123-456789abcdef}</Value></Item></CustomData></Meta>"
        "<Root><Group><UUID>ASNFZ4mrze8BI0VniavN7w==</UUID><Name>Root</Name></Group></Root>"
        "</KeePassFile>\n");
    auto made = run({"keepassxc-cli", "import", "-q", "-p", "-t", "100", xml.string(),
                     database.string()},
                    {}, std::string(PASSWORD) + "\n" + PASSWORD + "\n");
    if (made.status != 0) throw std::runtime_error("keepassxc-cli import: " + made.err);
    return database;
  }
  // Opens the database in a tab of its own, unlocked, or brings its tab forward: the "default"
  // alias follows the current tab.
  void open_database(const fs::path& database) const {
    auto opened = run({"gdbus", "call", "--session", "--dest", "org.keepassxc.KeePassXC.MainWindow",
                       "--object-path", "/keepassxc", "--method",
                       "org.keepassxc.KeePassXC.MainWindow.openDatabase", database.string(),
                       PASSWORD},
                      env());
    if (opened.status != 0) throw std::runtime_error("openDatabase: " + opened.err);
  }
  std::string default_alias() const {
    return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                "--object-path", "/org/freedesktop/secrets", "--method",
                "org.freedesktop.Secret.Service.ReadAlias", "default"},
               env())
        .out;
  }
  // The current tab closed as its user would, with Ctrl+W in the main window.
  void close_current_tab() const {
    using trelvo::test::run_output;
    std::string id = run_output("xdotool search --onlyvisible --name ' - KeePassXC$' | head -n1");
    id.erase(id.find_last_not_of('\n') + 1);
    if (id.empty()) throw std::runtime_error("no KeePassXC window");
    run_output("xdotool windowfocus --sync " + id + " key ctrl+w 2>/dev/null");
  }
  void close_all() const {
    auto closed = run({"gdbus", "call", "--session", "--dest", "org.keepassxc.KeePassXC.MainWindow",
                       "--object-path", "/keepassxc", "--method",
                       "org.keepassxc.KeePassXC.MainWindow.closeAllDatabases"},
                      env());
    if (closed.status != 0) throw std::runtime_error("closeAllDatabases: " + closed.err);
  }
  // As the lock button and the idle timer do.
  void lock_all() const {
    auto locked = run({"gdbus", "call", "--session", "--dest", "org.keepassxc.KeePassXC.MainWindow",
                       "--object-path", "/keepassxc", "--method",
                       "org.keepassxc.KeePassXC.MainWindow.lockAllDatabases"},
                      env());
    if (locked.status != 0) throw std::runtime_error("lockAllDatabases: " + locked.err);
  }
  // The whole database as keepassxc-cli reads the saved file, history and Recycle Bin included.
  std::string saved_xml() const { return saved_xml(database_); }
  static std::string saved_xml(const fs::path& database) {
    auto exported = run({"keepassxc-cli", "export", "-q", "-f", "xml", database.string()}, {},
                        std::string(PASSWORD) + "\n");
    if (exported.status != 0) throw std::runtime_error("keepassxc-cli export: " + exported.err);
    return exported.out;
  }

 private:
  fs::path database_;
  const PrivateBus& bus_;
  Object<GSubprocess> process_;
};

// Waits for a visible window whose name matches, then types and presses the key in it after
// the delay, and waits for it to go.
void answer_window(const std::string& name, const std::string& text, const std::string& key,
                   std::chrono::milliseconds delay = {}) {
  using trelvo::test::run_output;
  std::string search = "xdotool search --onlyvisible --name '" + name + "' 2>/dev/null";
  std::string id;
  ASSERT_TRUE(trelvo::test::eventually(
      [&] {
        id = run_output(search + " | head -n1");
        return !id.empty();
      },
      // KeePassXC takes tens of seconds to draw its dialog on a loaded machine.
      std::chrono::seconds(90)))
      << "no window " << name;
  id.erase(id.find_last_not_of('\n') + 1);
  std::this_thread::sleep_for(delay);
  if (!text.empty())
    run_output("xdotool windowfocus --sync " + id + " type --delay 5 '" + text + "'");
  run_output("xdotool windowfocus --sync " + id + " key " + key + " 2>/dev/null");
  ASSERT_TRUE(trelvo::test::eventually([&] { return run_output(search).empty(); },
                                       std::chrono::seconds(30)))
      << "the window stayed: " << name;
}

constexpr const char* ACCESS_REQUEST = "Access Request$";
constexpr const char* KEEPASSXC_UNLOCK = "^Unlock Database - KeePassXC$";

// The child side of each case, on the bus its parent gave it.
std::optional<std::string> secret_tool_lookup() {
  auto result = run({"secret-tool", "lookup", "service", "TrelvoDesktop", "username", "api_token"});
  if (result.status != 0) return std::nullopt;
  return result.out;
}

// Locks gnome-keyring's "login" collection, as a screen locker does, on the bus of `env`.
void lock_keyring(const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
  auto locked = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                     "--object-path", "/org/freedesktop/secrets", "--method",
                     "org.freedesktop.Secret.Service.Lock",
                     "['/org/freedesktop/secrets/collection/login']"},
                    env);
  ASSERT_EQ(locked.status, 0) << locked.err;
}

// An entry as `secret-tool store` makes it: the two attributes and no schema name.
void secret_tool_store(const std::string& secret, const Env& env = {}) {
  auto stored = run({"secret-tool", "store", "--label=Elle girilen", "service", "TrelvoDesktop",
                     "username", "api_token"},
                    env, secret);
  ASSERT_EQ(stored.status, 0) << stored.err;
}

std::size_t entries_in_store() {
  auto found = run({"secret-tool", "search", "--all", "--unlock", "service", "TrelvoDesktop",
                    "username", "api_token"});
  return trelvo::test::count_of(found.out + found.err, "label = ");
}

template <typename F>
auto within_bound(F&& call) {
  auto start = std::chrono::steady_clock::now();
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, CALL_BOUND);
  } else {
    auto value = call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, CALL_BOUND);
    return value;
  }
}

void child_round_trip() {
  auth::TokenStore tokens(auth::make_libsecret_store());
  ScopedCapture capture;

  EXPECT_EQ(tokens.load_token(ORIGIN), std::nullopt);
  tokens.clear_token(ORIGIN);

  tokens.save_token("first-token", ORIGIN);
  EXPECT_EQ(secret_tool_lookup(), "first-token");
  EXPECT_EQ(tokens.load_token(ORIGIN), "first-token");

  auto entry = run({"secret-tool", "search", "--all", "service", "TrelvoDesktop", "username",
                    "api_token"});
  EXPECT_NE(entry.out.find("label = Trelvo Desktop API token"), std::string::npos) << entry.out;
  EXPECT_NE(entry.out.find("schema = org.freedesktop.Secret.Generic"), std::string::npos)
      << entry.out;

  tokens.save_token("ikinci token ğüşiöç", ORIGIN);
  EXPECT_EQ(secret_tool_lookup(), "ikinci token ğüşiöç");
  EXPECT_EQ(tokens.load_token(ORIGIN), "ikinci token ğüşiöç");
  auto both = run({"secret-tool", "search", "--all", "service", "TrelvoDesktop", "username",
                   "api_token"});
  EXPECT_EQ(both.out.find("first-token"), std::string::npos) << "replaced, not added: " << both.out;

  tokens.clear_token(ORIGIN);
  EXPECT_EQ(tokens.load_token(ORIGIN), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);
  tokens.clear_token(ORIGIN);

  EXPECT_TRUE(capture.records().empty());
}

// A token bound to one origin is neither given to another nor removed for it; an unbound entry
// (secret-tool's, an earlier version's) serves any origin until a store binds it. Origins are
// compared in their canonical form.
void child_origins() {
  auth::TokenStore tokens(auth::make_libsecret_store());
  ScopedCapture capture;
  const std::string other = "http://127.0.0.1:8080/";

  tokens.save_token("ilk-sunucunun", "HTTPS://Trelvo.Example:443");
  EXPECT_EQ(tokens.load_token(ORIGIN), "ilk-sunucunun");
  auto bound = run({"secret-tool", "search", "--all", "service", "TrelvoDesktop", "username",
                    "api_token", "origin", ORIGIN});
  EXPECT_NE((bound.out + bound.err).find("attribute.origin = " + ORIGIN), std::string::npos)
      << bound.out << bound.err;

  EXPECT_EQ(tokens.load_token(other), std::nullopt);
  tokens.clear_token(other);
  EXPECT_EQ(tokens.load_token(ORIGIN), "ilk-sunucunun") << "not removed for another origin";

  // The other origin's own entry stands beside it; each origin reads its own.
  tokens.save_token("ikinci-sunucunun", other);
  EXPECT_EQ(tokens.load_token(other), "ikinci-sunucunun");
  EXPECT_EQ(tokens.load_token(ORIGIN), "ilk-sunucunun");
  tokens.clear_token(other);
  EXPECT_EQ(tokens.load_token(other), std::nullopt);
  EXPECT_EQ(entries_in_store(), 1u);
  tokens.clear_all_tokens();
  EXPECT_EQ(entries_in_store(), 0u);

  secret_tool_store("bağsız");
  EXPECT_EQ(tokens.load_token(other), "bağsız");
  EXPECT_EQ(tokens.load_token(ORIGIN), "bağsız");
  tokens.save_token("bağlandı", ORIGIN);
  EXPECT_EQ(entries_in_store(), 1u) << "the unbound entry is replaced by the bound one";
  EXPECT_EQ(tokens.load_token(other), std::nullopt);
  tokens.clear_token(ORIGIN);
  EXPECT_EQ(entries_in_store(), 0u);
  EXPECT_TRUE(capture.records().empty());
}

// The warnings alone: a locked keyring adds the line that names the prompt it waits for.
std::vector<trelvo::log::Record> warnings(const ScopedCapture& capture) {
  std::vector<trelvo::log::Record> found;
  for (auto& record : capture.records())
    if (record.level == Level::warning) found.push_back(record);
  return found;
}

// Entries that other clients made (no schema name) are found, replaced and cleared; a write
// leaves one entry, and a read takes the newest.
void child_foreign_entries() {
  auth::TokenStore tokens(auth::make_libsecret_store());
  ScopedCapture capture;

  secret_tool_store("elle-girilen");
  EXPECT_EQ(tokens.load_token(ORIGIN), "elle-girilen");
  tokens.clear_token(ORIGIN);
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);
  EXPECT_EQ(tokens.load_token(ORIGIN), std::nullopt);

  secret_tool_store("eski-elle-girilen");
  tokens.save_token("programın", ORIGIN);
  EXPECT_EQ(entries_in_store(), 1u);
  EXPECT_EQ(secret_tool_lookup(), "programın");
  auto entry = run({"secret-tool", "search", "--all", "service", "TrelvoDesktop", "username",
                    "api_token"});
  EXPECT_NE(entry.out.find("schema = org.freedesktop.Secret.Generic"), std::string::npos)
      << entry.out;

  // The keyring's times have whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  secret_tool_store("daha-yeni");
  EXPECT_EQ(tokens.load_token(ORIGIN), "daha-yeni");
  tokens.clear_token(ORIGIN);
  EXPECT_EQ(entries_in_store(), 0u);
  EXPECT_TRUE(capture.records().empty());
}

// A locked keyring asks for its password through the store's own prompt, which the parent
// answers (slowly, the first time) or dismisses.
void child_prompted() {
  auth::TokenStore tokens(auth::make_libsecret_store());
  ScopedCapture capture;
  tokens.save_token("kilitten-önce", ORIGIN);

  lock_keyring();
  EXPECT_EQ(tokens.load_token(ORIGIN), "kilitten-önce");
  EXPECT_EQ(capture.count(Level::info, UNLOCK_WAIT), 1u);

  lock_keyring();
  tokens.clear_token(ORIGIN);
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);
  EXPECT_EQ(capture.count(Level::info, UNLOCK_WAIT), 2u);
  EXPECT_TRUE(warnings(capture).empty());

  // A dismissed prompt is a failed write, not a stored token.
  lock_keyring();
  tokens.save_token("reddedilen", ORIGIN);
  auto written = warnings(capture);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].message.ends_with(WRITE_WARNING_END)) << written[0].message;
  EXPECT_EQ(tokens.load_token(ORIGIN), "reddedilen") << "from memory";
  std::cout << "[ WARNINGS ] " << written[0].message << "\n";
}

// Every store call fails: reads warn, the write warns and falls back to memory, and the memory
// answers from then on without touching the store.
void child_failing_store() {
  auth::TokenStore tokens(auth::make_libsecret_store());
  ScopedCapture capture;

  EXPECT_EQ(within_bound([&] { return tokens.load_token(ORIGIN); }), std::nullopt);
  auto records = warnings(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::warning);
  EXPECT_EQ(records[0].message.rfind(READ_WARNING, 0), 0u) << records[0].message;
  EXPECT_EQ(records[0].message.back(), ')');

  within_bound([&] { tokens.save_token("memory-token", ORIGIN); });
  records = warnings(capture);
  ASSERT_EQ(records.size(), 2u);
  const auto& written = records[1];
  EXPECT_EQ(written.level, Level::warning);
  EXPECT_EQ(written.logger, "trelvo_desktop.auth");
  EXPECT_EQ(written.message.rfind("Sistem anahtarlığına (keyring) yazılamadı (", 0), 0u);
  EXPECT_TRUE(written.message.ends_with(WRITE_WARNING_END)) << written.message;
  std::cout << "[ WARNINGS ] " << records[0].message << "\n[ WARNINGS ] " << written.message << "\n";

  EXPECT_EQ(within_bound([&] { return tokens.load_token(ORIGIN); }), "memory-token");
  EXPECT_EQ(warnings(capture).size(), 2u) << "memory answers log nothing";
  // A sign-out cannot know that the store holds nothing, so it says that it removed nothing.
  within_bound([&] { tokens.clear_token(ORIGIN); });
  records = warnings(capture);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].level, Level::warning);
  EXPECT_EQ(records[2].message.rfind("Token sistem anahtarlığından (keyring) silinemedi (", 0), 0u)
      << records[2].message;
  EXPECT_EQ(within_bound([&] { return tokens.load_token(ORIGIN); }), std::nullopt);
  EXPECT_EQ(warnings(capture).size(), 3u);
}

void print_records(const ScopedCapture& capture) {
  for (const auto& record : capture.records()) std::cout << "[ RECORD ] " << record.message << "\n";
}

// KeePassXC's cases, one step each: every child is a new D-Bus client to it.
void child_keepassxc(const std::string& step) {
  auth::TokenStore tokens(auth::make_libsecret_store());
  ScopedCapture capture;
  if (step == "kp_first") {
    tokens.save_token("ilk-token", ORIGIN);
    EXPECT_EQ(tokens.load_token(ORIGIN), "ilk-token");
    EXPECT_TRUE(warnings(capture).empty());
  } else if (step == "kp_replace") {
    tokens.save_token("ikinci-token", ORIGIN);
    EXPECT_EQ(tokens.load_token(ORIGIN), "ikinci-token");
    EXPECT_TRUE(warnings(capture).empty());
  } else if (step == "kp_read") {
    EXPECT_EQ(tokens.load_token(ORIGIN), "ilk-token");
    EXPECT_TRUE(warnings(capture).empty());
    EXPECT_GE(capture.count(Level::info, UNLOCK_WAIT), 1u);
  } else if (step == "kp_clear") {
    tokens.clear_token(ORIGIN);
    EXPECT_EQ(tokens.load_token(ORIGIN), std::nullopt);
    EXPECT_TRUE(warnings(capture).empty());
  } else if (step == "kp_denied") {
    tokens.save_token("reddedilen", ORIGIN);
    auto written = warnings(capture);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].message.ends_with(WRITE_WARNING_END)) << written[0].message;
    EXPECT_EQ(tokens.load_token(ORIGIN), "reddedilen") << "from memory";
  } else if (step == "kp_locked_read") {
    EXPECT_EQ(within_bound([&] { return tokens.load_token(ORIGIN); }), std::nullopt);
    auto read = warnings(capture);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_NE(read[0].message.find("(anahtarlık kilitli)"), std::string::npos) << read[0].message;
  } else if (step == "kp_two") {
    EXPECT_EQ(tokens.load_token(ORIGIN), "yeni");
    tokens.save_token("programın", ORIGIN);
    EXPECT_EQ(tokens.load_token(ORIGIN), "programın");
    EXPECT_TRUE(warnings(capture).empty());
  } else if (step == "kp_after_close") {
    tokens.save_token("kapanıştan-sonra", ORIGIN);
    EXPECT_EQ(tokens.load_token(ORIGIN), "kapanıştan-sonra");
    EXPECT_TRUE(warnings(capture).empty());
  } else if (step == "kp_no_database") {
    within_bound([&] { tokens.save_token("veritabanısız", ORIGIN); });
    auto written = warnings(capture);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].message.ends_with(WRITE_WARNING_END)) << written[0].message;
  }
  print_records(capture);
}
}  // namespace

// Runs only as a child of the tests below, which choose the case and the bus.
TEST(TokenStoreInChild, Case) {
  const char* name = std::getenv(CASE_VARIABLE);
  if (!name) GTEST_SKIP() << "runs as a child of the other tests of this program";
  std::string chosen = name;
  if (chosen == "round_trip") {
    child_round_trip();
  } else if (chosen == "foreign") {
    child_foreign_entries();
  } else if (chosen == "origins") {
    child_origins();
  } else if (chosen == "prompted") {
    child_prompted();
  } else if (chosen == "no_default") {
    auth::TokenStore tokens(auth::make_libsecret_store());
    ScopedCapture capture;
    within_bound([&] { tokens.save_token("varsayılansız", ORIGIN); });
    ASSERT_EQ(warnings(capture).size(), 1u);
    EXPECT_NE(warnings(capture)[0].message.find("(varsayılan anahtarlık yok)"), std::string::npos)
        << warnings(capture)[0].message;
  } else if (chosen.starts_with("kp_")) {
    child_keepassxc(chosen);
  } else if (chosen == "seed") {
    auth::TokenStore tokens(auth::make_libsecret_store());
    tokens.save_token("stored-before-lock", ORIGIN);
    EXPECT_EQ(secret_tool_lookup(), "stored-before-lock");
  } else {
    child_failing_store();
  }
}

class TokenStoreTest : public trelvo::test::SandboxedTest {
 protected:
  // Runs the child case on the given bus (none: no session bus at all) and fails with its output.
  void run_child(const std::string& name, const std::optional<std::string>& bus_address,
                 const std::function<void()>& meanwhile = {}) {
    auto runtime = home() / "child-runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::future<Finished> running = std::async(std::launch::async, [&] {
      return run({fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=TokenStoreInChild.Case"},
                 {{CASE_VARIABLE, name},
                  {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                  // Without these GLib would find or autolaunch some other bus.
                  {"XDG_RUNTIME_DIR", runtime.string()},
                  {"DISPLAY", std::nullopt}});
    });
    if (meanwhile) meanwhile();
    auto child = running.get();
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    for (auto at = child.out.find("[ WARNINGS ]"); at != std::string::npos;
         at = child.out.find("[ WARNINGS ]", at + 1))
      std::cout << child.out.substr(at, child.out.find('\n', at) - at + 1);
    for (auto at = child.out.find("[ RECORD ]"); at != std::string::npos;
         at = child.out.find("[ RECORD ]", at + 1))
      std::cout << child.out.substr(at, child.out.find('\n', at) - at + 1);
  }
};

TEST_F(TokenStoreTest, SavesLoadsReplacesAndClearsTheKeyringEntry) {
  PrivateBus bus(home());
  Keyring keyring(bus, home());
  run_child("round_trip", bus.address());
}

TEST_F(TokenStoreTest, NoSecretServiceOnTheBusFallsBackToMemory) {
  PrivateBus bus(home());
  run_child("failing", bus.address());
}

TEST_F(TokenStoreTest, NoSessionBusFallsBackToMemory) { run_child("failing", std::nullopt); }

TEST_F(TokenStoreTest, LockedCollectionFallsBackToMemory) {
  PrivateBus bus(home());
  Keyring keyring(bus, home());
  // An entry that is there but locked must read as a failure, not as "no entry".
  run_child("seed", bus.address());
  lock_keyring({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  run_child("failing", bus.address());
}

// No entry shows in a locked collection: that is a failed read, not "no token".
TEST_F(TokenStoreTest, LockedCollectionWithoutEntriesIsAFailedReadNotNoToken) {
  PrivateBus bus(home());
  Keyring keyring(bus, home());
  lock_keyring({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  run_child("failing", bus.address());
}

TEST_F(TokenStoreTest, EntriesOfOtherClientsAreFoundReplacedAndCleared) {
  PrivateBus bus(home());
  Keyring keyring(bus, home());
  run_child("foreign", bus.address());
}

TEST_F(TokenStoreTest, EachTokenIsBoundToTheOriginItWasIssuedFor) {
  PrivateBus bus(home());
  Keyring keyring(bus, home());
  run_child("origins", bus.address());
}

TEST_F(TokenStoreTest, NoDefaultCollectionFailsFastAndMakesNone) {
  PrivateBus bus(home());
  Keyring keyring(bus, home());
  Env env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  auto collections = [&] {
    return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                "--object-path", "/org/freedesktop/secrets", "--method",
                "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Service",
                "Collections"},
               env)
        .out;
  };
  // gnome-keyring answers "default" with its login collection while there is one.
  auto deleted = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                      "--object-path", "/org/freedesktop/secrets/collection/login", "--method",
                      "org.freedesktop.Secret.Collection.Delete"},
                     env);
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  auto before = collections();
  run_child("no_default", bus.address());
  EXPECT_EQ(collections(), before);
}

// gnome-keyring's unlock prompt (gcr-prompter on the test's display): answered after more
// than the five seconds that plain answers get, answered again at sign-out, then dismissed.
TEST_F(TokenStoreTest, LockedKeyringIsUnlockedThroughItsPromptWithoutBeingCutOff) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the display of scripts/with-desktop.sh";
  PrivateBus bus(home(), true);
  Keyring keyring(bus, home());
  run_child("prompted", bus.address(), [] {
    using trelvo::test::run_output;
    auto answer = [](const std::string& text, const std::string& key,
                     std::chrono::milliseconds delay) {
      auto prompt = [] {
        std::string id = run_output(
            "xdotool search --onlyvisible --name '^Unlock Login Keyring$' 2>/dev/null | head -n1");
        id.erase(id.find_last_not_of('\n') + 1);
        return id;
      };
      ASSERT_TRUE(trelvo::test::eventually([&] { return !prompt().empty(); },
                                           std::chrono::seconds(30)))
          << "no unlock prompt";
      std::this_thread::sleep_for(delay);
      // Typing into a prompt whose entry has not taken the focus yet loses keys on a busy
      // machine, and the keyring then asks again in the same window: type the whole answer
      // again, a few times. A window of another id is the child's next prompt, not this one.
      const std::string id = prompt();
      auto gone = [&] { return prompt() != id; };
      for (int attempt = 0; attempt < 3 && !gone(); ++attempt) {
        if (!text.empty())
          run_output("xdotool windowfocus --sync " + id + " key ctrl+a type --delay 5 " + text);
        run_output("xdotool windowfocus --sync " + id + " key " + key);
        if (trelvo::test::eventually(gone, std::chrono::seconds(10))) break;
      }
      ASSERT_TRUE(trelvo::test::eventually(gone, std::chrono::seconds(30)))
          << "the prompt stayed";
    };
    answer(KEYRING_PASSWORD, "Return", std::chrono::seconds(6));
    answer(KEYRING_PASSWORD, "Return", {});
    answer("", "Escape", {});
  });
}

// Silent from the start, and silent once opened: a search that it holds is cut off as well, as
// the service answers nothing else meanwhile either.
TEST_F(TokenStoreTest, SilentSecretServiceIsCutOffWithinTheBound) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{TRELVO_SILENT_SECRET_SERVICE},
        std::vector<std::string>{TRELVO_SILENT_SECRET_SERVICE, "--answers-opening"}}) {
    SCOPED_TRACE(argv.back());
    auto dir = home() / ("bus" + std::to_string(argv.size()));
    fs::create_directories(dir);
    PrivateBus bus(dir);
    auto env = launcher(G_SUBPROCESS_FLAGS_STDOUT_PIPE,
                        {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    Daemon silent(spawn(env.get(), argv));
    ASSERT_EQ(read_line(silent.get()), "ready");
    run_child("failing", bus.address());
  }
}

// KeePassXC with "confirm access" on (its default) grants access per D-Bus connection: a new
// process finds the entry locked and asks for it through the "Access Request" dialog, which
// is answered after more than five seconds. Replacing the entry from a new process asks too
// (2.7.4 does, whatever that setting).
TEST_F(TokenStoreTest, KeePassXcAsksEachNewProcessForAccessAndASignOutLeavesNoTokenUsable) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the display of scripts/with-desktop.sh";
  PrivateBus bus(home());
  // The entry's history is out of the Secret Service's reach; README advises keeping none.
  KeePassXC keepassxc(bus, home(), "", true, "<HistoryMaxItems>0</HistoryMaxItems>");
  run_child("kp_first", bus.address());
  run_child("kp_read", bus.address(),
            [] { answer_window(ACCESS_REQUEST, "", "Return", std::chrono::seconds(6)); });
  run_child("kp_replace", bus.address(), [] { answer_window(ACCESS_REQUEST, "", "Return"); });
  run_child("kp_clear", bus.address(), [] { answer_window(ACCESS_REQUEST, "", "Return"); });
  std::string saved;
  // KeePassXC saves a change some time after it, not always before its answer.
  EXPECT_TRUE(trelvo::test::eventually([&] {
    saved = keepassxc.saved_xml();
    return saved.find("<Name>Recycle Bin</Name>") != std::string::npos;
  }, std::chrono::seconds(30)));
  // The deleted entry keeps an empty secret, and with no history the file holds no token.
  EXPECT_EQ(saved.find("ilk-token"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("ikinci-token"), std::string::npos) << saved;
  auto bin = saved.find("<Name>Recycle Bin</Name>");
  ASSERT_NE(bin, std::string::npos);
  auto password = saved.find("<Key>Password</Key>", bin);
  ASSERT_NE(password, std::string::npos);
  auto value = saved.substr(password, saved.find("</String>", password) - password);
  EXPECT_NE(value.find("<Value ProtectInMemory=\"True\"/>"), std::string::npos) << value;
  EXPECT_EQ(trelvo::test::count_of(saved.substr(0, bin), "<Entry>"), 0u) << saved;
}

TEST_F(TokenStoreTest, KeePassXcDenyIsAFailedStore) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the display of scripts/with-desktop.sh";
  PrivateBus bus(home());
  KeePassXC keepassxc(bus, home());
  run_child("kp_first", bus.address());
  run_child("kp_denied", bus.address(), [] { answer_window(ACCESS_REQUEST, "", "Escape"); });
}

// With "unlock before search" off a locked database hides its entries from a search.
TEST_F(TokenStoreTest, KeePassXcLockedDatabaseIsAFailedReadNotNoToken) {
  PrivateBus bus(home());
  KeePassXC keepassxc(bus, home(), "UnlockBeforeSearch=false\n");
  run_child("kp_first", bus.address());
  keepassxc.lock_all();
  run_child("kp_locked_read", bus.address());
}

// With it on (the default) a search of a locked database waits for "Unlock Database", which is
// answered after more than the five seconds of a plain answer and GDBus's 25 s call time-out,
// then for the access request.
TEST_F(TokenStoreTest, KeePassXcLockedDatabaseIsUnlockedThroughItsDialogWithoutBeingCutOff) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the display of scripts/with-desktop.sh";
  PrivateBus bus(home());
  KeePassXC keepassxc(bus, home());
  run_child("kp_first", bus.address());
  keepassxc.lock_all();
  run_child("kp_read", bus.address(), [] {
    answer_window(KEEPASSXC_UNLOCK, KeePassXC::PASSWORD, "Return", std::chrono::seconds(27));
    answer_window(ACCESS_REQUEST, "", "Return");
  });
}

// The live entries of a saved database: those before its Recycle Bin, not counting the earlier
// versions that an entry keeps in its history (how many depends on how the writes fell in time).
std::size_t live_entries(const std::string& saved) {
  std::string live = saved.substr(0, saved.find("<Name>Recycle Bin</Name>"));
  for (auto at = live.find("<History>"); at != std::string::npos; at = live.find("<History>", at)) {
    auto end = live.find("</History>", at);
    live.erase(at, end == std::string::npos ? std::string::npos : end + 10 - at);
  }
  return trelvo::test::count_of(live, "<Entry>");
}

// Two databases exposed, each with an entry (secret-tool's, into the "default" of its time), the
// newer one not in today's "default": a read takes the newer, a write replaces it where it lies
// and removes the other.
TEST_F(TokenStoreTest, KeePassXcTwoDatabasesTheNewestEntryIsReadReplacedAndTheOtherRemoved) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the display of scripts/with-desktop.sh";
  PrivateBus bus(home());
  KeePassXC keepassxc(bus, home());
  auto second = KeePassXC::make_database(home(), "Ikinci");
  secret_tool_store("eski", keepassxc.env());
  keepassxc.open_database(second);
  ASSERT_TRUE(trelvo::test::eventually(
      [&] { return keepassxc.default_alias().find("/collection/ikinci") != std::string::npos; }));
  // KeePassXC's times have whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  secret_tool_store("yeni", keepassxc.env());
  keepassxc.open_database(home() / "trelvo.kdbx");
  ASSERT_TRUE(trelvo::test::eventually(
      [&] { return keepassxc.default_alias().find("/collection/trelvo") != std::string::npos; }));

  run_child("kp_two", bus.address(), [] { answer_window(ACCESS_REQUEST, "", "Return"); });
  std::string first;
  std::string other;
  EXPECT_TRUE(trelvo::test::eventually([&] {
    first = keepassxc.saved_xml();
    other = KeePassXC::saved_xml(second);
    return live_entries(first) == 0 && other.find("programın") != std::string::npos;
  }, std::chrono::seconds(30))) << first << other;
  EXPECT_EQ(live_entries(other), 1u) << other;
}

// Closing the tab that holds "default" moves the alias to the other tab, where the write goes;
// with no tab left a write fails at once and opens no dialog.
TEST_F(TokenStoreTest, KeePassXcClosedDefaultTabTheWriteGoesOnThenFailsFast) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the display of scripts/with-desktop.sh";
  PrivateBus bus(home());
  KeePassXC keepassxc(bus, home());
  keepassxc.open_database(KeePassXC::make_database(home(), "Ikinci"));
  ASSERT_TRUE(trelvo::test::eventually(
      [&] { return keepassxc.default_alias().find("/collection/ikinci") != std::string::npos; }));
  keepassxc.close_current_tab();
  ASSERT_TRUE(trelvo::test::eventually(
      [&] { return keepassxc.default_alias().find("/collection/trelvo") != std::string::npos; }));
  run_child("kp_after_close", bus.address());
  EXPECT_TRUE(trelvo::test::eventually([&] {
    return keepassxc.saved_xml().find("kapanıştan-sonra") != std::string::npos;
  }, std::chrono::seconds(30)));

  keepassxc.close_all();
  ASSERT_TRUE(trelvo::test::eventually(
      [&] { return keepassxc.default_alias().find("'/'") != std::string::npos; }));
  run_child("kp_no_database", bus.address());
  EXPECT_EQ(trelvo::test::run_output("xdotool search --onlyvisible --name "
                                     "'Create a new KeePassXC database|Unlock Database' 2>/dev/null"),
            "");
}

// No database open: no new-database wizard, and the store fails at once.
TEST_F(TokenStoreTest, KeePassXcWithoutADatabaseFailsFastAndOpensNoWizard) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the display of scripts/with-desktop.sh";
  PrivateBus bus(home());
  KeePassXC keepassxc(bus, home(), "", false);
  run_child("kp_no_database", bus.address());
  EXPECT_EQ(trelvo::test::run_output("xdotool search --onlyvisible --name "
                                     "'Create a new KeePassXC database' 2>/dev/null"),
            "");
}
