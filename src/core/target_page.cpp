#include "core/target_page.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace trelvo::session {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Only absolute http(s) URLs; anything a browser might read differently from us (back-slashes,
// white space, control characters) is refused rather than guessed at.
std::optional<Origin> parse_origin(const std::string& url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  auto colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  Origin origin;
  origin.scheme = lower(url.substr(0, colon));
  int default_port = 0;
  if (origin.scheme == "https")
    default_port = 443;
  else if (origin.scheme == "http")
    default_port = 80;
  else
    return std::nullopt;
  auto rest = url.substr(colon + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    origin.host = lower(authority.substr(0, close + 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto port_colon = authority.find(':');
    origin.host = lower(authority.substr(0, port_colon));
    if (port_colon != std::string::npos) port_text = authority.substr(port_colon + 1);
  }
  if (origin.host.empty()) return std::nullopt;
  origin.port = default_port;
  if (!port_text.empty()) {
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    origin.port = std::stoi(port_text);
    if (origin.port > 65535) return std::nullopt;
  }
  return origin;
}

bool has_scheme(const std::string& url) {
  auto end = url.find_first_of(":/?#");
  if (end == std::string::npos || end == 0 || url[end] != ':') return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(end), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string resolve_target(const std::string& url, const std::string& base_url) {
  if (url.empty() || has_scheme(url)) return url;
  auto scheme_end = base_url.find("://");
  if (scheme_end == std::string::npos) return url;
  if (url.starts_with("//")) return base_url.substr(0, scheme_end + 1) + url;
  auto authority_end = base_url.find_first_of("/?#", scheme_end + 3);
  std::string origin = base_url.substr(0, authority_end);
  if (url.front() == '/') return origin + url;
  // Beside the last segment of the service's own path, as a relative link on its pages is.
  std::string base = base_url.substr(0, base_url.find_first_of("?#", scheme_end + 3));
  if (url.front() == '?' || url.front() == '#') return base + url;
  std::string path = authority_end == std::string::npos ? "/" : base.substr(origin.size());
  return origin + path.substr(0, path.rfind('/') + 1) + url;
}

bool is_allowed_target(const std::string& url, const std::string& base_url) {
  auto target = parse_origin(url);
  auto service = parse_origin(base_url);
  return target && service && *target == *service;
}

std::string origin_text(const std::string& base_url) {
  auto origin = parse_origin(base_url);
  if (!origin) return base_url;
  bool default_port = origin->port == (origin->scheme == "https" ? 443 : 80);
  return origin->scheme + "://" + origin->host +
         (default_port ? "" : ":" + std::to_string(origin->port));
}

std::optional<std::string> origin_host(const std::string& base_url) {
  auto origin = parse_origin(base_url);
  if (!origin) return std::nullopt;
  std::string host = origin->host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace trelvo::session
