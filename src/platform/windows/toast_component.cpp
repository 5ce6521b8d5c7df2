// The Windows toast component: WinRT's ToastNotificationManager, reached through combase.dll
// loaded at run time. A system without the toast classes (Wine answers REGDB_E_CLASSNOTREG)
// or without WinRT at all is the component's absence, not a failure.

#include <windows.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/notifier.hpp"
#include "platform/windows/toast_component.hpp"
#include "core/toast_xml.hpp"
#include "platform/windows/windows_text.hpp"
#include "platform/windows/winrt_toast_abi.hpp"

namespace trelvo::notifier {
namespace {

using namespace winrt_abi;

std::string hresult_text(HRESULT result) {
  char code[11];
  snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  std::string detail = windows::error_text(static_cast<DWORD>(result));
  return std::string(code) + (detail.empty() ? "" : ": " + detail);
}

void check(HRESULT result, const char* what) {
  if (FAILED(result))
    throw std::runtime_error(std::string(what) + " (HRESULT " + hresult_text(result) + ")");
}

// The WinRT entry points of combase.dll; absent when the library or one of them is missing.
class Runtime {
  HMODULE module_;  // first: the look-ups below use it

 public:
  static std::optional<Runtime> open(const std::wstring& library) {
    HMODULE module = LoadLibraryW(library.c_str());
    if (!module) return std::nullopt;
    Runtime runtime(module);
    if (!runtime.ro_initialize || !runtime.ro_uninitialize || !runtime.get_activation_factory ||
        !runtime.activate_instance || !runtime.create_string || !runtime.delete_string)
      return std::nullopt;
    return runtime;
  }
  ~Runtime() {
    if (module_) FreeLibrary(module_);
  }
  Runtime(Runtime&& other) noexcept
      : module_(std::exchange(other.module_, nullptr)),
        ro_initialize(other.ro_initialize),
        ro_uninitialize(other.ro_uninitialize),
        get_activation_factory(other.get_activation_factory),
        activate_instance(other.activate_instance),
        create_string(other.create_string),
        delete_string(other.delete_string) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  Runtime& operator=(Runtime&&) = delete;

  HRESULT(WINAPI* ro_initialize)(int type);
  void(WINAPI* ro_uninitialize)();
  HRESULT(WINAPI* get_activation_factory)(HSTRING class_id, REFIID iid, void** factory);
  HRESULT(WINAPI* activate_instance)(HSTRING class_id, IInspectable** instance);
  HRESULT(WINAPI* create_string)(const wchar_t* text, UINT32 length, HSTRING* string);
  HRESULT(WINAPI* delete_string)(HSTRING string);

 private:
  template <typename Function>
  Function find(const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }
  explicit Runtime(HMODULE module)
      : module_(module),
        ro_initialize(find<decltype(ro_initialize)>("RoInitialize")),
        ro_uninitialize(find<decltype(ro_uninitialize)>("RoUninitialize")),
        get_activation_factory(find<decltype(get_activation_factory)>("RoGetActivationFactory")),
        activate_instance(find<decltype(activate_instance)>("RoActivateInstance")),
        create_string(find<decltype(create_string)>("WindowsCreateString")),
        delete_string(find<decltype(delete_string)>("WindowsDeleteString")) {}
};

// WinRT for the calling thread while it lives; a thread that already has a single-threaded
// apartment keeps it.
class Apartment {
 public:
  explicit Apartment(const Runtime& runtime) : runtime_(runtime) {
    HRESULT result = runtime.ro_initialize(1 /* RO_INIT_MULTITHREADED */);
    if (result == RPC_E_CHANGED_MODE) return;
    check(result, "Windows Runtime başlatılamadı");
    initialized_ = true;
  }
  ~Apartment() {
    if (initialized_) runtime_.ro_uninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

 private:
  const Runtime& runtime_;
  bool initialized_ = false;
};

class HString {
 public:
  HString(const Runtime& runtime, const std::wstring& text) : runtime_(runtime) {
    check(runtime.create_string(text.c_str(), static_cast<UINT32>(text.size()), &value_),
          "Windows Runtime metni oluşturulamadı");
  }
  ~HString() { runtime_.delete_string(value_); }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HSTRING get() const { return value_; }

