// The bytes that a later start (or anyone on the machine) sends to the instance port: decoded,
// trimmed, interpreted, and quoted for the log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "core/single_instance.hpp"
#include "core/utf8.hpp"

namespace {

using namespace trelvo::fuzz;
namespace si = trelvo::single_instance;

// Reads back a Python-style quoted literal: the quote, escapes \\ \' \" \t \n \r \xHH \uHHHH
// \UHHHHHHHH, the quote. Nothing when the text is not such a literal.
std::optional<std::u32string> read_quoted(std::string_view literal) {
  auto text = code_points(literal);
  if (!text || text->size() < 2) return std::nullopt;
  char32_t quote = text->front();
  if ((quote != U'\'' && quote != U'"') || text->back() != quote) return std::nullopt;
  std::u32string out;
  for (std::size_t i = 1; i + 1 < text->size(); ++i) {
    char32_t c = (*text)[i];
    if (c == quote) return std::nullopt;
    if (c != U'\\') {
      out += c;
      continue;
    }
    if (i + 2 >= text->size()) return std::nullopt;
    char32_t e = (*text)[++i];
    std::size_t digits = e == U'x' ? 2 : e == U'u' ? 4 : e == U'U' ? 8 : 0;
    if (digits) {
      if (i + digits + 1 >= text->size()) return std::nullopt;
      std::string hex;
      for (std::size_t k = 1; k <= digits; ++k) {
        char32_t d = (*text)[i + k];
        if (d > 0x7F) return std::nullopt;
        hex += static_cast<char>(d);
      }
      auto value = hex_value(hex);
      if (!value) return std::nullopt;
      out += static_cast<char32_t>(*value);
      i += digits;
    } else if (e == U'\\' || e == U'\'' || e == U'"') {
      out += e;
    } else if (e == U't') {
      out += U'\t';
    } else if (e == U'n') {
      out += U'\n';
    } else if (e == U'r') {
      out += U'\r';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// What must never reach a log line raw: controls of C0 and C1, line and paragraph separators,
// and the marks and overrides that reorder what a reader sees.
bool unsafe_in_log(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void check_quoted(std::string_view input, const std::string& expected_text) {
  std::string quoted = si::quoted_for_log(input);
  auto shown = code_points(quoted);
  require(shown.has_value(), "quoted_for_log gives valid UTF-8");
  for (char32_t c : *shown) require(!unsafe_in_log(c), "quoted_for_log escapes every control");
  auto back = read_quoted(quoted);
  require(back.has_value(), "quoted_for_log writes a well-formed literal");
  require(back == code_points(expected_text), "the literal reads back as the decoded text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The listener hands on at most this many bytes.
  if (size > si::RECEIVE_LIMIT) return -1;
  std::string_view bytes = as_text(data, size);

  std::string decoded = si::decode_utf8_lossy(bytes);
  require(is_utf8(decoded), "decode_utf8_lossy gives valid UTF-8");
  if (is_utf8(bytes)) require(decoded == bytes, "valid UTF-8 passes unchanged");
  require(decoded == trelvo::utf8::replace_invalid(bytes),
          "both lossy decoders replace the same maximal subparts");

  si::Message message = si::interpret_message(bytes);
  require(is_utf8(message.text), "the message text is valid UTF-8");
  require(decoded.find(message.text) != std::string::npos, "trimming only removes");
  si::Message again = si::interpret_message(message.text);
  require(again.text == message.text && again.kind == message.kind && again.url == message.url,
          "interpreting the trimmed text changes nothing");
  const std::string& text = message.text;
  bool show = text == "SHOW" || text.starts_with("SHOW:");
  require((message.kind == si::Message::Kind::empty) == text.empty(), "empty iff nothing left");
  require((message.kind == si::Message::Kind::show) == show, "show iff SHOW or SHOW:");
  if (show && text.size() > 5) {
    require(message.url == text.substr(5), "the URL is everything after SHOW:");
  } else {
    require(!message.url, "no URL without text after SHOW:");
  }

  check_quoted(message.text, message.text);
  check_quoted(bytes, decoded);
  return 0;
}
