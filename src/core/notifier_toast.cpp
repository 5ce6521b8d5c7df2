// The Windows toast back-end: the toast's texts and launch value, handed to the toast component.
// Portable, so that what it hands over is tested on every platform.

#include <memory>
#include <utility>

#include "core/log.hpp"
#include "core/notifier.hpp"

namespace trelvo::notifier {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.notifier"};

std::string text(std::string_view view) { return std::string(view); }

class ToastNotifier : public Backend {
 public:
  explicit ToastNotifier(std::unique_ptr<ToastComponent> component)
      : component_(std::move(component)) {}

  void show(const Message& message) override {
    auto toast = compose_windows_toast(message.label, message.title, message.body, message.url);
    if (!component_->available()) {
      // The user still sees it, in the tray icon's balloon.
      if (show_balloon(toast, message.url)) {
        if (!told_balloon_)
          _log.info(text(TOAST_COMPONENT) +
                    " kurulu değil, bildirimler tepsi ikonunun balonunda gösteriliyor.");
        told_balloon_ = true;
        return;
      }
      _log.warning(text(TOAST_COMPONENT) + " kurulu değil, Windows bildirimi gösterilemiyor.");
      return;
    }
    component_->show(toast);
  }

 private:
  std::unique_ptr<ToastComponent> component_;
  bool told_balloon_ = false;
};

}  // namespace

WindowsToast compose_windows_toast(std::string_view label, std::string_view title,
                                   std::string_view body, const std::optional<std::string>& url) {
  WindowsToast toast;
  toast.app_id = text(APP_DISPLAY_NAME);
  toast.title = text(label);
  toast.message = !title.empty() && title != label ? text(title) + "\n" + text(body) : text(body);
  toast.duration = "short";
  std::optional<std::string> target = url && !url->empty() ? url : std::nullopt;
  toast.launch = encode_activation_uri(target);
  return toast;
}

std::unique_ptr<Backend> make_toast_notifier(std::unique_ptr<ToastComponent> component) {
  return std::make_unique<ToastNotifier>(std::move(component));
}

}  // namespace trelvo::notifier
