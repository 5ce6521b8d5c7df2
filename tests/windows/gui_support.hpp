#pragma once
// Helpers of the Windows GUI tests under Wine with an X display (scripts/wine-gui-run.sh).

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/windows/windows_text.hpp"

namespace trelvo::wintest {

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
