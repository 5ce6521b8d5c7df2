#include "core/webview.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "core/utf8.hpp"

namespace trelvo::webview {
namespace {

// Long enough for any real attachment name, short enough for every file system's 255 bytes
// once " (99).ext" is added.
constexpr std::size_t MAX_NAME_BYTES = 200;

constexpr std::array<double, 13> ZOOM_LEVELS = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                                1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

std::string lower_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(u));
  }
  return scheme;
}

bool is_control(std::string_view sequence) {
  if (sequence.size() == 1) {
    auto c = static_cast<unsigned char>(sequence[0]);
    return c < 0x20 || c == 0x7f;
  }
  // C1 controls U+0080 to U+009F.
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
         static_cast<unsigned char>(sequence[1]) < 0xa0;
}

}  // namespace

ExternalTarget classify_external_uri(std::string_view uri) {
  auto scheme = lower_scheme(uri);
  if (scheme == "http" || scheme == "https") return ExternalTarget::browser;
  if (scheme == "mailto") return ExternalTarget::mail;
  return ExternalTarget::refused;
}

std::string safe_download_name(std::string_view suggested) {
  auto text = utf8::replace_invalid(suggested);
  // Both separators: a name made on Windows may carry backslashes.
  auto slash = text.find_last_of("/\\");
  if (slash != std::string::npos) text.erase(0, slash + 1);

  std::string name;
  for (std::size_t i = 0; i < text.size();) {
    auto length = utf8::sequence_at(text, i).length;
    std::string_view sequence(text.data() + i, length);
    if (!is_control(sequence)) name += sequence;
    i += length;
  }
  auto first = name.find_first_not_of(". ");
  name.erase(0, first == std::string::npos ? name.size() : first);
  while (!name.empty() && name.back() == ' ') name.pop_back();

  if (name.size() > MAX_NAME_BYTES) {
    auto dot = name.rfind('.');
    std::string extension;
    if (dot != std::string::npos && name.size() - dot <= 16) extension = name.substr(dot);
    std::string stem;
    for (std::size_t i = 0; i < name.size();) {
      auto length = utf8::sequence_at(name, i).length;
      if (stem.size() + length + extension.size() > MAX_NAME_BYTES) break;
      stem.append(name, i, length);
      i += length;
    }
    name = stem + extension;
  }
  return name.empty() ? std::string(DEFAULT_DOWNLOAD_NAME) : name;
}

std::filesystem::path unique_download_path(
    const std::filesystem::path& directory, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& taken) {
  auto in_use = [&](const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored)) ||
           (taken && taken(path));
  };
  auto candidate = directory / name;
  if (!in_use(candidate)) return candidate;

  auto dot = name.rfind('.');
  if (dot == 0) dot = std::string::npos;
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (int i = 1;; ++i) {
    candidate = directory / (stem + " (" + std::to_string(i) + ")" + extension);
    if (!in_use(candidate)) return candidate;
  }
}

double next_zoom_level(double current, int direction) {
  constexpr double EPSILON = 0.001;
  if (direction > 0) {
    for (double level : ZOOM_LEVELS)
      if (level > current + EPSILON) return level;
    return ZOOM_LEVELS.back();
  }
  for (auto it = ZOOM_LEVELS.rbegin(); it != ZOOM_LEVELS.rend(); ++it)
    if (*it < current - EPSILON) return *it;
  return ZOOM_LEVELS.front();
}

Size fitted_size(Size wished, Size work_area, Size decorations, Size minimum) {
  auto fit = [](int want, int room, int least) { return std::max(least, std::min(want, room)); };
  return {fit(wished.width, work_area.width - decorations.width, minimum.width),
          fit(wished.height, work_area.height - decorations.height, minimum.height)};
}

}  // namespace trelvo::webview