 private:
  const Runtime& runtime_;
  HSTRING value_ = nullptr;
};

// One reference to a COM interface.
template <typename Interface>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (pointer_) pointer_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Interface* operator->() const { return pointer_; }
  Interface* get() const { return pointer_; }
  Interface** put() { return &pointer_; }
  void** put_void() { return reinterpret_cast<void**>(&pointer_); }

 private:
  Interface* pointer_ = nullptr;
};

// The class's activation factory as the interface asked for; absent when the class is not
// registered.
bool factory(const Runtime& runtime, const wchar_t* class_id, REFIID iid, void** out) {
  HRESULT result = runtime.get_activation_factory(HString(runtime, class_id).get(), iid, out);
  if (result == REGDB_E_CLASSNOTREG) return false;
  check(result, "Windows Runtime sınıfı bulunamadı");
  return true;
}

class WinRtToasts : public ToastComponent {
 public:
  explicit WinRtToasts(std::wstring runtime_library) : runtime_library_(std::move(runtime_library)) {}
  bool available() override;
  void show(const WindowsToast& toast) override;

 private:
  std::wstring runtime_library_;
};

bool WinRtToasts::available() {
  auto runtime = Runtime::open(runtime_library_);
  if (!runtime) return false;
  Apartment apartment(*runtime);
  for (const wchar_t* class_id :
       {TOAST_NOTIFICATION_MANAGER_CLASS, TOAST_NOTIFICATION_CLASS, XML_DOCUMENT_CLASS}) {
    Com<IInspectable> found;
    if (!factory(*runtime, class_id, IID_ACTIVATION_FACTORY, found.put_void())) return false;
  }
  return true;
}

// Called on the poll thread.
void WinRtToasts::show(const WindowsToast& toast) {
  auto runtime = Runtime::open(runtime_library_);
  if (!runtime) throw std::runtime_error("combase.dll yüklenemedi");
  Apartment apartment(*runtime);

  Com<IInspectable> document;
  check(runtime->activate_instance(HString(*runtime, XML_DOCUMENT_CLASS).get(), document.put()),
        "XmlDocument oluşturulamadı");
  Com<IXmlDocumentIO> document_io;
  check(document->QueryInterface(IID_XML_DOCUMENT_IO, document_io.put_void()),
        "XmlDocument IXmlDocumentIO vermedi");
  check(document_io->LoadXml(HString(*runtime, windows::widen(toast_xml(toast))).get()),
        "Bildirim XML'i yüklenemedi");
  Com<IXmlDocument> content;
  check(document->QueryInterface(IID_XML_DOCUMENT, content.put_void()),
        "XmlDocument IXmlDocument vermedi");

  Com<IToastNotificationFactory> toast_factory;
  if (!factory(*runtime, TOAST_NOTIFICATION_CLASS, IID_TOAST_NOTIFICATION_FACTORY,
               toast_factory.put_void()))
    throw std::runtime_error("ToastNotification sınıfı kayıtlı değil");
  Com<IToastNotification> notification;
  check(toast_factory->CreateToastNotification(content.get(), notification.put()),
        "Bildirim oluşturulamadı");

  Com<IToastNotificationManagerStatics> manager;
  if (!factory(*runtime, TOAST_NOTIFICATION_MANAGER_CLASS, IID_TOAST_NOTIFICATION_MANAGER_STATICS,
               manager.put_void()))
    throw std::runtime_error("ToastNotificationManager sınıfı kayıtlı değil");
  Com<IToastNotifier> notifier;
  check(manager->CreateToastNotifierWithId(HString(*runtime, windows::widen(toast.app_id)).get(),
                                           notifier.put()),
        "Bildirim göstericisi oluşturulamadı");
  check(notifier->Show(notification.get()), "Bildirim gösterilemedi");
}

}  // namespace

std::unique_ptr<ToastComponent> make_toast_component() {
  return make_toast_component(L"combase.dll");
}

std::unique_ptr<ToastComponent> make_toast_component(std::wstring runtime_library) {
  return std::make_unique<WinRtToasts>(std::move(runtime_library));
}

}  // namespace trelvo::notifier
