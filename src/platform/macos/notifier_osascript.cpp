// osascript's "display notification": the notification centre of macOS.

#include <memory>
#include <utility>

#include "core/notifier.hpp"

namespace trelvo::notifier {
namespace {

class Osascript : public Backend {
 public:
  explicit Osascript(std::shared_ptr<process::ProcessRunner> runner) : runner_(std::move(runner)) {}

  void show(const Message& message) override {
    runner_->run({"osascript", "-e", applescript_script(message.label, message.body)},
                 TOOL_TIME_LIMIT);
  }

 private:
  std::shared_ptr<process::ProcessRunner> runner_;
};

}  // namespace

std::unique_ptr<Backend> make_osascript_notifier(std::shared_ptr<process::ProcessRunner> runner) {
  return std::make_unique<Osascript>(std::move(runner));
}

}  // namespace trelvo::notifier
