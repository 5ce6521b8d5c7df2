// A poll soon after the network comes back (NotifyIpInterfaceChange, with a route to the outside
// as "connected") or the computer resumes (PowerRegisterSuspendResumeNotification, which needs
// no window, PBT_APMRESUMEAUTOMATIC).

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/poll_loop.hpp"

namespace trelvo::session {
namespace {

// powrprof.dll's, declared here as mingw's headers lack them (Windows 8 and later).
using ResumeCallback = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
struct SubscribeParameters {
  ResumeCallback callback;
  PVOID context;
};
using RegisterResume = DWORD(WINAPI*)(DWORD flags, HANDLE recipient, HPOWERNOTIFY* handle);
using UnregisterResume = DWORD(WINAPI*)(HPOWERNOTIFY handle);
constexpr DWORD NOTIFY_CALLBACK = 2;  // DEVICE_NOTIFY_CALLBACK

// A route to an outside address: what an interface change is judged by.
bool connected_now() {
  DWORD index = 0;
  return GetBestInterface(htonl(0x08080808), &index) == NO_ERROR;
}

class WindowsWakeWatch : public WakeWatch {
 public:
  explicit WindowsWakeWatch(std::function<void()> on_wake)
      : on_wake_(std::move(on_wake)), network_(connected_now()) {
    if (NotifyIpInterfaceChange(AF_UNSPEC, on_interface_change, this, FALSE, &interfaces_) != NO_ERROR)
      interfaces_ = nullptr;
    powrprof_ = LoadLibraryW(L"powrprof.dll");
    if (!powrprof_) return;
    auto subscribe = reinterpret_cast<RegisterResume>(
        reinterpret_cast<void*>(GetProcAddress(powrprof_, "PowerRegisterSuspendResumeNotification")));
    parameters_ = SubscribeParameters{on_power, this};
    if (!subscribe || subscribe(NOTIFY_CALLBACK, &parameters_, &power_) != ERROR_SUCCESS) power_ = nullptr;
  }

  ~WindowsWakeWatch() override {
    // Both cancellations wait for a callback that is running.
    if (interfaces_) CancelMibChangeNotify2(interfaces_);
    if (power_) {
      auto unsubscribe = reinterpret_cast<UnregisterResume>(reinterpret_cast<void*>(
          GetProcAddress(powrprof_, "PowerUnregisterSuspendResumeNotification")));
      if (unsubscribe) unsubscribe(power_);
    }
    if (powrprof_) FreeLibrary(powrprof_);
  }

  WindowsWakeWatch(const WindowsWakeWatch&) = delete;
  WindowsWakeWatch& operator=(const WindowsWakeWatch&) = delete;

 private:
  static void WINAPI on_interface_change(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<WindowsWakeWatch*>(context);
    bool back = false;
    {
      std::lock_guard lock(self->mutex_);
      back = self->network_.returned(connected_now());
    }
    if (back) self->wake();
  }

  static ULONG CALLBACK on_power(PVOID context, ULONG type, PVOID) {
    if (type == PBT_APMRESUMEAUTOMATIC) static_cast<WindowsWakeWatch*>(context)->wake();
    return ERROR_SUCCESS;
  }

  void wake() noexcept {
    try {
      on_wake_();
    } catch (...) {
      // Only an event flag is set; the next regular poll comes anyway.
    }
  }

  std::function<void()> on_wake_;
  std::mutex mutex_;  // interface changes come on the system's threads
  NetworkReturn network_;
  HANDLE interfaces_ = nullptr;
  HMODULE powrprof_ = nullptr;
  SubscribeParameters parameters_{};
  HPOWERNOTIFY power_ = nullptr;
};

}  // namespace

std::unique_ptr<WakeWatch> make_native_wake_watch(std::function<void()> on_wake) {
  return std::make_unique<WindowsWakeWatch>(std::move(on_wake));
}

}  // namespace trelvo::session
