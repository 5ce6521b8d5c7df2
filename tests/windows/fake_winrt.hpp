/*
 * Loads the fake runtime DLL and drives it through its TrelvoFake exports, while the product
 * objects built here are pointed at the same path. A test constructs a FakeWinRt first, which
 * clears the record and fixes what Show returns, then sends notifications through notifier() or
 * toasts() and reads them back with shown(). The record and the counters live in the DLL, not in
 * the instance, so two instances share them and constructing a second wipes what the first had
 * recorded.
 */
#pragma once
// The stand-in WinRT runtime of fake_winrt_runtime.cpp, loaded into the test, and the toast
// component, notifier and shell integration that take their classes from it in place of
// combase.dll.

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"
#include "core/notifier.hpp"
#include "core/shell_integration.hpp"
#include "platform/windows/shell_registry.hpp"
#include "platform/windows/toast_component.hpp"

namespace trelvo::wintest {

class FakeWinRt {
 public:
  struct Shown {
    std::wstring app_id;
    std::wstring xml;
  };

  static std::filesystem::path path() { return program_dir() / L"trelvo-fake-winrt.dll"; }

  explicit FakeWinRt(HRESULT result_of_show = S_OK)
      : module_(LoadLibraryW(path().c_str())) {
    if (!module_) throw std::runtime_error("trelvo-fake-winrt.dll yüklenemedi");
    // Loading a DLL that is already in the process only adds a reference and keeps its globals, so
    // the record must be cleared explicitly.
    function<void(WINAPI*)(HRESULT)>("TrelvoFakeReset")(result_of_show);
  }
  ~FakeWinRt() { FreeLibrary(module_); }
  FakeWinRt(const FakeWinRt&) = delete;
  FakeWinRt& operator=(const FakeWinRt&) = delete;

  static std::unique_ptr<notifier::ToastComponent> toasts() {
    return notifier::make_toast_component(path().wstring());
  }
  static notifier::Notifier notifier() {
    return notifier::Notifier(notifier::make_toast_notifier(toasts()));
  }
  // Below HKEY_CURRENT_USER\<classes_root>.
  static notifier::ShellIntegration shell(std::string classes_root = "Software\\Classes") {
    return notifier::ShellIntegration(notifier::make_registry_shell(std::move(classes_root), toasts()));
  }

  // Copies each string out of the DLL, so the result outlives a later reset or unload.
  std::vector<Shown> shown() const {
    std::vector<Shown> all;
    UINT32 count = function<UINT32(WINAPI*)()>("TrelvoFakeShownCount")();
    auto at = function<BOOL(WINAPI*)(UINT32, const wchar_t**, const wchar_t**)>("TrelvoFakeShown");
    for (UINT32 i = 0; i < count; ++i) {
      const wchar_t* app_id = nullptr;
      const wchar_t* xml = nullptr;
      if (at(i, &app_id, &xml)) all.push_back({app_id, xml});
    }
    return all;
  }
  // COM objects not yet released, and WinRT initialisations not yet undone.
  long live_objects() const { return function<LONG(WINAPI*)()>("TrelvoFakeLiveObjects")(); }
  long apartments() const { return function<LONG(WINAPI*)()>("TrelvoFakeApartments")(); }

 private:
  // Function must spell out the export's exact signature, including WINAPI.
  template <typename Function>
  Function function(const char* name) const {
    return exported<Function>(module_, name);
  }

  HMODULE module_;
};

}  // namespace trelvo::wintest
