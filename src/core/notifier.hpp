#pragma once
// A notification record as a native desktop notification, shown by one of the back-ends:
// notify-send, osascript or the Windows toast.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/activation_uri.hpp"
#include "core/api_client.hpp"
#include "core/process_runner.hpp"
#include "core/shell_integration.hpp"

namespace trelvo::notifier {

inline constexpr std::string_view DEFAULT_LABEL = "🔔 Trelvo Bildirimi";
inline constexpr std::size_t BODY_LIMIT = 200;
// notify-send and osascript are killed when they run longer.
inline constexpr std::chrono::seconds TOOL_TIME_LIMIT{10};
// How log lines name the Windows toast component.
inline constexpr std::string_view TOAST_COMPONENT = "Windows bildirim bileşeni";

// What a back-end shows: the label, the record's title (the label when it has none), the
// shortened body and the record's URL.
struct Message {
  std::string label;
  std::string title;
  std::string body;
  std::optional<std::string> url;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // May throw; called on the poll thread.
  virtual void show(const Message& message) = 0;
};

// A record as a Message for one back-end; never throws, each failure is logged.
class Notifier {
 public:
  explicit Notifier(std::unique_ptr<Backend> backend);
  void notify(const api::Notification& notification);

 private:
  std::unique_ptr<Backend> backend_;
};

// Shows one notification with the running platform's back-end; never throws. Called on the
// poll thread.
void notify(const api::Notification& notification);

std::string label_for(const api::Notification& notification);
// At most `limit` code points; a longer text ends in "…". A byte that is not part of valid
// UTF-8 counts as one code point and is kept as it is; a cut never splits a valid sequence.
std::string truncate(std::string_view text, std::size_t limit = BODY_LIMIT);

// A body for notify-send that arrives as the text itself: backslashes doubled, and for a server
// that reads the body as markup, "&", "<" and ">" as entity references.
std::string notify_send_text(std::string_view text, bool markup);
// The same for a body handed to the notification server itself, which reads no C escapes.
std::string server_body_text(std::string_view text, bool markup);


// The osascript line that shows a label and a body as the AppleScript of macOS reads it.
std::string applescript_script(std::string_view label, std::string_view body);

// What the Windows back-end hands to the toast component.
struct WindowsToast {
  std::string app_id;
  std::string title;
  std::string message;
  std::string duration;
  std::string launch;

  bool operator==(const WindowsToast&) const = default;
};
WindowsToast compose_windows_toast(std::string_view label, std::string_view title,
                                   std::string_view body, const std::optional<std::string>& url);

// Where a click on a notification leads: the session's rule for target pages and its show
// handler, the path of a click on a Windows toast.
struct ClickTarget {
  std::function<bool(const std::string& url)> accepts;
  std::function<void(const std::string& url, const std::optional<std::string>& activation_token)>
      open;
  // Where a toast goes when the toast component is missing: the tray icon's balloon, with the
  // toast's title and text and a click as the toast's. False when there is no tray to take it.
  std::function<bool(const WindowsToast& toast, const std::optional<std::string>& url)> balloon;
};
// Any thread; each session sets its own.
void set_click_target(ClickTarget target);
// Whether a notification with this URL is offered as a click; false while no session is there.
bool click_accepted(const std::string& url);
// Brings the window forward on the page; never throws.
void open_clicked(const std::string& url, const std::optional<std::string>& activation_token);
// The balloon of the session's tray in place of a toast; false when there is none.
bool show_balloon(const WindowsToast& toast, const std::optional<std::string>& url);

// The Windows toast component. Every call may throw.
class ToastComponent {
 public:
  virtual ~ToastComponent() = default;
  // Asked for each notification, as the system may gain or lose the component while we run.
  virtual bool available() = 0;
  virtual void show(const WindowsToast& toast) = 0;
};

// notify-send with the desktop notification server's markup answer
// (platform/linux/notifier_notify_send.cpp).
std::unique_ptr<Backend> make_notify_send_notifier(std::shared_ptr<process::ProcessRunner> runner);
// The desktop's notification server over the session bus, with a click on a notification that
// has a page; `fallback` serves while no server answers (platform/linux/notifier_bus.cpp).
std::unique_ptr<Backend> make_bus_notifier(std::unique_ptr<Backend> fallback);
// osascript's "display notification" (platform/macos/notifier_osascript.cpp).
std::unique_ptr<Backend> make_osascript_notifier(std::shared_ptr<process::ProcessRunner> runner);
// Toasts over the component (core/notifier_toast.cpp); a missing component is warned of.
std::unique_ptr<Backend> make_toast_notifier(std::unique_ptr<ToastComponent> component);
// The WinRT toast component of combase.dll (platform/windows/toast_component.cpp).
std::unique_ptr<ToastComponent> make_toast_component();
// The running platform's (platform/<os>/native.cpp).
std::unique_ptr<Backend> make_native_notifier();

}  // namespace trelvo::notifier
