#pragma once
// The registry shell with a chosen toast component; Windows builds only.

#include <memory>
#include <string>

#include "core/notifier.hpp"
#include "core/shell_integration.hpp"

namespace trelvo::notifier {

// Asks `toasts` whether clicks can be had (make_toast_component() for make_registry_shell()).
std::unique_ptr<ShellBackend> make_registry_shell(std::string classes_root,
                                                  std::unique_ptr<ToastComponent> toasts);

}  // namespace trelvo::notifier
