// The installer's helper: writes a shortcut whose System.AppUserModel.ID is set, which NSIS
// cannot do itself. Without that identity on a Start-menu shortcut, Windows drops the toasts of
// a program that is not packaged.
//   make_shortcut.exe LINK TARGET APP_ID
// Exit status 0 when the shortcut was saved, 1 otherwise; it writes nothing.
#include <windows.h>

#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shlobj.h>

#include <filesystem>

namespace {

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
  if (FAILED(InitPropVariantFromString(app_id, value.get())) ||
      FAILED(properties->SetValue(PKEY_AppUserModel_ID, *value.get())) ||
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
