#include "core/config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "core/build_config.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/platform_backend.hpp"
#include "core/utf8.hpp"

namespace trelvo::config {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.config"};

// Serialises every read and write of config.json. Nothing else is locked while it is held.
std::mutex _lock;

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The XDG base-directory rules ignore a relative or empty value.
fs::path xdg_dir(const fs::path& home, const char* variable, const char* default_below_home) {
  if (auto value = env(variable); value && !value->empty()) {
    fs::path path(*value);
    if (path.is_absolute()) return path;
  }
  return home / default_below_home;
}

fs::path created(fs::path directory) {
  fs::create_directories(directory);
  return directory;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += HEX[(static_cast<unsigned char>(c) >> 4) & 0xF];
          out += HEX[static_cast<unsigned char>(c) & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The offset of the first byte that breaks UTF-8 (overlong forms and surrogates included).
std::optional<std::size_t> invalid_utf8_at(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto sequence = utf8::sequence_at(bytes, i);
    if (!sequence.valid) return i;
    i += sequence.length;
  }
  return std::nullopt;
}

struct Unreadable {
  std::string description;
};
struct InvalidFields {
  std::string description;
};
using Outcome = std::variant<ConfigValues, Unreadable, InvalidFields>;

// Logs nothing, so that the loader can call it while holding the file lock.
std::variant<nlohmann::json, Unreadable> parse_document(std::string_view bytes) {
  if (bytes.starts_with(UTF8_BOM)) return Unreadable{"dosya bayt sıra işaretiyle başlıyor"};
  if (auto at = invalid_utf8_at(bytes))
    return Unreadable{"geçersiz UTF-8, bayt " + std::to_string(*at)};
  try {
    return nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Unreadable{"geçersiz JSON, bayt " + std::to_string(e.byte)};
  } catch (const nlohmann::json::out_of_range&) {
    // A number beyond a double ("1e999") is valid JSON text but no value the parser can hold.
    return Unreadable{"geçersiz JSON, aralık dışında bir sayı"};
  }
}

Outcome read_fields(const nlohmann::json& document) {
  if (!document.is_object()) return InvalidFields{"en üst düzey bir JSON nesnesi değil"};
  ConfigValues values;
  auto text = [&](const char* name, std::string& field) -> std::optional<InvalidFields> {
    auto it = document.find(name);
    if (it == document.end()) return std::nullopt;
    if (!it->is_string()) return InvalidFields{std::string("\"") + name + "\" metin değil"};
    field = it->get<std::string>();
    return std::nullopt;
  };
  auto whole = [&](const char* name, std::int64_t& field) -> std::optional<InvalidFields> {
    auto it = document.find(name);
    if (it == document.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
      auto value = it->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        field = static_cast<std::int64_t>(value);
        return std::nullopt;
      }
    } else if (it->is_number_integer()) {
      field = it->get<std::int64_t>();
      return std::nullopt;
    }
    return InvalidFields{std::string("\"") + name + "\" 64 bitlik bir tam sayı değil"};
  };
  auto flag = [&](const char* name, bool& field) -> std::optional<InvalidFields> {
    auto it = document.find(name);
    if (it == document.end()) return std::nullopt;
    if (!it->is_boolean()) return InvalidFields{std::string("\"") + name + "\" true/false değil"};
    field = it->get<bool>();
    return std::nullopt;
  };
  for (auto fault : {text("base_url", values.base_url),
                     whole("poll_interval_seconds", values.poll_interval_seconds),
                     whole("last_notification_id", values.last_notification_id),
                     flag("autostart_enabled", values.autostart_enabled),
                     text("device_name", values.device_name),
                     text("user_email", values.user_email)})
    if (fault) return *fault;
  return values;
}

ConfigValues values_or_defaults(Outcome outcome) {
  if (auto* values = std::get_if<ConfigValues>(&outcome)) return std::move(*values);
  if (auto* fault = std::get_if<Unreadable>(&outcome))
    _log.warning("config.json okunamadı (" + fault->description +
                 "), varsayılanlarla devam ediliyor");
  if (auto* fault = std::get_if<InvalidFields>(&outcome))
    _log.warning("config.json geçersiz alanlar içeriyor (" + fault->description +
                 "), varsayılanlarla devam ediliyor");
  return ConfigValues{};
}

Outcome interpret(std::variant<nlohmann::json, Unreadable> parsed) {
  if (auto* fault = std::get_if<Unreadable>(&parsed)) return std::move(*fault);
  return read_fields(std::get<nlohmann::json>(parsed));
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::error_code last_error() { return {errno ? errno : EIO, std::generic_category()}; }

}  // namespace

std::string default_base_url() { return build::DEFAULT_BASE_URL; }

Directories xdg_directories(const fs::path& home) {
  const std::string app(APP_NAME);
  return {xdg_dir(home, "XDG_CONFIG_HOME", ".config") / app,
          xdg_dir(home, "XDG_DATA_HOME", ".local/share") / app,
          xdg_dir(home, "XDG_STATE_HOME", ".local/state") / app / "log"};
}

Directories macos_directories(const fs::path& home) {
  fs::path support = home / "Library" / "Application Support" / std::string(APP_NAME);
  return {support, support, home / "Library" / "Logs" / std::string(APP_NAME)};
}

Directories windows_directories(const fs::path& local_app_data) {
  fs::path app = local_app_data / std::string(APP_AUTHOR) / std::string(APP_NAME);
  return {app, app, app / "Logs"};
}

fs::path Directories::config_dir() const { return created(config); }
fs::path Directories::log_dir() const { return created(log); }
fs::path Directories::webview_data_dir() const { return created(data / "webview_data"); }
fs::path Directories::config_file() const { return config_dir() / "config.json"; }

fs::path config_dir() { return native_directories().config_dir(); }
fs::path log_dir() { return native_directories().log_dir(); }
fs::path webview_data_dir() { return native_directories().webview_data_dir(); }
fs::path config_file() { return config_dir() / "config.json"; }

std::string serialize(const ConfigValues& values, std::string_view line_end) {
  std::string out = "{";
  auto member = [&](const char* name, bool last, auto&& write_value) {
    out += line_end;
    out += "  \"";
    out += name;
    out += "\": ";
    write_value();
    if (!last) out += ',';
  };
  member("base_url", false, [&] { append_json_string(out, values.base_url); });
  member("poll_interval_seconds", false,
         [&] { out += std::to_string(values.poll_interval_seconds); });
  member("last_notification_id", false,
         [&] { out += std::to_string(values.last_notification_id); });
  member("autostart_enabled", false, [&] { out += values.autostart_enabled ? "true" : "false"; });
  member("device_name", false, [&] { append_json_string(out, values.device_name); });
  member("user_email", true, [&] { append_json_string(out, values.user_email); });
  out += line_end;
  out += '}';
  return out;
}

ConfigValues parse(std::string_view bytes) {
  return values_or_defaults(interpret(parse_document(bytes)));
}

ConfigFile AppConfig::file() const {
  if (file_) return *file_;
  return {config_file(), platform::line_end()};
}

namespace {

// Not found, or the outcome of reading and parsing the file. The caller holds the file lock.
std::optional<Outcome> read_outcome(const fs::path& path) {
  std::error_code error;
  if (fs::status(path, error).type() == fs::file_type::not_found) return std::nullopt;
  errno = 0;
  File file(platform::backend::open_file(path, "rb"));
  if (!file) return Unreadable{"dosya açılamadı: " + last_error().message()};
  std::string bytes;
  char buffer[8192];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, got);
  if (std::ferror(file.get())) return Unreadable{"dosya okunamadı: " + last_error().message()};
  return interpret(parse_document(bytes));
}

ConfigValues read_values(const fs::path& path) {
  std::optional<Outcome> outcome;
  {
    std::lock_guard lock(_lock);
    outcome = read_outcome(path);
  }
  if (!outcome) return ConfigValues{};
  return values_or_defaults(std::move(*outcome));
}

}  // namespace

