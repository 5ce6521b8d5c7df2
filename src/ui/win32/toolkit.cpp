// The Win32 start-up of the GUI: the main thread's apartment, the common controls, and a wait
// that keeps the thread's windows answering.

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/gui.hpp"
#include "core/log.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::gui {
namespace {

constexpr log::Logger _log{"trelvo_desktop.toolkit"};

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
  // WebView2 and the shell's dialogs want the thread that owns their windows in an STA; it stays
  // initialised for the life of the process.
  HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(result) && result != RPC_E_CHANGED_MODE)
    _log.warning("COM başlatılamadı: " + windows::error_text(static_cast<DWORD>(result)));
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
