// The display of the Windows GUI tests (scripts/wine-gui-run.sh): a top-level window shows,
// and the system tray takes an icon, which under Wine it does only with an X display.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) noexcept {
  return DefWindowProcW(window, message, w, l);
}

class Window {
 public:
  Window() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TrelvoGuiDisplayTest";
    RegisterClassW(&window_class);
    handle = CreateWindowExW(0, window_class.lpszClassName, L"Trelvo", WS_OVERLAPPEDWINDOW,
                             CW_USEDEFAULT, CW_USEDEFAULT, 400, 300, nullptr, nullptr,
                             window_class.hInstance, nullptr);
  }
  ~Window() {
    if (handle) DestroyWindow(handle);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  HWND handle = nullptr;
};

TEST(GuiDisplay, AWindowShowsAndTheTrayTakesAnIcon) {
  Window window;
  ASSERT_NE(window.handle, nullptr) << GetLastError();
  ShowWindow(window.handle, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(window.handle));

  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window.handle;
  icon.uID = 1;
  icon.uFlags = NIF_ICON | NIF_TIP;
  icon.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wcscpy_s(icon.szTip, L"Trelvo");
  EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &icon));
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &icon));
}

}  // namespace
