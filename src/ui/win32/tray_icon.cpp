#include "ui/win32/tray_icon.hpp"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/platform.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::ui::win32 {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.tray"};

constexpr UINT WM_TRAY_CALLBACK = TRAY_CALLBACK_MESSAGE;
constexpr UINT WM_TRAY_QUIT = WM_APP + 2;
constexpr UINT WM_TRAY_RUN = WM_APP + 3;
// Bounds the wait of the constructor for the tray thread's window.
constexpr auto START_LIMIT = std::chrono::seconds(15);

UINT taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

struct GdiObjectDeleter {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;

struct MenuDeleter {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using PopupMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

// A fixed text field of NOTIFYICONDATAW (the tooltip's 127 characters, the balloon's 63 and
// 255), cut to its length, with its terminator.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
  std::size_t length = std::min(text.size(), N - 1);
  std::wmemcpy(field, text.data(), length);
  field[length] = L'\0';
}

// The program's own icon (its resource 1) at the balloon's large size; none in a program
// without it, where the icon's image serves.
HICON program_icon() {
  static HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1),
                                                    IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                    GetSystemMetrics(SM_CYICON), LR_SHARED));
  return icon;
}

// "&" would mark the next letter as the item's access key.
std::wstring menu_text(const std::string& text) {
  std::wstring wide;
  for (wchar_t c : windows::widen(text)) {
    wide += c;
    if (c == L'&') wide += L'&';
  }
  return wide;
}

// One icon on the loop's window, on the loop thread only. Shared with the window procedure,
// so that it outlives a menu during which the TrayApp lets go of it.
struct NotifyIcon {
  HWND window = nullptr;
  std::wstring name;
  std::wstring title;
  tray::Menu menu;
  std::vector<std::wstring> texts;
  // The TrayApp's two images never change: each becomes an HICON once.
  std::map<const tray::RgbaImage*, std::unique_ptr<TrayImage>> images;
  HICON image = nullptr;
  bool added = false;
  bool gone = false;
  std::function<void()> balloon_click;  // of the balloon on screen, if any

