#pragma once
// The rule for pages that reach the window from outside the program.

#include <string>

namespace trelvo::session {

// Whether a URL from outside the program (a show request, the activation target) may be
// loaded: an absolute http(s) URL on the scheme, host and port of the service origin.
bool is_allowed_target(const std::string& url, const std::string& base_url);

}  // namespace trelvo::session
