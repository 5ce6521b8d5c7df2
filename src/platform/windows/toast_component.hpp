#pragma once
// The toast component over a chosen WinRT runtime library; Windows builds only.

#include <memory>
#include <string>

#include "core/notifier.hpp"

namespace trelvo::notifier {

// The toast classes come from `runtime_library` (combase.dll for make_toast_component()).
std::unique_ptr<ToastComponent> make_toast_component(std::wstring runtime_library);

}  // namespace trelvo::notifier