  NOTIFYICONDATAW icon_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = TRAY_ICON_ID;
    data.uFlags = flags;
    data.uCallbackMessage = WM_TRAY_CALLBACK;
    data.hIcon = image;
    copy_field(data.szTip, title);
    return data;
  }

  void use_image(const tray::RgbaImage& source) {
    auto& made = images[&source];
    if (!made) made = std::make_unique<TrayImage>(source);
    image = made->handle();
  }

  bool add() {
    NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
    data.uVersion = NOTIFYICON_VERSION_4;
    if (!Shell_NotifyIconW(NIM_SETVERSION, &data))
      _log.warning("Tepsi ikonu sürüm 4 olarak ayarlanamadı.");
    added = true;
    return true;
  }

  void modify(UINT flags) {
    if (!added) return;
    NOTIFYICONDATAW data = icon_data(flags);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void remove() {
    if (!added) return;
    NOTIFYICONDATAW data = icon_data(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
    added = false;
  }

  bool balloon(const std::wstring& heading, const std::wstring& text, std::function<void()> click) {
    if (!added) return false;
    NOTIFYICONDATAW data = icon_data(NIF_INFO);
    copy_field(data.szInfoTitle, heading);
    copy_field(data.szInfo, text);
    HICON large = program_icon();
    data.hBalloonIcon = large ? large : image;
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
    balloon_click = std::move(click);
    return true;
  }

  void readd() {
    // Explorer started anew and knows no icon: the old one is gone with it.
    added = false;
    if (add())
      _log.info("Görev çubuğu yeniden başladı; tepsi ikonu yeniden eklendi.");
    else
      _log.warning("Görev çubuğu yeniden başladı; tepsi ikonu yeniden eklenemedi.");
  }

  void on_event(WPARAM w, LPARAM l) {
    // Version 4: the event in the low word of l, the anchor point in w.
    switch (LOWORD(l)) {
      case NIN_SELECT:
      case NIN_KEYSELECT:
        for (const tray::MenuItem& item : menu)
          if (item.is_default) return tray::run_item(item);
        break;
      case WM_CONTEXTMENU:
        show_menu(POINT{GET_X_LPARAM(w), GET_Y_LPARAM(w)});
        break;
      case NIN_BALLOONUSERCLICK:
        if (auto click = std::exchange(balloon_click, nullptr)) {
          try {
            click();
          } catch (...) {
            _log.warning("Tepsi balonuna tıklama işlenemedi.", std::current_exception());
          }
        }
        break;
      case NIN_BALLOONTIMEOUT:
      case NIN_BALLOONHIDE:
        balloon_click = nullptr;
        break;
      default:
        break;
    }
  }

  void show_menu(POINT at) {
    PopupMenu popup(CreatePopupMenu());
    if (!popup) {
      _log.warning("Tepsi menüsü oluşturulamadı: " + windows::error_text(GetLastError()));
      return;
    }
    for (std::size_t i = 0; i < menu.size(); ++i) {
      const tray::MenuItem& item = menu[i];
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      if (item.separator) {
        info.fMask = MIIM_FTYPE;
        info.fType = MFT_SEPARATOR;
      } else {
        bool checked = false;
        if (item.checked) {
          try {
            checked = item.checked();
          } catch (...) {
            _log.error("Tepsi işlemi başarısız oldu.");
          }
        }
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING;
        info.fType = MFT_STRING;
        info.wID = static_cast<UINT>(i + 1);
        info.fState = (item.enabled ? MFS_ENABLED : MFS_DISABLED) | (checked ? MFS_CHECKED : 0U) |
                      (item.is_default ? MFS_DEFAULT : 0U);
        info.dwTypeData = const_cast<wchar_t*>(texts[i].c_str());
      }
      InsertMenuItemW(popup.get(), static_cast<UINT>(i), TRUE, &info);
    }
    // Without the foreground the menu would stay open after a click elsewhere.
    SetForegroundWindow(window);
    UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    int chosen = static_cast<int>(TrackPopupMenuEx(
        popup.get(), align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
        at.x, at.y, window, nullptr));
    // Lets the next click on the icon open the menu again at once.
    PostMessageW(window, WM_NULL, 0, 0);
    popup.reset();
    // The TrayApp may have let go of this icon while the menu was open.
    if (gone) return;
    if (chosen > 0 && static_cast<std::size_t>(chosen) <= menu.size())
      tray::run_item(menu[static_cast<std::size_t>(chosen) - 1]);
  }
};

}  // namespace

struct TrayLoop::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool settled = false;
  std::optional<std::string> failure;
  HWND window = nullptr;  // set before the constructor returns, then fixed

  // On the loop thread only.
  std::shared_ptr<NotifyIcon> icon;  // the icon that is added now
  std::vector<std::shared_ptr<tray::HostChanged>> watches;

  void report(HWND made, std::optional<std::string> reason) {
    std::lock_guard lock(mutex);
    window = made;
    failure = std::move(reason);
    settled = true;
    changed.notify_all();
  }

  // Holds the state for as long as the window lives.
  static void thread_main(std::shared_ptr<State> self) noexcept;
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w,
                                           LPARAM l) noexcept;
  LRESULT handle(HWND window, UINT message, WPARAM w, LPARAM l);
};

void TrayLoop::State::thread_main(std::shared_ptr<State> self) noexcept {
  platform::set_current_thread_name("trelvo-tray");
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = TRAY_WINDOW_CLASS;
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    self->report(nullptr, "Tepsi penceresi sınıfı kaydedilemedi: " +
                              windows::error_text(GetLastError()));
    return;
  }
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_WINDOW_CLASS, L"", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, instance, self.get());
  if (!window) {
    self->report(nullptr, "Tepsi penceresi oluşturulamadı: " + windows::error_text(GetLastError()));
    return;
  }
  // An elevated process would otherwise not receive the broadcast from Explorer.
  ChangeWindowMessageFilterEx(window, taskbar_created_message(), MSGFLT_ALLOW, nullptr);
  self->report(window, std::nullopt);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

