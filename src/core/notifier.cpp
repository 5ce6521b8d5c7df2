#include "core/notifier.hpp"

#include <array>
#include <memory>
#include <mutex>

#include "core/log.hpp"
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

std::string text(std::string_view view) { return std::string(view); }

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

namespace {

std::string body_text(std::string_view value, bool markup, bool c_escapes) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c_escapes && c == '\\') out += "\\\\";
    else if (markup && c == '&') out += "&amp;";
    else if (markup && c == '<') out += "&lt;";
    else if (markup && c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::mutex _click_mutex;
ClickTarget _click_target;

ClickTarget click_target() {
  std::lock_guard lock(_click_mutex);
  return _click_target;
}

}  // namespace

// notify-send reads C escapes in the body (g_strcompress), not in the summary.
std::string notify_send_text(std::string_view value, bool markup) {
  return body_text(value, markup, true);
}

std::string server_body_text(std::string_view value, bool markup) {
  return body_text(value, markup, false);
}

void set_click_target(ClickTarget target) {
  std::lock_guard lock(_click_mutex);
  _click_target = std::move(target);
}

bool click_accepted(const std::string& url) {
  auto target = click_target();
  return !url.empty() && target.accepts && target.open && target.accepts(url);
}

bool show_balloon(const WindowsToast& toast, const std::optional<std::string>& url) {
  auto target = click_target();
  return target.balloon && target.balloon(toast, url);
}

void open_clicked(const std::string& url, const std::optional<std::string>& activation_token) {
  try {
    auto target = click_target();
    if (target.open) target.open(url, activation_token);
  } catch (...) {
    _log.warning("Bildirime tıklanınca pencere öne getirilemedi.", std::current_exception());
  }
}

// macOS and Linux leave the notification's own title out: the label says what it is.
std::string applescript_script(std::string_view label, std::string_view body) {
  return "display notification \"" + applescript_escape(body) + "\" with title \"" +
         applescript_escape(APP_DISPLAY_NAME) + "\" subtitle \"" + applescript_escape(label) +
         "\"";
}

Notifier::Notifier(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

void Notifier::notify(const api::Notification& notification) {
  try {
    Message message;
    message.label = label_for(notification);
    message.title = notification.title.empty() ? message.label : notification.title;
    message.body = truncate(notification.body);
    message.url = notification.url;
    backend_->show(message);
  } catch (...) {
    _log.error("Bildirim gösterilirken hata oluştu (type=" + notification.type +
               ", id=" + std::to_string(notification.id) + ")");
  }
}

void notify(const api::Notification& notification) {
  Notifier* native = nullptr;
  try {
    // Leaked on purpose: the poll thread is detached and may still notify during exit.
    static auto* instance = new Notifier(make_native_notifier());
    native = instance;
  } catch (...) {
    _log.error("Bildirim gösterilirken hata oluştu (type=" + notification.type +
               ", id=" + std::to_string(notification.id) + ")");
    return;
  }
  native->notify(notification);
}

}  // namespace trelvo::notifier
