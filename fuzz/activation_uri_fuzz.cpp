// The activation URI that a toast click hands back on the command line, and its encoder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "core/activation_uri.hpp"

namespace {

using namespace trelvo::fuzz;
namespace notifier = trelvo::notifier;

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The encoded part must be safe as one word of a command line: unreserved characters and %XX.
bool only_unreserved_and_escapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_unreserved(static_cast<unsigned char>(text[i]))) continue;
    if (text[i] != '%' || i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))
      return false;
    i += 2;
  }
  return true;
}

// URI schemes are case-insensitive, and shells and browsers pass them on lower-cased.
bool has_prefix_in_any_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(text[i])) != lower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(as_text(data, size));
  const std::string prefix = notifier::protocol_prefix();

  std::string decoded = notifier::percent_decode(input);
  require(is_utf8(decoded), "percent_decode gives valid UTF-8");
  if (input.find('%') == std::string::npos && is_utf8(input))
    require(decoded == input, "text without escapes decodes to itself");

  auto [is_activation, target] = notifier::parse_activation_arguments({input});
  require(is_activation == has_prefix_in_any_case(input, prefix),
          "an activation URI is told by its prefix, in any letter case");
  if (is_activation) {
    std::string rest = input.substr(prefix.size());
    require(target == (rest.empty() ? std::nullopt : std::optional(notifier::percent_decode(rest))),
            "the target is the decoded rest");
  } else {
    require(!target, "no target without the prefix");
  }
  require(!notifier::parse_activation_arguments({"--flag", input}).first, "only the first argument counts");

  if (is_utf8(input)) {
    std::string uri = notifier::encode_activation_uri(input);
    require(uri.starts_with(prefix), "the encoded URI starts with the prefix");
    require(only_unreserved_and_escapes(std::string_view(uri).substr(prefix.size())),
            "the encoded URL is unreserved characters and escapes only");
    auto round = notifier::parse_activation_arguments({uri});
    require(round.first, "an encoded URI is an activation URI");
    require(round.second == (input.empty() ? std::nullopt : std::optional(input)),
            "decode(encode(x)) == x");
  }
  return 0;
}
