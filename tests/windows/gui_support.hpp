#pragma once
// Helpers of the Windows GUI tests under Wine with an X display (scripts/wine-gui-run.sh).

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/windows_text.hpp"

namespace trelvo::wintest {

// Wine's tray (no tray manager on the display): each icon is a child window of its own window.
inline std::vector<HWND> tray_icons() {
  std::vector<HWND> icons;
  HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
  for (HWND icon = FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr); tray && icon;
       icon = FindWindowExW(tray, icon, L"__winex11_tray_icon", nullptr))
    if (IsWindowVisible(icon)) icons.push_back(icon);
  return icons;
}

inline POINT centre(const RECT& rect) {
  return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

// A click of the mouse at a point of the screen, as the user's own.
inline void click(POINT at, bool right = false) {
  INPUT input[3]{};
  for (INPUT& one : input) one.type = INPUT_MOUSE;
  input[0].mi.dx = MulDiv(at.x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
  input[0].mi.dy = MulDiv(at.y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
  input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  input[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  input[2].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  ASSERT_EQ(SendInput(3, input, sizeof(INPUT)), 3U);
}

// Keys as the keyboard gives them, to the window with the focus: each key of a chord goes down
// in turn and up in reverse order ({VK_MENU, 'E'} is Alt+E).
inline void press(const std::vector<WORD>& chord) {
  std::vector<INPUT> input;
  auto add = [&input](WORD key, DWORD flags) {
    INPUT one{};
    one.type = INPUT_KEYBOARD;
    one.ki.wVk = key;
    one.ki.dwFlags = flags;
    input.push_back(one);
  };
  for (WORD key : chord) add(key, 0);
  for (auto key = chord.rbegin(); key != chord.rend(); ++key) add(*key, KEYEVENTF_KEYUP);
  ASSERT_EQ(SendInput(static_cast<UINT>(input.size()), input.data(), sizeof(INPUT)), input.size());
}

// Clicks a tray icon once the point under its centre is the icon: Wine's tray lays out a new
// icon after showing it, and a click before that lands beside it.
inline void click_tray_icon(HWND icon, bool right = false);

// A visible top-level window of the class. Wine keeps hidden windows of a class beside the
// shown one (menus of earlier attempts, tooltips), and FindWindow may name a hidden one first.
inline HWND visible_window_of_class(const wchar_t* kind) {
  struct Search {
    const wchar_t* kind;
    HWND found = nullptr;
  } search{kind};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) != search->kind || !IsWindowVisible(window)) return TRUE;
        search->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The popup menu on screen, if one is open.
inline HWND open_popup() { return visible_window_of_class(L"#32768"); }

inline bool is_popup_menu(HWND window) {
  wchar_t name[16] = {};
  return window && GetClassNameW(window, name, 16) && std::wstring(name) == L"#32768";
}

// Another component's windows can only be watched: this looks again until it holds.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline void click_tray_icon(HWND icon, bool right) {
  POINT at{};
  EXPECT_TRUE(wait_until([&] {
    RECT rect{};
    if (!IsWindow(icon) || !GetWindowRect(icon, &rect)) return false;
    at = centre(rect);
    HWND over = WindowFromPoint(at);
    // A menu of an earlier attempt that stayed on screen, open to no one, covers the icon.
    if (over != icon && is_popup_menu(over)) PostMessageW(over, WM_KEYDOWN, VK_ESCAPE, 0);
    return over == icon;
  }, std::chrono::seconds(30))) << [&] {
    // What stands over the icon instead, by its class and title.
    wchar_t kind[128] = {}, title[128] = {};
    HWND over = WindowFromPoint(at);
    GetClassNameW(over, kind, 128);
    GetWindowTextW(over, title, 128);
    return "(" + std::to_string(at.x) + ", " + std::to_string(at.y) + ") üzerinde: " +
           windows::narrow(kind) + " \"" + windows::narrow(title) + "\"";
  }();
  click(at, right);
}

// With TRELVO_SCREENSHOT_DIR (a Linux path), ImageMagick saves the X screen there as `name`.
// Wine starts the Linux program without a process to wait for, so the file is waited for.
inline void screenshot(const std::string& name) {
  const char* dir = std::getenv("TRELVO_SCREENSHOT_DIR");
  if (!dir) return;
  std::string target = std::string(dir) + "/" + name;
  std::filesystem::path seen = L"Z:" + windows::widen(target);
  std::error_code ignored;
  std::filesystem::remove(seen, ignored);
  // Wine splits the command line as Windows does: the script is one double-quoted argument.
  std::wstring command = windows::widen("/bin/sh -c \"import -window root '" + target +
                                        ".tmp.png' && mv '" + target + ".tmp.png' '" + target +
                                        "'\"");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"/bin/sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  wait_until([&] { return std::filesystem::exists(seen, ignored); }, std::chrono::seconds(20));
}

}  // namespace trelvo::wintest
