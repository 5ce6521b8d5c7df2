// The Win32 start-up of the GUI: the main thread as the one the windows' tasks go to, the common
// controls, and a wait that keeps the thread's windows answering.

#include <windows.h>

#include <commctrl.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/toolkit.hpp"
#include "ui/win32/ui_thread.hpp"

namespace trelvo::gui {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A service's or a locked-down session's window station shows nothing to the user.
bool interactive_window_station() {
  USEROBJECTFLAGS flags{};
  HWINSTA station = GetProcessWindowStation();
  if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr))
    return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

bool initialize() {
  if (!interactive_window_station()) return false;
  // Made here, on the main thread, before another thread can post to it first.
  ui::win32::UiThread::main();
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  return true;
}

bool wait_dispatching(const Event& event, std::chrono::milliseconds limit) {
  UniqueHandle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ended) return event.wait_for(limit);
  bool done = false;
  std::thread waiter([&] {
    done = event.wait_for(limit);
    SetEvent(ended.get());
  });
  // A kernel event rather than a posted message: a modal loop on this thread would swallow the
  // message, never the event.
  HANDLE handle = ended.get();
  std::optional<int> quit;
  while (!quit && MsgWaitForMultipleObjectsEx(1, &handle, INFINITE, QS_ALLINPUT,
                                              MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0 + 1) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit = static_cast<int>(message.wParam);
        break;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  waiter.join();
  // The quit belongs to the loop that runs after this wait.
  if (quit) PostQuitMessage(*quit);
  return done;
}

}  // namespace trelvo::gui
