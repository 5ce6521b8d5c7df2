#include "core/log.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "core/config.hpp"
#include "core/platform.hpp"
#include "core/platform_backend.hpp"
#include "core/utf8.hpp"

namespace trelvo::log {
namespace {

struct Sinks {
  std::mutex mutex;
  std::unique_ptr<RotatingFileWriter> file;
  bool console = false;
  std::vector<RecordSink*> extra_sinks;
  // Read before the lock is taken: the record's details are built outside it.
  std::atomic<const char*> line_end{platform::line_end()};
};

Sinks& sinks() {
  // Leaked on purpose: detached threads may still log during static destruction.
  static auto* instance = new Sinks;
  return *instance;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && readable ? readable.get() : name;
  // std::throw_with_nested wraps the thrown type in a library-internal class; name the thrown one.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  if (text.starts_with(wrapper) && text.ends_with('>'))
    text = text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
  return text;
}

// Outside text (a URL, a service's message) reaches records through messages and failures; a
// line feed in it would write a record of its own. Escaped as quoted_for_log writes them.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto length = utf8::sequence_at(text, i).length;
    auto first = static_cast<unsigned char>(text[i]);
    unsigned control = 0x100;
    if (length == 1 && (first < 0x20 || first == 0x7f)) control = first;
    if (length == 2 && first == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)
      control = static_cast<unsigned char>(text[i + 1]);
    if (control == '\t') {
      out += "\\t";
    } else if (control == '\n') {
      out += "\\n";
    } else if (control == '\r') {
      out += "\\r";
    } else if (control < 0x100) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", control);
      out += escape;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

void describe(std::exception_ptr failure, std::string& out, int depth, const char* eol) {
  if (!failure || depth > 16) return;
  std::string indent(2 + 2 * static_cast<std::size_t>(depth), ' ');
  std::string prefix = depth == 0 ? "" : "nedeni: ";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    out += eol + indent + prefix + demangle(typeid(e).name()) + ": " + escape_controls(e.what());
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&e))
      describe(nested->nested_ptr(), out, depth + 1, eol);
  } catch (...) {
    out += eol + indent + prefix + "bilinmeyen hata";
  }
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm parts = platform::backend::local_time(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d,%03d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

void emit(Level level, std::string_view logger, std::string_view message,
          std::exception_ptr failure) noexcept {
  try {
    const char* eol = sinks().line_end.load();
    std::string details;
    describe(failure, details, 0, eol);
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    auto text = escape_controls(message);
    std::string body =
        std::string(level_name(level)) + " " + std::string(logger) + ": " + text + details;
    if (s.file) s.file->write(timestamp() + " " + body + eol);
    if (s.console) {
      std::string line = body + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    for (auto* sink : s.extra_sinks) sink->add({level, std::string(logger), text, details});
  } catch (...) {
    // A record that cannot be written never reaches the code that logged it.
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

void Logger::info(std::string_view message) const { emit(Level::info, name_, message, nullptr); }
void Logger::warning(std::string_view message) const {
  emit(Level::warning, name_, message, nullptr);
}
void Logger::warning(std::string_view message, std::exception_ptr failure) const {
  emit(Level::warning, name_, message, failure);
}
void Logger::error(std::string_view message, std::exception_ptr failure) const {
  emit(Level::error, name_, message, failure);
}

std::string failure_details(std::exception_ptr failure) {
  std::string out;
  describe(failure, out, 0, "\n");
  return out.empty() ? out : out.substr(1);
}

std::string failure_message(std::exception_ptr failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "bilinmeyen hata";
  }
}

void setup_logging_in(const std::filesystem::path& directory, bool console) {
  setup_logging_in(directory, console, platform::line_end());
}

void setup_logging_in(const std::filesystem::path& directory, bool console,
                      const char* line_end) {
  auto& s = sinks();
  {
    std::lock_guard lock(s.mutex);
    s.line_end = line_end;
    s.console = console;
    s.file = std::make_unique<RotatingFileWriter>(directory / LOG_FILE_NAME);
  }
}

void setup_logging() {
  bool console = isatty(STDOUT_FILENO) == 1;
  try {
    setup_logging_in(config::log_dir(), console);
  } catch (const std::exception& e) {
    auto& s = sinks();
    {
      std::lock_guard lock(s.mutex);
      s.console = console;
      s.file.reset();
    }
    Logger("trelvo_desktop").warning(
        std::string("Günlük dosyası açılamadı, yalnızca konsola yazılacak: ") + e.what());
  }
}

void reset_logging() {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  s.file.reset();
  s.console = false;
  s.line_end = platform::line_end();
}

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Append mode makes every write land at the end, also beside a second process.
File open_log(const std::filesystem::path& path) {
  File file(platform::backend::open_append(path));
  if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::filesystem::path path, std::uintmax_t max_bytes,
                                       int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  if (!open_log(path_))
    throw std::filesystem::filesystem_error("Günlük dosyası açılamadı", path_,
                                            std::make_error_code(std::errc::io_error));
}

void RotatingFileWriter::rotate() {
  std::error_code ignored;
  auto numbered = [&](int n) {
    auto p = path_;
    p += "." + std::to_string(n);
    return p;
  };
  std::filesystem::remove(numbered(backup_count_), ignored);
  for (int n = backup_count_ - 1; n >= 1; --n)
    if (std::filesystem::exists(numbered(n), ignored))
      std::filesystem::rename(numbered(n), numbered(n + 1), ignored);
  std::filesystem::rename(path_, numbered(1), ignored);
}

void RotatingFileWriter::write(std::string_view record) {
  try {
    std::error_code error;
    auto size = std::filesystem::file_size(path_, error);
    if (error) size = 0;
    // An empty file is never rotated, or one oversized record would rotate without end.
    if (size > 0 && size + record.size() >= max_bytes_) rotate();
    if (auto file = open_log(path_)) std::fwrite(record.data(), 1, record.size(), file.get());
  } catch (...) {
  }
}

void attach_sink(RecordSink& sink) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  s.extra_sinks.push_back(&sink);
}

void detach_sink(RecordSink& sink) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  std::erase(s.extra_sinks, &sink);
}

}  // namespace trelvo::log
