#pragma once
// The user's settings and the id of the newest notification already handled, in config.json,
// and the per-user directories of the program.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace trelvo::config {

inline constexpr std::string_view APP_NAME = "TrelvoDesktop";
inline constexpr std::string_view APP_AUTHOR = "Trelvo";
inline constexpr std::int64_t DEFAULT_POLL_INTERVAL_SECONDS = 60;
inline constexpr std::int64_t MIN_POLL_INTERVAL_SECONDS = 15;
inline constexpr std::string_view NOTIFICATION_ORIGIN_FILE = "last_notification_origin";
// The build's default service origin (CMake TRELVO_DEFAULT_BASE_URL).
std::string default_base_url();

// The program's per-user directories on one platform. Each call creates the directory with its
// parents; a failure throws.
struct Directories {
  std::filesystem::path config, data, log;

  std::filesystem::path config_dir() const;
  std::filesystem::path log_dir() const;
  std::filesystem::path webview_data_dir() const;
  std::filesystem::path config_file() const;
};

// The rules of each platform. XDG reads XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_STATE_HOME and
// ignores a relative or empty value.
Directories xdg_directories(const std::filesystem::path& home);
Directories macos_directories(const std::filesystem::path& home);
Directories windows_directories(const std::filesystem::path& local_app_data);
// The running platform's (platform/<os>/platform_facts.cpp).
Directories native_directories();

// The native directories.
std::filesystem::path config_dir();
std::filesystem::path log_dir();
std::filesystem::path webview_data_dir();
std::filesystem::path config_file();

// The six fields, in file order.
struct ConfigValues {
  std::string base_url = default_base_url();
  std::int64_t poll_interval_seconds = DEFAULT_POLL_INTERVAL_SECONDS;
  std::int64_t last_notification_id = 0;
  bool autostart_enabled = true;
  std::string device_name;
  std::string user_email;

  bool operator==(const ConfigValues&) const = default;
};

// The file text of the values: the exact layout that save() writes.
std::string serialize(const ConfigValues& values, std::string_view line_end);
// Parses file bytes as load() does; logs the warning and returns defaults on a fault.
ConfigValues parse(std::string_view bytes);

// Where save() writes and load() reads, and the line end of the written text.
struct ConfigFile {
  std::filesystem::path path;
  std::string line_end;
};

// Shared by the main thread and the poll thread: every field access is guarded.
class AppConfig {
 public:
  AppConfig() = default;
  explicit AppConfig(ConfigValues values) : values_(std::move(values)) {}
  AppConfig(ConfigValues values, ConfigFile file)
      : values_(std::move(values)), file_(std::move(file)) {}
  AppConfig(const AppConfig&) = delete;
  AppConfig& operator=(const AppConfig&) = delete;

  // Reads config.json; no file gives defaults silently, a faulty one defaults with a warning.
  static std::shared_ptr<AppConfig> load();
  static std::shared_ptr<AppConfig> load(ConfigFile file);
  // Writes the six fields atomically (temporary file and rename); a failure throws. The file
  // is read first and keeps its own values of the fields that the program does not change:
  // only the last id, and the e-mail once set, come from this record. A file that cannot be
  // read then is written from this record, with a warning.
  void save() const;
  // Stores and saves the id only when it is greater than the stored one; a save failure throws.
  void update_last_notification_id(std::int64_t id);
  // The last id belongs to the service origin written in the file NOTIFICATION_ORIGIN_FILE
  // beside config.json. For another origin the id starts again from 0 (saved), and the file
  // names the new one; with no such file the id is taken to be this origin's. A failure throws.
  void bind_last_notification_id(const std::string& origin);

  ConfigValues snapshot() const;
  std::string base_url() const;
  std::int64_t poll_interval_seconds() const;
  std::int64_t last_notification_id() const;
  bool autostart_enabled() const;
  std::string user_email() const;
  void set_user_email(std::string email);

 private:
  ConfigFile file() const;

  mutable std::mutex fields_mutex_;
  ConfigValues values_;
  bool email_changed_ = false;  // set_user_email was called
  // The native file when absent.
  std::optional<ConfigFile> file_;
  // Orders the snapshots of save(): a save never overwrites the file with an older snapshot
  // than one already written, so a field set on another thread is never lost.
  mutable std::uint64_t snapshot_generation_ = 0;
  // Guarded by the file lock.
  mutable std::uint64_t saved_generation_ = 0;
};

}  // namespace trelvo::config
