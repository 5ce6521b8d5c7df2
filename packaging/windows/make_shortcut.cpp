// The installer's helper: writes a shortcut whose System.AppUserModel.ID is set, which NSIS
// cannot do itself. Without that identity on a Start-menu shortcut, Windows drops the toasts of
// a program that is not packaged; without System.AppUserModel.ToastActivatorCLSID beside it,
// they leave the Action Center as soon as they leave the screen. The toasts themselves still
// start the program through the URI scheme.
//   make_shortcut.exe LINK TARGET APP_ID
// Exit status 0 when the shortcut was saved, 1 otherwise; it writes nothing.
#include <windows.h>

#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shlobj.h>

#include <filesystem>

namespace {

// mingw's headers lack this key: {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 26.
const PROPERTYKEY TOAST_ACTIVATOR_CLSID_KEY{
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 26};
// Ours, fixed for good: the Action Center keeps a program's toasts under it.
// {921DE6E0-9FB2-49CF-A16A-0EEF2B20B217}
const CLSID TOAST_ACTIVATOR_CLSID{
    0x921DE6E0, 0x9FB2, 0x49CF, {0xA1, 0x6A, 0x0E, 0xEF, 0x2B, 0x20, 0xB2, 0x17}};

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (pointer_) pointer_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T** out() { return &pointer_; }
  T* operator->() const { return pointer_; }

 private:
  T* pointer_ = nullptr;
};

class PropVariant {
 public:
  PropVariant() { PropVariantInit(&value_); }
  ~PropVariant() { PropVariantClear(&value_); }
  PropVariant(const PropVariant&) = delete;
  PropVariant& operator=(const PropVariant&) = delete;
  PROPVARIANT* get() { return &value_; }

 private:
  PROPVARIANT value_;
};

bool make_shortcut(const wchar_t* link, const wchar_t* target, const wchar_t* app_id) {
  ComPtr<IShellLinkW> shortcut;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(shortcut.out()))))
    return false;
  std::filesystem::path program(target);
  if (FAILED(shortcut->SetPath(target)) ||
      FAILED(shortcut->SetWorkingDirectory(program.parent_path().c_str())) ||
      FAILED(shortcut->SetIconLocation(target, 0)))
    return false;

  ComPtr<IPropertyStore> properties;
  if (FAILED(shortcut->QueryInterface(IID_IPropertyStore,
                                      reinterpret_cast<void**>(properties.out()))))
    return false;
  PropVariant value;
  PropVariant activator;
  if (FAILED(InitPropVariantFromString(app_id, value.get())) ||
      FAILED(properties->SetValue(PKEY_AppUserModel_ID, *value.get())) ||
      FAILED(InitPropVariantFromCLSID(TOAST_ACTIVATOR_CLSID, activator.get())) ||
      FAILED(properties->SetValue(TOAST_ACTIVATOR_CLSID_KEY, *activator.get())) ||
      FAILED(properties->Commit()))
    return false;

  ComPtr<IPersistFile> file;
  if (FAILED(shortcut->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out()))))
    return false;
  return SUCCEEDED(file->Save(link, TRUE));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 1;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  bool saved = make_shortcut(argv[1], argv[2], argv[3]);
  CoUninitialize();
  return saved ? 0 : 1;
}