LRESULT CALLBACK TrayLoop::State::window_procedure(HWND window, UINT message, WPARAM w,
                                                   LPARAM l) noexcept {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!state) return DefWindowProcW(window, message, w, l);
  try {
    return state->handle(window, message, w, l);
  } catch (...) {
    _log.error("Tepsi işlemi başarısız oldu.");
    return 0;
  }
}

LRESULT TrayLoop::State::handle(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == taskbar_created_message()) {
    if (auto shown = icon) shown->readd();
    // A TrayApp that could show no icon so far tries again.
    auto told = watches;
    for (const auto& changed : told) (*changed)(true);
    return 0;
  }
  switch (message) {
    case WM_TRAY_RUN: {
      std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(l));
      try {
        (*work)();
      } catch (...) {
        _log.error("Tepsi işlemi başarısız oldu.", std::current_exception());
      }
      return 0;
    }
    case WM_TRAY_CALLBACK:
      if (auto shown = icon) shown->on_event(w, l);
      return 0;
    case WM_TRAY_QUIT:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      if (icon) icon->remove();
      icon.reset();
      watches.clear();
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

namespace {

class NotifyIconBackend : public tray::Backend {
 public:
  NotifyIconBackend(std::shared_ptr<TrayLoop::State> loop, std::shared_ptr<NotifyIcon> icon)
      : loop_(std::move(loop)), icon_(std::move(icon)) {}
  ~NotifyIconBackend() override {
    hide();
    icon_->gone = true;
  }

  std::string_view component_name() const override { return TRAY_COMPONENT; }

  void show() override {
    SetWindowTextW(icon_->window, icon_->name.c_str());
    if (loop_->icon && loop_->icon != icon_) loop_->icon->remove();
    if (!icon_->add()) throw TrayError("Tepsi ikonu eklenemedi (Shell_NotifyIconW NIM_ADD).");
    loop_->icon = icon_;
  }
  void set_image(const tray::RgbaImage& image) override {
    icon_->use_image(image);
    icon_->modify(NIF_ICON);
  }
  void set_title(const std::string& title) override {
    icon_->title = windows::widen(title);
    icon_->modify(NIF_TIP | NIF_SHOWTIP);
  }
  bool show_balloon(const std::string& title, const std::string& text,
                    std::function<void()> on_click) override {
    return icon_->balloon(windows::widen(title), windows::widen(text), std::move(on_click));
  }
  void hide() override {
    icon_->remove();
    if (loop_->icon == icon_) loop_->icon.reset();
  }

 private:
  std::shared_ptr<TrayLoop::State> loop_;
  std::shared_ptr<NotifyIcon> icon_;
};

class TaskbarWatch : public tray::HostWatch {
 public:
  TaskbarWatch(std::shared_ptr<TrayLoop::State> loop, tray::HostChanged changed)
      : loop_(std::move(loop)), changed_(std::make_shared<tray::HostChanged>(std::move(changed))) {
    loop_->watches.push_back(changed_);
  }
  ~TaskbarWatch() override { std::erase(loop_->watches, changed_); }
  // Explorer's taskbar is taken to be there; a failed NIM_ADD is the icon's to report.
  bool present() const override { return true; }

 private:
  std::shared_ptr<TrayLoop::State> loop_;
  std::shared_ptr<tray::HostChanged> changed_;
};

}  // namespace

