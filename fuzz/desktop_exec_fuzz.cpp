// The Exec line of the autostart entry: read back by freedesktop's desktop-entry rules
// (string escapes, then quoting, then %%), it must give the very arguments.
//
// Input: the arguments of one command, separated by NUL bytes (which no argument may hold).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "core/autostart.hpp"

namespace {

using namespace trelvo::fuzz;
namespace autostart = trelvo::autostart;

constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view QUOTED_ESCAPES = "\"`$\\";

// A value of type string: \s \n \t \r \\ are its escapes; no other backslash, no raw line end.
std::optional<std::string> unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// "%%" is a literal percent; any other field code would be expanded by the launcher.
std::optional<std::string> literal_percents(std::string_view argument) {
  std::string out;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] == '%') {
      if (i + 1 == argument.size() || argument[i + 1] != '%') return std::nullopt;
      ++i;
    }
    out += argument[i];
  }
  return out;
}

// Arguments separated by spaces; a quoted one in double quotes with \" \` \$ \\ as its only
// escapes; an unquoted one without reserved characters.
std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string argument;
    if (exec[i] == '"') {
      ++i;
      while (true) {
        if (i == exec.size()) return std::nullopt;
        char c = exec[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i == exec.size() || QUOTED_ESCAPES.find(exec[i]) == std::string_view::npos)
            return std::nullopt;
          c = exec[i++];
        }
        argument += c;
      }
      if (i < exec.size() && exec[i] != ' ') return std::nullopt;
    } else {
      while (i < exec.size() && exec[i] != ' ') {
        if (RESERVED.find(exec[i]) != std::string_view::npos) return std::nullopt;
        argument += exec[i++];
      }
    }
    auto literal = literal_percents(argument);
    if (!literal) return std::nullopt;
    arguments.push_back(*literal);
  }
  return arguments;
}

bool entry_can_hold(std::string_view argument) {
  if (!is_utf8(argument)) return false;
  for (char c : argument) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t' && c != '\n' && c != '\r') || b == 0x7F) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> read_exec_key(const std::string& entry) {
  std::optional<std::string> exec;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < entry.size();) {
    auto end = entry.find('\n', at);
    require(end != std::string::npos, "every line of the entry ends in a line feed");
    std::string_view line(entry.data() + at, end - at);
    ++lines;
    if (line.starts_with("Exec=")) {
      require(!exec, "one Exec key");
      exec = unescape_value(line.substr(5));
      if (!exec) return std::nullopt;
    }
    at = end + 1;
  }
  require(lines == 8, "the arguments add no line to the entry");
  require(exec.has_value(), "the entry has an Exec key");
  return split_exec(*exec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = as_text(data, size);
  std::vector<std::string> command;
  for (std::size_t at = 0;;) {
    auto end = input.find('\0', at);
    command.emplace_back(input.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }

  bool holdable = true;
  for (const auto& argument : command) {
    bool can_hold = entry_can_hold(argument);
    holdable = holdable && can_hold;
    try {
      std::string exec = autostart::desktop_exec_argument(argument);
      require(can_hold, "desktop_exec_argument refuses what an entry cannot hold");
      auto value = unescape_value(exec);
      require(value.has_value(), "the Exec text is a valid string value");
      auto read = split_exec(*value);
      require(read && read->size() == 1 && read->front() == argument,
              "one argument reads back as itself");
    } catch (const std::invalid_argument&) {
      require(!can_hold, "desktop_exec_argument takes what an entry can hold");
    }
  }

  try {
    std::string entry = autostart::linux_desktop_entry(command);
    require(holdable, "the entry is refused when an argument cannot be held");
    require(read_exec_key(entry) == command, "the Exec key reads back as the command");
  } catch (const std::invalid_argument&) {
    require(!holdable, "the entry is written when every argument can be held");
  }
  return 0;
}
