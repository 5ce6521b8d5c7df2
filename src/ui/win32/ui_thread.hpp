#pragma once
// Tasks posted to one thread's message loop from any thread: a message-only window of that
// thread takes a message for each and runs the queue. Windows builds only.

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace trelvo::ui::win32 {

class UiThread {
 public:
  // The process's GUI thread: made on the first call, which must be on that thread; kept for
  // the life of the process, as a task may be posted at any time.
  static UiThread& main();

  bool is_current() const { return GetCurrentThreadId() == thread_id_; }
  // Any thread; always queued, never run within the call. Runs when that thread's message
  // loop (any loop, a modal one too) dispatches; false when it could not be queued.
  bool post(std::function<void()> task);

 private:
  UiThread();
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam,
                                      LPARAM lparam) noexcept;
  void run_queued();

  DWORD thread_id_;
  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace trelvo::ui::win32
