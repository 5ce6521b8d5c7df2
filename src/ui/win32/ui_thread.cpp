#include "ui/win32/ui_thread.hpp"

#include <stdexcept>
#include <utility>

#include "core/log.hpp"

namespace trelvo::ui::win32 {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.webview"};
constexpr wchar_t CLASS_NAME[] = L"TrelvoUiThread";
constexpr UINT WM_RUN_TASKS = WM_APP + 1;

}  // namespace

UiThread& UiThread::main() {
  // Never destroyed: a task may be posted while the process ends.
  static UiThread* thread = new UiThread;
  return *thread;
}

UiThread::UiThread() : thread_id_(GetCurrentThreadId()) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = CLASS_NAME;
  RegisterClassExW(&window_class);
  window_ = CreateWindowExW(0, CLASS_NAME, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (!window_) throw std::runtime_error("Pencere iş parçacığının ileti penceresi oluşturulamadı.");
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

bool UiThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // A full queue still runs the task with the next message that gets through.
  return PostMessageW(window_, WM_RUN_TASKS, 0, 0) != FALSE;
}

void UiThread::run_queued() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      _log.error("Pencere işlemi yapılamadı.", std::current_exception());
    }
  }
}

LRESULT CALLBACK UiThread::window_proc(HWND window, UINT message, WPARAM wparam,
                                       LPARAM lparam) noexcept {
  if (message == WM_RUN_TASKS) {
    auto* self = reinterpret_cast<UiThread*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) self->run_queued();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace trelvo::ui::win32
