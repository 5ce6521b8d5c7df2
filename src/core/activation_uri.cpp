#include "core/activation_uri.hpp"

#include <algorithm>

#include "core/platform.hpp"
#include "core/utf8.hpp"

namespace trelvo::notifier {
namespace {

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

}  // namespace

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

std::pair<bool, std::optional<std::string>> parse_activation_arguments(
    const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {false, std::nullopt};
  const std::string prefix = protocol_prefix();
  const std::string& first = arguments.front();
  // URI schemes are case-insensitive, and browsers and shells write them in lower case.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  if (first.size() < prefix.size() ||
      !std::equal(prefix.begin(), prefix.end(), first.begin(),
                  [&](char a, char b) { return lower(a) == lower(b); }))
    return {false, std::nullopt};
  std::string_view rest = std::string_view(first).substr(prefix.size());
  if (rest.empty()) return {true, std::nullopt};
  return {true, percent_decode(rest)};
}

std::pair<bool, std::optional<std::string>> relaunch_target_url(
    const std::vector<std::string>& arguments) {
  if (!platform::uri_activation()) return {false, std::nullopt};
  return parse_activation_arguments(arguments);
}

}  // namespace trelvo::notifier
