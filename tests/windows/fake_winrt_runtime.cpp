// A stand-in for combase.dll's WinRT entry points, with toast classes that record what they
// are asked to show: Wine has no toast classes, so the path from a notification to
// IToastNotifier::Show is tested against this (make_toast_component). It is built from the
// program's own declarations, so it shows the calls and their order, not the system's slots.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/winrt_toast_abi.hpp"

namespace {

using namespace trelvo::winrt_abi;

constexpr GUID IID_INSPECTABLE{
    0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
// Lets the fake toast factory find the fake document behind the IXmlDocument it is given.
constexpr GUID IID_FAKE_DOCUMENT{
    0x5E1F0C3A, 0x4B7D, 0x4E52, {0x9A, 0x61, 0x2C, 0x8B, 0x3D, 0x7E, 0x10, 0x42}};

// What an HSTRING points to here. The handle is opaque to callers, so only strings made by this
// DLL's WindowsCreateString may reach text_of.
struct FakeString {
  std::wstring text;
};

// WinRT represents the empty string as a null HSTRING, so null gives an empty text instead of
// being dereferenced.
std::wstring text_of(HSTRING string) {
  return string ? reinterpret_cast<FakeString*>(string)->text : std::wstring();
}

struct Shown {
  std::wstring app_id;
  std::wstring xml;
};

// Guards shown and show_result. The two counters change outside the lock and are atomic instead.
std::mutex state_mutex;
std::vector<Shown> shown;
HRESULT show_result = S_OK;
// Counts Object instances only; a FakeString that is never deleted does not show up here.
std::atomic<long> live_objects{0};
std::atomic<long> apartments{0};

// IUnknown and IInspectable for one interface; `extra` is the one more IID it answers to.
template <typename Interface>
class Object : public Interface {
 public:
  explicit Object(const GUID& iid, const GUID& extra = IID_INSPECTABLE) : iid_(iid), extra_(extra) {
    ++live_objects;
  }
  // Virtual because Release deletes through Object, and the derived strings must be destroyed too.
  virtual ~Object() { --live_objects; }

  // Every accepted IID gets the same pointer, which works because each class has a single chain of
  // interfaces and so one vtable. Success adds a reference that the caller must release; failure
  // leaves null in out.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_INSPECTABLE) ||
        IsEqualGUID(iid, iid_) || IsEqualGUID(iid, extra_)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because references_ is gone once the object has deleted itself.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

 private:
  // Starts at one, the reference owned by whoever called new.
  std::atomic<ULONG> references_{1};
  GUID iid_;
  GUID extra_;
};

// The document answers as IXmlDocumentIO and as IXmlDocument, whose vtable is IInspectable's.
class Document : public Object<IXmlDocumentIO> {
 public:
  Document() : Object(IID_XML_DOCUMENT_IO, IID_XML_DOCUMENT) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // Hands out the Document itself rather than an interface, so the toast factory can read xml_.
    // The base class does not know this IID, so it is checked first.
    if (IsEqualGUID(iid, IID_FAKE_DOCUMENT)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return Object::QueryInterface(iid, out);
  }
  HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) override {
    // Stored as given, without parsing, so malformed XML is accepted too and a second load
    // replaces the first.
    xml_ = text_of(xml);
    return S_OK;
  }
  std::wstring xml_;
};

class Toast : public Object<IToastNotification> {
 public:
  explicit Toast(std::wstring xml) : Object(IID_INSPECTABLE), xml_(std::move(xml)) {}
  std::wstring xml_;
};

class ToastFactory : public Object<IToastNotificationFactory> {
 public:
  ToastFactory() : Object(IID_TOAST_NOTIFICATION_FACTORY, IID_ACTIVATION_FACTORY) {}
  HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content,
                                                    IToastNotification** out) override {
    // Fails with E_INVALIDARG for null content or a document that is not this DLL's. The toast
    // copies the XML, so later changes to the document do not reach it.
    Document* document = nullptr;
    if (!content || FAILED(content->QueryInterface(IID_FAKE_DOCUMENT,
                                                   reinterpret_cast<void**>(&document))))
      return E_INVALIDARG;
    *out = new Toast(document->xml_);
    // Gives back the reference QueryInterface added; the new toast's own first reference passes to
    // the caller.
    document->Release();
    return S_OK;
  }
};

class Notifier : public Object<IToastNotifier> {
 public:
  explicit Notifier(std::wstring app_id) : Object(IID_TOAST_NOTIFIER), app_id_(std::move(app_id)) {}
  HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) override {
    std::lock_guard lock(state_mutex);
    // A failing result returns before anything is recorded: after a reset with E_FAIL, two calls
    // to Show leave the count at 0.
    if (FAILED(show_result)) return show_result;
    // The cast is unchecked, so the notification must come from this DLL's ToastFactory.
    shown.push_back({app_id_, static_cast<Toast*>(notification)->xml_});
    return S_OK;
  }
  std::wstring app_id_;
};

