// The launch agent's ProgramArguments: each argument as XML character data, read back as an
// XML 1.0 parser reads it (entity and character references, line ends normalised), must give
// the very argument, and the document around it must stay as it was.
//
// Input: the arguments of one command, separated by NUL bytes (which XML cannot hold).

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

// The Char production of XML 1.0.
bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool xml_can_hold(std::string_view text) {
  auto characters = code_points(text);
  if (!characters) return false;
  for (char32_t c : *characters)
    if (!is_xml_char(c)) return false;
  return true;
}

// Character data up to the next markup, as a parser reports it; nothing when it is not
// well-formed.
std::optional<std::string> read_character_data(std::string_view data) {
  if (!is_utf8(data) || data.find('<') != std::string_view::npos ||
      data.find("]]>") != std::string_view::npos)
    return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r') {
      // A parser turns CR LF and a lone CR into LF before anything else.
      out += '\n';
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
      continue;
    }
    if (c != '&') {
      out += c;
      continue;
    }
    auto end = data.find(';', i);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view name = data.substr(i + 1, end - i - 1);
    i = end;
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.starts_with("#")) {
      std::optional<unsigned> value;
      if (name.starts_with("#x")) {
        value = hex_value(name.substr(2));
      } else if (name.size() > 1 && name.size() <= 8 &&
                 name.find_first_not_of("0123456789", 1) == std::string_view::npos) {
        value = static_cast<unsigned>(std::stoul(std::string(name.substr(1))));
      }
      if (!value || !is_xml_char(*value)) return std::nullopt;
      append_utf8(out, *value);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The <string> elements of the ProgramArguments array.
std::optional<std::vector<std::string>> read_program_arguments(std::string_view plist) {
  constexpr std::string_view KEY = "<key>ProgramArguments</key>";
  auto at = plist.find(KEY);
  require(at != std::string_view::npos, "the plist names ProgramArguments");
  require(plist.find(KEY, at + 1) == std::string_view::npos, "ProgramArguments appears once");
  at += KEY.size();
  auto skip_space = [&] {
    while (at < plist.size() && std::string_view(" \t\r\n").find(plist[at]) != std::string_view::npos)
      ++at;
  };
  auto take = [&](std::string_view tag) {
    skip_space();
    if (plist.substr(at, tag.size()) != tag) return false;
    at += tag.size();
    return true;
  };
  if (!take("<array>")) return std::nullopt;
  std::vector<std::string> arguments;
  while (!take("</array>")) {
    if (!take("<string>")) return std::nullopt;
    auto end = plist.find('<', at);
    if (end == std::string_view::npos) return std::nullopt;
    auto text = read_character_data(plist.substr(at, end - at));
    if (!text) return std::nullopt;
    arguments.push_back(*text);
    at = end;
    if (!take("</string>")) return std::nullopt;
  }
  require(take("<key>RunAtLoad</key>"), "the keys after the array are intact");
  return arguments;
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
    bool can_hold = xml_can_hold(argument);
    holdable = holdable && can_hold;
    try {
      std::string escaped = autostart::xml_escape(argument);
      require(can_hold, "xml_escape refuses what XML 1.0 cannot hold");
      require(read_character_data(escaped) == argument, "the escaped text reads back as itself");
    } catch (const std::invalid_argument&) {
      require(!can_hold, "xml_escape takes what XML 1.0 can hold");
    }
  }

  try {
    std::string plist = autostart::macos_plist(command);
    require(holdable, "the plist is refused when an argument cannot be held");
    require(read_program_arguments(plist) == command, "ProgramArguments reads back as the command");
  } catch (const std::invalid_argument&) {
    require(!holdable, "the plist is written when every argument can be held");
  }
  return 0;
}
