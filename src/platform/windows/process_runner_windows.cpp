// Windows shows toasts in-process and starts no helper programs; the runner exists so that the
// platform-neutral notifier links, and refuses every command.

#include "core/process_runner.hpp"

namespace trelvo::process {
namespace {

class UnsupportedRunner : public ProcessRunner {
 public:
  int run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    throw ProcessError("Alt süreçler bu sistemde desteklenmiyor: " +
                       (argv.empty() ? std::string() : argv[0]));
  }
};

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view) { return std::nullopt; }

std::unique_ptr<ProcessRunner> make_process_runner(ChildWait) {
  return std::make_unique<UnsupportedRunner>();
}

}  // namespace trelvo::process