class Manager : public Object<IToastNotificationManagerStatics> {
 public:
  Manager() : Object(IID_TOAST_NOTIFICATION_MANAGER_STATICS, IID_ACTIVATION_FACTORY) {}
  // Only the variant with an application id works, since that id is part of what gets recorded.
  HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING application_id,
                                                      IToastNotifier** out) override {
    *out = new Notifier(text_of(application_id));
    return S_OK;
  }
};

// Answers a factory request for the XML class but creates nothing itself; documents come from
// RoActivateInstance.
class DocumentFactory : public Object<IInspectable> {
 public:
  DocumentFactory() : Object(IID_ACTIVATION_FACTORY) {}
};

// Passes ownership of a new object to the caller. The count goes from 1 to 2 in QueryInterface and
// back to 1 on Release; if the IID is refused it goes from 1 to 0, which deletes the object.
template <typename Made>
HRESULT hand_out(Made* object, REFIID iid, void** out) {
  HRESULT result = object->QueryInterface(iid, out);
  object->Release();
  return result;
}

}  // namespace

extern "C" {

// Succeeds on every call and counts each one, so each needs its own RoUninitialize.
__declspec(dllexport) HRESULT WINAPI RoInitialize(int) {
  ++apartments;
  return S_OK;
}

__declspec(dllexport) void WINAPI RoUninitialize() { --apartments; }

__declspec(dllexport) HRESULT WINAPI RoGetActivationFactory(HSTRING class_id, REFIID iid,
                                                            void** out) {
  *out = nullptr;
  // The count covers the whole process, not one thread: after one RoInitialize and one
  // RoUninitialize it is 0 and activation is refused.
  if (apartments <= 0) return CO_E_NOTINITIALIZED;
  std::wstring name = text_of(class_id);
  if (name == TOAST_NOTIFICATION_MANAGER_CLASS) return hand_out(new Manager, iid, out);
  if (name == TOAST_NOTIFICATION_CLASS) return hand_out(new ToastFactory, iid, out);
  if (name == XML_DOCUMENT_CLASS) return hand_out(new DocumentFactory, iid, out);
  return REGDB_E_CLASSNOTREG;
}

__declspec(dllexport) HRESULT WINAPI RoActivateInstance(HSTRING class_id, IInspectable** out) {
  *out = nullptr;
  if (apartments <= 0) return CO_E_NOTINITIALIZED;
  // Only the XML document can be activated directly; the toast classes are reached through their
  // factories.
  if (text_of(class_id) != XML_DOCUMENT_CLASS) return REGDB_E_CLASSNOTREG;
  *out = new Document;
  return S_OK;
}

// Copies exactly length characters, so text need not be null-terminated. The caller frees the
// handle with WindowsDeleteString.
__declspec(dllexport) HRESULT WINAPI WindowsCreateString(const wchar_t* text, UINT32 length,
                                                         HSTRING* out) {
  *out = reinterpret_cast<HSTRING>(new FakeString{std::wstring(text, length)});
  return S_OK;
}

__declspec(dllexport) HRESULT WINAPI WindowsDeleteString(HSTRING string) {
  delete reinterpret_cast<FakeString*>(string);
  return S_OK;
}

// For the tests: what was shown, and the knobs.
__declspec(dllexport) UINT32 WINAPI TrelvoFakeShownCount() {
  std::lock_guard lock(state_mutex);
  return static_cast<UINT32>(shown.size());
}

// The strings stay valid until the next reset.
__declspec(dllexport) BOOL WINAPI TrelvoFakeShown(UINT32 index, const wchar_t** app_id,
                                                  const wchar_t** xml) {
  std::lock_guard lock(state_mutex);
  // With two toasts recorded, indexes 0 and 1 succeed, while 2 returns FALSE and leaves both
  // outputs untouched.
  if (index >= shown.size()) return FALSE;
  *app_id = shown[index].app_id.c_str();
  *xml = shown[index].xml.c_str();
  return TRUE;
}

// Leaves the object and apartment counters alone, so anything still held from before the reset
// remains visible in them.
__declspec(dllexport) void WINAPI TrelvoFakeReset(HRESULT result_of_show) {
  std::lock_guard lock(state_mutex);
  shown.clear();
  show_result = result_of_show;
}

__declspec(dllexport) LONG WINAPI TrelvoFakeLiveObjects() { return live_objects; }

// Goes below zero if RoUninitialize is called more often than RoInitialize.
__declspec(dllexport) LONG WINAPI TrelvoFakeApartments() { return apartments; }

}  // extern "C"
