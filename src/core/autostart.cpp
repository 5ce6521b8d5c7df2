#include "core/autostart.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "core/build_config.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"

namespace trelvo::autostart {
namespace {

namespace fs = std::filesystem;

constexpr trelvo::log::Logger _log{"trelvo_desktop.autostart"};

constexpr std::string_view MACOS_PLIST_TEMPLATE =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN"
    "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>com.trelvo.desktop</string>
    <key>ProgramArguments</key>
    <array>
{args}
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <false/>
</dict>
</plist>
)";

constexpr std::string_view LINUX_DESKTOP_TEMPLATE =
    R"([Desktop Entry]
Type=Application
Name=Trelvo Masaüstü Bildirimleri
Comment={service_host} için sistem tepsisi bildirimleri
Exec={command}
Icon=trelvo-desktop
Terminal=false
X-GNOME-Autostart-enabled=true
)";

// The program's user-facing entry, beside the running executable.
constexpr std::string_view ENTRY_PROGRAM = "trelvo-desktop";

// Characters of an Exec argument that freedesktop's desktop-entry format reserves.
constexpr std::string_view EXEC_RESERVED = " \t\n\"'\\><~|&;$*?#()`";
// Characters that keep a backslash inside a quoted Exec argument.
constexpr std::string_view EXEC_QUOTED_ESCAPES = "\"`$\\";

std::string replace(std::string_view text, std::string_view placeholder,
                    std::string_view value) {
  std::string out(text);
  out.replace(out.find(placeholder), placeholder.size(), value);
  return out;
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

fs::path linux_desktop_path() {
  return platform::home_dir() / ".config" / "autostart" / "trelvo-desktop.desktop";
}

fs::path macos_plist_path() {
  return platform::home_dir() / "Library" / "LaunchAgents" / "com.trelvo.desktop.plist";
}

std::string desktop_exec_argument(std::string_view argument) {
  if (!utf8::is_valid(argument))
    throw std::invalid_argument("Komut UTF-8 değil, masaüstü girdisine yazılamaz");
  std::string exec;
  bool quoted = argument.empty() || argument.find_first_of(EXEC_RESERVED) != std::string::npos;
  if (quoted) {
    exec += '"';
    for (char c : argument) {
      if (EXEC_QUOTED_ESCAPES.find(c) != std::string_view::npos) exec += '\\';
      exec += c;
    }
    exec += '"';
  } else {
    exec = argument;
  }
  // The key's value is a desktop-entry string as well: its own escapes come on top, and "%"
  // would start a field code.
  std::string out;
  out.reserve(exec.size());
  for (char c : exec) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default:
        if (is_control(static_cast<unsigned char>(c)))
          throw std::invalid_argument("Komut bir denetim karakteri içeriyor");
        out += c;
    }
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  if (!utf8::is_valid(text)) throw std::invalid_argument("Metin UTF-8 değil, XML'e yazılamaz");
  // U+FFFE and U+FFFF are valid UTF-8 but no characters of XML 1.0: no reader takes the file.
  if (text.find("\xEF\xBF\xBE") != std::string_view::npos ||
      text.find("\xEF\xBF\xBF") != std::string_view::npos)
    throw std::invalid_argument("Metin XML'de yazılamayan bir karakter içeriyor");
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A reader would turn a literal carriage return into a line feed.
      case '\r': out += "&#13;"; break;
      case '\t':
      case '\n': out += c; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          throw std::invalid_argument("Metin XML'de yazılamayan bir denetim karakteri içeriyor");
        out += c;
    }
  }
  return out;
}

std::string linux_desktop_entry(const std::vector<std::string>& command) {
  std::string exec;
  for (const auto& argument : command) {
    if (!exec.empty()) exec += ' ';
    exec += desktop_exec_argument(argument);
  }
  return replace(replace(LINUX_DESKTOP_TEMPLATE, "{service_host}", build::SERVICE_HOST),
                 "{command}", exec);
}

std::string macos_plist(const std::vector<std::string>& command) {
  std::string lines;
  for (const auto& argument : command) {
    if (!lines.empty()) lines += '\n';
    lines += "        <string>" + xml_escape(argument) + "</string>";
  }
  return replace(MACOS_PLIST_TEMPLATE, "{args}", lines);
}

std::string windows_run_command(const std::vector<std::string>& command) {
  std::string out;
  for (const auto& argument : command) {
    if (!out.empty()) out += ' ';
    out += '"' + argument + '"';
  }
  return out;
}

std::vector<std::string> launch_command() {
  // The entry, not the window program that it replaces itself with: that one skips the hand-off.
  auto executable = fs::weakly_canonical(platform::executable_path());
  return {(executable.parent_path() / (std::string(ENTRY_PROGRAM) + executable.extension().string()))
              .string()};
}

Autostart::Autostart(std::unique_ptr<Backend> backend, std::string system_name,
                     std::vector<std::string> command)
    : backend_(std::move(backend)),
      system_name_(std::move(system_name)),
      command_(std::move(command)) {}

bool Autostart::is_enabled() {
  try {
    return backend_->exists();
  } catch (...) {
    _log.error("Autostart durumu kontrol edilirken hata oluştu.");
    return false;
  }
}

void Autostart::enable() {
  try {
    backend_->write(command_);
    _log.info("Otomatik başlatma etkinleştirildi (" + system_name_ + ").");
  } catch (...) {
    _log.error("Otomatik başlatma etkinleştirilemedi.");
  }
}

void Autostart::disable() {
  try {
    backend_->remove();
    _log.info("Otomatik başlatma devre dışı bırakıldı (" + system_name_ + ").");
  } catch (...) {
    _log.error("Otomatik başlatma devre dışı bırakılamadı.");
  }
}

namespace {

// Telling the native entry and the launch command belongs to the call's own try: a failure
// there is the call's failure, logged with its text.
std::optional<Autostart> native_autostart(bool with_command, const char* failure) {
  try {
    return Autostart(make_native_autostart(), platform::system_name(),
                     with_command ? launch_command() : std::vector<std::string>{});
  } catch (...) {
    _log.error(failure);
    return std::nullopt;
  }
}

}  // namespace

bool is_enabled() {
  auto entry = native_autostart(false, "Autostart durumu kontrol edilirken hata oluştu.");
  return entry && entry->is_enabled();
}

void enable() {
  if (auto entry = native_autostart(true, "Otomatik başlatma etkinleştirilemedi."))
    entry->enable();
}

void disable() {
  if (auto entry = native_autostart(false, "Otomatik başlatma devre dışı bırakılamadı."))
    entry->disable();
}

}  // namespace trelvo::autostart
