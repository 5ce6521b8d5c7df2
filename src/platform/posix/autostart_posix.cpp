// Outside Windows there is no run key: the Windows branch, chosen by platform name in tests,
// fails and is logged like any other registry failure.

#include <stdexcept>

#include "core/autostart_backend.hpp"

namespace trelvo::autostart::backend {
namespace {

[[noreturn]] void unavailable() {
  throw std::runtime_error("Windows kayıt defteri bu sistemde kullanılamıyor");
}

}  // namespace

bool run_value_exists() { unavailable(); }
void set_run_value(const std::string&) { unavailable(); }
void delete_run_value() { unavailable(); }

}  // namespace trelvo::autostart::backend