std::shared_ptr<AppConfig> AppConfig::load() {
  return std::make_shared<AppConfig>(read_values(config_file()));
}

std::shared_ptr<AppConfig> AppConfig::load(ConfigFile file) {
  auto values = read_values(file.path);
  return std::make_shared<AppConfig>(std::move(values), std::move(file));
}

namespace {

// The log is Turkish: the failures a save meets in practice are named in Turkish, the rest by
// the system's own text.
std::string error_text(const std::error_code& error) {
  using std::errc;
  if (error == errc::permission_denied || error == errc::operation_not_permitted)
    return "izin yok";
  if (error == errc::read_only_file_system) return "dosya sistemi salt okunur";
  if (error == errc::no_space_on_device) return "diskte yer kalmadı";
  if (error == errc::no_such_file_or_directory) return "dizin bulunamadı";
  if (error == errc::is_a_directory) return "aynı adda bir dizin var";
  return error.message();
}

// A filesystem_error, as callers expect, whose text is the log's own language.
class SaveError : public fs::filesystem_error {
 public:
  SaveError(const char* step, const fs::path& temporary, const fs::path& path,
            std::error_code error)
      : fs::filesystem_error(step, temporary, path, error),
        text_(std::string(step) + " (" + path.parent_path().string() + "): " +
              error_text(error)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

void AppConfig::save() const {
  std::uint64_t generation = 0;
  ConfigValues values;
  bool email_changed = false;
  {
    std::lock_guard lock(fields_mutex_);
    values = values_;
    email_changed = email_changed_;
    generation = ++snapshot_generation_;
  }
  // Everything that takes a lock of its own happens before the file lock.
  auto [path, line_end] = file();
  auto temporary = path;
  temporary.replace_extension(".json.tmp");

  std::error_code error;
  const char* step = nullptr;
  std::optional<std::string> unreadable;
  {
    std::lock_guard lock(_lock);
    if (generation < saved_generation_) return;  // a newer snapshot is already on disk
    // A hand edit made while the program runs survives: of the file's members only those the
    // program itself changes come from memory.
    if (auto outcome = read_outcome(path)) {
      if (auto* on_disk = std::get_if<ConfigValues>(&*outcome)) {
        ConfigValues merged = *on_disk;
        merged.last_notification_id = values.last_notification_id;
        if (email_changed) merged.user_email = values.user_email;
        values = std::move(merged);
      } else if (auto* fault = std::get_if<Unreadable>(&*outcome)) {
        unreadable = fault->description;
      } else {
        unreadable = std::get<InvalidFields>(*outcome).description;
      }
    }
    std::string text = serialize(values, line_end);
    errno = 0;
    File file(platform::backend::open_file(temporary, "wb"));
    if (!file) {
      error = last_error();
      step = "config.json.tmp oluşturulamadı";
    } else if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
      error = last_error();
      step = "config.json.tmp yazılamadı";
    } else if (std::fclose(file.release()) != 0) {
      error = last_error();
      step = "config.json.tmp kapatılamadı";
    } else {
      fs::rename(temporary, path, error);
      if (error)
        step = "config.json değiştirilemedi";
      else
        saved_generation_ = generation;
    }
  }
  if (unreadable)
    _log.warning("config.json kaydedilmeden önce okunamadı (" + *unreadable +
                 "), bellekteki değerlerle yazıldı");
  if (error) throw SaveError(step, temporary, path, error);
}

void AppConfig::update_last_notification_id(std::int64_t id) {
  {
    std::lock_guard lock(fields_mutex_);
    if (id <= values_.last_notification_id) return;
    values_.last_notification_id = id;
  }
  save();
}

namespace {

// Written like config.json: a temporary file, then one rename.
void write_text_file(const fs::path& path, const std::string& text) {
  auto temporary = path;
  temporary += ".tmp";
  std::error_code error;
  const char* step = nullptr;
  errno = 0;
  File file(platform::backend::open_file(temporary, "wb"));
  if (!file) {
    error = last_error();
    step = "geçici dosya oluşturulamadı";
  } else if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
             std::fclose(file.release()) != 0) {
    error = last_error();
    step = "geçici dosya yazılamadı";
  } else {
    fs::rename(temporary, path, error);
    if (error) step = "dosya değiştirilemedi";
  }
  if (error) throw SaveError(step, temporary, path, error);
}

std::optional<std::string> read_text_file(const fs::path& path) {
  File file(platform::backend::open_file(path, "rb"));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[1024];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  if (std::ferror(file.get())) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

void AppConfig::bind_last_notification_id(const std::string& origin) {
  auto origin_file = file().path.parent_path() / std::string(NOTIFICATION_ORIGIN_FILE);
  std::optional<std::string> bound;
  {
    std::lock_guard lock(_lock);
    bound = read_text_file(origin_file);
  }
  if (bound == origin) return;
  if (bound) {
    _log.info("Bildirim sunucusu değişti (" + *bound + " → " + origin +
              "), son bildirim numarası sıfırdan başlıyor.");
    {
      std::lock_guard lock(fields_mutex_);
      values_.last_notification_id = 0;
    }
    save();
  }
  std::lock_guard lock(_lock);
  write_text_file(origin_file, origin + platform::line_end());
}

ConfigValues AppConfig::snapshot() const {
  std::lock_guard lock(fields_mutex_);
  return values_;
}

std::string AppConfig::base_url() const {
  std::lock_guard lock(fields_mutex_);
  return values_.base_url;
}

std::int64_t AppConfig::poll_interval_seconds() const {
  std::lock_guard lock(fields_mutex_);
  return values_.poll_interval_seconds;
}

std::int64_t AppConfig::last_notification_id() const {
  std::lock_guard lock(fields_mutex_);
  return values_.last_notification_id;
}

bool AppConfig::autostart_enabled() const {
  std::lock_guard lock(fields_mutex_);
  return values_.autostart_enabled;
}

std::string AppConfig::user_email() const {
  std::lock_guard lock(fields_mutex_);
  return values_.user_email;
}

void AppConfig::set_user_email(std::string email) {
  std::lock_guard lock(fields_mutex_);
  values_.user_email = std::move(email);
  email_changed_ = true;
}

}  // namespace trelvo::config