TrayImage::TrayImage(const tray::RgbaImage& image) {
  const int width = image.width;
  const int height = image.height;
  if (width <= 0 || height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    throw TrayError("Tepsi resmi geçersiz: " + std::to_string(width) + "x" +
                    std::to_string(height));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down rows, as the pixels come
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  Bitmap color(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!color || !bits)
    throw TrayError("Tepsi resmi oluşturulamadı (CreateDIBSection): " + windows::error_text(GetLastError()));
  // A 32-bit DIB holds B, G, R, A; an icon's alpha is straight, as ours is.
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  GdiFlush();
  // An all-zero mask: the alpha channel alone says what is transparent.
  const std::size_t stride = static_cast<std::size_t>((width + 15) / 16) * 2;
  std::vector<std::uint8_t> zeros(stride * static_cast<std::size_t>(height), 0);
  Bitmap mask(CreateBitmap(width, height, 1, 1, zeros.data()));
  if (!mask) throw TrayError("Tepsi resmi oluşturulamadı (CreateBitmap): " + windows::error_text(GetLastError()));
  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmMask = mask.get();
  parts.hbmColor = color.get();
  // Under Wine it now and then fails without an error code shortly after another tray icon
  // went; the next call succeeds.
  for (int attempt = 0; attempt < 3 && !icon_; ++attempt) icon_ = CreateIconIndirect(&parts);
  if (!icon_) throw TrayError("Tepsi resmi oluşturulamadı (CreateIconIndirect): " + windows::error_text(GetLastError()));
}

TrayImage::~TrayImage() {
  if (icon_) DestroyIcon(icon_);
}

TrayLoop::TrayLoop() : state_(std::make_shared<State>()) {
  std::unique_lock lock(state_->mutex);
  try {
    platform::start_detached([state = state_] { State::thread_main(state); });
  } catch (const std::system_error& failure) {
    throw TrayError(std::string("Tepsi iş parçacığı başlatılamadı: ") + failure.what());
  }
  if (!state_->changed.wait_for(lock, START_LIMIT, [this] { return state_->settled; }))
    throw TrayError("Tepsi penceresi zamanında oluşturulamadı.");
  if (state_->failure) throw TrayError(*state_->failure);
}

TrayLoop::~TrayLoop() {
  // The window is destroyed on its own thread, after the work queued before this.
  PostMessageW(state_->window, WM_TRAY_QUIT, 0, 0);
}

void TrayLoop::post(std::function<void()> work) const {
  auto* queued = new std::function<void()>(std::move(work));
  if (!PostMessageW(state_->window, WM_TRAY_RUN, 0, reinterpret_cast<LPARAM>(queued))) {
    _log.error("Tepsi işlemi kuyruğa alınamadı: " + windows::error_text(GetLastError()));
    delete queued;
  }
}

bool TrayLoop::in_loop() const {
  return GetWindowThreadProcessId(state_->window, nullptr) == GetCurrentThreadId();
}

std::unique_ptr<tray::Backend> TrayLoop::create_icon(tray::IconSpec description) const {
  auto icon = std::make_shared<NotifyIcon>();
  icon->window = state_->window;
  try {
    icon->name = windows::widen(description.name);
    icon->title = windows::widen(description.title);
    for (const tray::MenuItem& item : description.menu)
      icon->texts.push_back(item.separator ? std::wstring() : menu_text(item.text));
  } catch (const std::runtime_error& failure) {
    throw TrayError(std::string("Tepsi ikonunun metinleri çevrilemedi: ") + failure.what());
  }
  icon->menu = std::move(description.menu);
  if (!description.image) throw TrayError("Tepsi ikonunun resmi yok.");
  icon->use_image(*description.image);
  return std::make_unique<NotifyIconBackend>(state_, std::move(icon));
}

std::unique_ptr<tray::HostWatch> TrayLoop::watch_taskbar(tray::HostChanged changed) const {
  return std::make_unique<TaskbarWatch>(state_, std::move(changed));
}

void check_menu_texts(const tray::Menu& menu) {
  try {
    for (const tray::MenuItem& item : menu)
      if (!item.separator) menu_text(item.text);
  } catch (const std::runtime_error& failure) {
    throw TrayError(std::string("Tepsi menüsünün metinleri çevrilemedi: ") + failure.what());
  }
}

}  // namespace trelvo::ui::win32
