#pragma once
// The rule for pages that reach the window from outside the program.

#include <optional>
#include <string>

namespace trelvo::session {

// Whether a URL from outside the program (a show request, the activation target) may be
// loaded: an absolute http(s) URL on the scheme, host and port of the service origin.
bool is_allowed_target(const std::string& url, const std::string& base_url);

// The service origin of an address as one text: scheme and host in lower case, the port only
// when it is not the scheme's default ("https://trelvo.example:8443"). An address that is no
// absolute http(s) URL is its own origin.
std::string origin_text(const std::string& base_url);
// The host of that origin (without brackets for IPv6), absent for such an address.
std::optional<std::string> origin_host(const std::string& base_url);
// A reference without a scheme ("/tasks/7", "//host/x", "?tab=2") resolved against the service
// origin, as a browser would; an absolute URL or an empty text is returned as it is.
std::string resolve_target(const std::string& url, const std::string& base_url);

}  // namespace trelvo::session
