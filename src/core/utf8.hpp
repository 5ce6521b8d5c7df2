#pragma once
// Walking UTF-8 text one sequence at a time without trusting it to be valid.

#include <cstddef>
#include <string>
#include <string_view>

namespace trelvo::utf8 {

struct Sequence {
  // Bytes taken: a whole valid sequence, or the maximal subpart of an invalid one (at least 1).
  std::size_t length;
  bool valid;
};

// The sequence that starts at `offset` (< text.size()). Overlong forms, surrogates and values
// above U+10FFFF are invalid, as in RFC 3629.
Sequence sequence_at(std::string_view text, std::size_t offset);

bool is_valid(std::string_view text);

// Each invalid sequence (maximal subpart) becomes U+FFFD, as Python's decode(..., "replace").
std::string replace_invalid(std::string_view bytes);

// The code points of the text, each invalid sequence (maximal subpart) as U+FFFD.
std::u32string decode(std::string_view bytes);
void append(std::string& out, char32_t code_point);
std::string encode(std::u32string_view text);

}  // namespace trelvo::utf8
