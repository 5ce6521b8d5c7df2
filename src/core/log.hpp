#pragma once
// The program's log: one rotating UTF-8 file in the per-user log directory, and a copy on the
// console when standard output is a terminal. Every source file writes through its own Logger.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace trelvo::log {

enum class Level { info, warning, error };

inline constexpr std::string_view LOG_FILE_NAME = "trelvo-desktop.log";
inline constexpr std::uintmax_t MAX_LOG_BYTES = 2097152;
inline constexpr int LOG_BACKUP_COUNT = 3;

// Trivially destructible, so that a detached thread may still log while statics are destroyed.
class Logger {
 public:
  explicit constexpr Logger(std::string_view name) : name_(name) {}

  void info(std::string_view message) const;
  void warning(std::string_view message) const;
  // Written with the failure's details on the lines that follow the message.
  void warning(std::string_view message, std::exception_ptr failure) const;
  void error(std::string_view message, std::exception_ptr failure = std::current_exception()) const;

  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// The failure's kind (demangled type name), message and nested causes, one per line.
std::string failure_details(std::exception_ptr failure);
// The failure's own message (what()), for the "%s" of a message text.
std::string failure_message(std::exception_ptr failure);

// Opens the log file in config::log_dir() and, when stdout is a terminal, the console writer.
// A log that cannot be opened does not stop the program: the console writer says so.
void setup_logging();
// The same with a chosen directory and console choice, and the records' line end (a string
// literal; the platform's by default).
void setup_logging_in(const std::filesystem::path& directory, bool console);
void setup_logging_in(const std::filesystem::path& directory, bool console, const char* line_end);
// Detaches every writer; for tests.
void reset_logging();

// Rotates before a record that would bring the file to MAX_LOG_BYTES or more, keeping
// LOG_BACKUP_COUNT old files (.1 newest). Every record is one append-mode write.
// The file is opened anew for each record: a handle kept open would go on writing into .1
// after another process (a secondary instance) rotated, and the log would grow without bound.
class RotatingFileWriter {
 public:
  // Throws when the file cannot be opened for appending.
  RotatingFileWriter(std::filesystem::path path, std::uintmax_t max_bytes = MAX_LOG_BYTES,
                     int backup_count = LOG_BACKUP_COUNT);
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  void write(std::string_view record);  // never throws

 private:
  void rotate();

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backup_count_;
};

// One record as it was logged, for a sink beside the file and the console.
struct Record {
  Level level;
  std::string logger;
  std::string message;
  std::string details;
};

// Receives every record while it is attached. Called under the log's lock on the thread that
// logs, so it must be quick and must not log.
class RecordSink {
 public:
  virtual void add(Record record) = 0;

 protected:
  ~RecordSink() = default;
};

// Any thread. A sink is detached before it is destroyed.
void attach_sink(RecordSink& sink);
void detach_sink(RecordSink& sink);

std::string_view level_name(Level level);

}  // namespace trelvo::log
