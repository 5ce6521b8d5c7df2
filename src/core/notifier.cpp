#include "core/notifier.hpp"

#include <array>
#include <memory>

#include "core/log.hpp"
#include "core/notifier_backend.hpp"
#include "core/platform.hpp"
#include "core/process_runner.hpp"
#include "core/utf8.hpp"

namespace trelvo::notifier {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.notifier"};

constexpr std::string_view ELLIPSIS = "…";

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> TYPE_LABELS{{
    {"task.assigned", "📋 Yeni Görev Atandı"},
    {"task.commented", "💬 Göreve Yorum Yapıldı"},
    {"task.due", "⏰ Görev Teslim Tarihi Yaklaştı"},
    {"project.invited", "✉️ Proje Davetiniz Var"},
    {"group.invited", "👥 Grup Davetiniz Var"},
    {"message.received", "📩 Yeni Özel Mesaj"},
    {"project.message", "💬 Yeni Proje Mesajı"},
    {"ticket.reply", "🎫 Destek Talebinize Yanıt Geldi"},
    {"App\\Notifications\\ReminderDueNotification", "⏰ Hatırlatıcı Zamanı Geldi"},
}};

process::ProcessRunner& runner() {
  // Leaked on purpose: the poll thread is detached and may still notify during exit.
  static auto* instance = process::make_process_runner().release();
  return *instance;
}

std::string text(std::string_view view) { return std::string(view); }

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
         byte == '~';
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::string unquote_ascii(std::string_view stretch) {
  std::string bytes;
  bytes.reserve(stretch.size());
  for (std::size_t i = 0; i < stretch.size(); ++i) {
    int high = -1;
    int low = -1;
    if (stretch[i] == '%' && i + 2 < stretch.size()) {
      high = hex_value(stretch[i + 1]);
      low = hex_value(stretch[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      bytes.push_back(stretch[i]);
    }
  }
  return utf8::replace_invalid(bytes);
}

// AppleScript string literal: backslashes first, so the quotes' own escapes stay single.
std::string applescript_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

void _notify_windows(const std::string& label, const std::string& title, const std::string& body,
                     const std::optional<std::string>& url) {
  if (!backend::toast_available()) {
    _log.warning(text(TOAST_COMPONENT) + " kurulu değil, Windows bildirimi gösterilemiyor.");
    return;
  }
  backend::show_toast(compose_windows_toast(label, title, body, url));
}

// macOS and Linux leave the notification's own title out: the label says what it is.
void _notify_macos(const std::string& label, const std::string& /*title*/,
                   const std::string& body) {
  std::string script = "display notification \"" + applescript_escape(body) +
                       "\" with title \"" + applescript_escape(APP_DISPLAY_NAME) +
                       "\" subtitle \"" + applescript_escape(label) + "\"";
  runner().run({"osascript", "-e", script}, TOOL_TIME_LIMIT);
}

void _notify_linux(const std::string& label, const std::string& /*title*/,
                   const std::string& body) {
  auto program = process::find_program("notify-send");
  if (!program) {
    _log.warning(
        "notify-send bulunamadı (libnotify kurulu değil gibi görünüyor), bildirim "
        "gösterilemiyor.");
    return;
  }
  std::string summary = text(APP_DISPLAY_NAME) + " - " + label;
  // A server that cannot be asked most likely reads markup, as nearly all of them do.
  bool markup = backend::server_reads_body_markup().value_or(true);
  // "--" keeps a body that starts with a hyphen from being read as an option.
  runner().run({program->string(), "--app-name", text(APP_DISPLAY_NAME), "--",
                summary, notify_send_text(body, markup)},
               TOOL_TIME_LIMIT);
}

void _harden_registry_quoting(const std::string& scheme_key,
                              const std::filesystem::path& executable) {
  try {
    backend::set_default_value(scheme_key + "\\shell\\open\\command",
                               windows_open_command(executable));
  } catch (...) {
    _log.warning(
        "Kayıt defteri komutu tırnaklanamadı (varsayılan tırnaksız hal kullanılacak) - yol "
        "boşluk içermiyorsa bu bir sorun yaratmaz.",
        std::current_exception());
  }
}

}  // namespace

std::string label_for(const api::Notification& notification) {
  for (const auto& [type, label] : TYPE_LABELS)
    if (type == notification.type) return text(label);
  return text(DEFAULT_LABEL);
}

std::string truncate(std::string_view value, std::size_t limit) {
  std::size_t units = 0;
  std::size_t cut = 0;  // byte offset after the first limit - 1 units
  for (std::size_t i = 0; i < value.size();) {
    auto sequence = utf8::sequence_at(value, i);
    i += sequence.valid ? sequence.length : 1;
    ++units;
    if (limit > 0 && units == limit - 1) cut = i;
    if (units > limit) {
      if (limit == 0) return {};
      return std::string(value.substr(0, cut)) + text(ELLIPSIS);
    }
  }
  return std::string(value);
}

std::string notify_send_text(std::string_view value, bool markup) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // notify-send reads C escapes in the body (g_strcompress), not in the summary.
    if (c == '\\') out += "\\\\";
    else if (markup && c == '&') out += "&amp;";
    else if (markup && c == '<') out += "&lt;";
    else if (markup && c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string format_app_id(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == ' ') c = '-';
  return out;
}

std::string protocol_prefix() { return format_app_id(APP_DISPLAY_NAME) + ":"; }

std::string encode_activation_uri(const std::optional<std::string>& url) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = protocol_prefix();
  if (!url) return out;
  for (unsigned char byte : *url) {
    if (is_unreserved(byte)) {
      out += static_cast<char>(byte);
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

std::string percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t start = i;
    while (i < value.size() && static_cast<unsigned char>(value[i]) < 0x80) ++i;
    if (i > start) out += unquote_ascii(value.substr(start, i - start));
    // Characters outside ASCII pass through; bytes that are no character become U+FFFD.
    while (i < value.size() && static_cast<unsigned char>(value[i]) >= 0x80) {
      auto sequence = utf8::sequence_at(value, i);
      out += sequence.valid ? value.substr(i, sequence.length) : std::string_view("\xEF\xBF\xBD");
      i += sequence.length;
    }
  }
  return out;
}

std::pair<bool, std::optional<std::string>> relaunch_target_url(
    const std::vector<std::string>& arguments) {
  if (!platform::is_windows() || arguments.empty()) return {false, std::nullopt};
  const std::string prefix = protocol_prefix();
  const std::string& first = arguments.front();
  if (!first.starts_with(prefix)) return {false, std::nullopt};
  std::string_view rest = std::string_view(first).substr(prefix.size());
  if (rest.empty()) return {true, std::nullopt};
  return {true, percent_decode(rest)};
}

void ensure_windows_aumid() {
  if (!platform::is_windows()) return;
  try {
    backend::set_app_user_model_id(APP_DISPLAY_NAME);
    _log.info("Windows AppUserModelID ayarlandı: " + text(APP_DISPLAY_NAME));
  } catch (...) {
    _log.error(
        "Windows AppUserModelID ayarlanamadı - bildirimler banner olarak görünmeyebilir "
        "(uygulama çökmeyecek).");
  }
}

void register_windows_protocol() {
  if (!platform::is_windows()) return;
  try {
    if (!backend::toast_available()) {
      _log.warning(text(TOAST_COMPONENT) +
                   " kurulu değil, bildirime tıklama desteği devre dışı.");
      return;
    }
    auto executable = platform::executable_path();
    std::string scheme_key = backend::register_protocol(APP_DISPLAY_NAME, executable);
    _harden_registry_quoting(scheme_key, executable);
    _log.info("Windows bildirim protokolü kaydedildi: " + text(APP_DISPLAY_NAME));
  } catch (...) {
    _log.error(
        "Windows bildirim protokolü kaydedilemedi - bildirimler yine de gösterilecek ama "
        "tıklanamayacak (uygulama çökmeyecek).");
  }
}

WindowsToast compose_windows_toast(std::string_view label, std::string_view title,
                                   std::string_view body, const std::optional<std::string>& url) {
  WindowsToast toast;
  toast.app_id = text(APP_DISPLAY_NAME);
  toast.title = text(label);
  toast.message = !title.empty() && title != label ? text(title) + "\n" + text(body) : text(body);
  toast.duration = "short";
  std::optional<std::string> target = url && !url->empty() ? url : std::nullopt;
  toast.launch = encode_activation_uri(target);
  return toast;
}

std::string windows_open_command(const std::filesystem::path& executable) {
  return "\"" + executable.string() + "\" %1";
}

void notify(const api::Notification& notification) {
  try {
    std::string label = label_for(notification);
    std::string title = notification.title.empty() ? label : notification.title;
    std::string body = truncate(notification.body);
    std::string system = platform::system_name();
    if (system == "Windows")
      _notify_windows(label, title, body, notification.url);
    else if (system == "Darwin")
      _notify_macos(label, title, body);
    else
      _notify_linux(label, title, body);
  } catch (...) {
    _log.error("Bildirim gösterilirken hata oluştu (type=" + notification.type +
               ", id=" + std::to_string(notification.id) + ")");
  }
}

}  // namespace trelvo::notifier
