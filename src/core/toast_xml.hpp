#pragma once
// The XML of a Windows toast. Portable, so that its escaping is tested on every platform.

#include <string>

#include "core/notifier.hpp"

namespace trelvo::notifier {

// A ToastGeneric toast: the title and the message as its two texts, the duration, and the
// launch value as a protocol activation, so that a click runs the scheme's open command. The
// application id is not part of the XML: the toast notifier is made for it. A character that
// XML 1.0 cannot carry (a control character other than tab, line feed and carriage return, or
// a byte that is not valid UTF-8) becomes U+FFFD.
std::string toast_xml(const WindowsToast& toast);

}  // namespace trelvo::notifier
