#include "ui/win32/tray_icon.hpp"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/log.hpp"
#include "core/platform.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::ui::win32 {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.tray"};

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT WM_TRAY_STOP = WM_APP + 2;
// Bounds the wait of run_detached for the tray thread's window and first NIM_ADD.
constexpr auto START_LIMIT = std::chrono::seconds(15);

struct Fold {
  wchar_t letter;
  wchar_t ascii;
};
constexpr std::array<Fold, 12> TURKISH_TO_ASCII{{
    {L'\u011F', L'g'}, {L'\u011E', L'G'}, {L'\u0131', L'i'}, {L'\u0130', L'I'},
    {L'\u015F', L's'}, {L'\u015E', L'S'}, {L'\u00E7', L'c'}, {L'\u00C7', L'C'},
    {L'\u00F6', L'o'}, {L'\u00D6', L'O'}, {L'\u00FC', L'u'}, {L'\u00DC', L'U'},
}};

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
using Menu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

// The tooltip field holds 127 characters and the terminator.
void copy_tip(NOTIFYICONDATAW& data, const std::wstring& title) {
  std::size_t length = std::min(title.size(), std::size(data.szTip) - 1);
  std::wmemcpy(data.szTip, title.data(), length);
  data.szTip[length] = L'\0';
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

}  // namespace

std::string ascii_safe(std::string_view text) {
  std::wstring wide;
  try {
    wide = windows::widen(text);
  } catch (const std::runtime_error&) {
    return std::string(text);
  }
  for (wchar_t& c : wide)
    for (const Fold& fold : TURKISH_TO_ASCII)
      if (fold.letter == c) c = fold.ascii;
  return windows::narrow(wide);
}

TrayImage::TrayImage(const ArgbImage& image) {
  const int width = image.width;
  const int height = image.height;
  if (width <= 0 || height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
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
  // 0xAARRGGBB in memory is B, G, R, A: the byte order of a 32-bit DIB.
  std::memcpy(bits, image.pixels.data(), image.pixels.size() * sizeof(std::uint32_t));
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

struct TrayIcon::State {
  struct Entry {
    MenuEntryKind kind;
    std::wstring text;
    bool is_default;
    bool enabled;
    std::function<void()> action;
    std::function<bool()> checked;
  };

  std::wstring name;
  std::vector<Entry> menu;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool ready = false;  // the first NIM_ADD succeeded
  bool stopped = false;
  std::optional<std::string> failure;
  HWND window = nullptr;
  bool added = false;
  std::shared_ptr<const TrayImage> image;
  std::wstring title;
  std::function<void()> setup;

  // Called with the lock held.
  NOTIFYICONDATAW icon_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = TRAY_ICON_ID;
    data.uFlags = flags;
    data.uCallbackMessage = WM_TRAY_CALLBACK;
    data.hIcon = image ? image->handle() : nullptr;
    copy_tip(data, title);
    return data;
  }

  // Called on the tray thread with the lock held.
  bool add_icon() {
    NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
    data.uVersion = NOTIFYICON_VERSION_4;
    if (!Shell_NotifyIconW(NIM_SETVERSION, &data))
      _log.warning("Tepsi ikonu sürüm 4 olarak ayarlanamadı.");
    added = true;
    return true;
  }

  void report_start(std::optional<std::string> reason) {
    std::lock_guard lock(mutex);
    failure = std::move(reason);
    ready = !failure;
    changed.notify_all();
  }

  // Called on the tray thread; holds the state for as long as the window lives.
  static void thread_main(const std::shared_ptr<State>& self) noexcept;
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w,
                                           LPARAM l) noexcept;
  LRESULT handle(HWND window, UINT message, WPARAM w, LPARAM l);

  void run_entry(const Entry& entry) {
    if (!entry.enabled || entry.kind == MenuEntryKind::heading || !entry.action) return;
    try {
      entry.action();
    } catch (...) {
      _log.error("Tepsi işlemi başarısız oldu.");
    }
  }
  void run_default() {
    for (const Entry& entry : menu)
      if (entry.is_default) return run_entry(entry);
  }
  void show_menu(HWND owner, POINT at);
  void on_taskbar_created();
};

void TrayIcon::State::thread_main(const std::shared_ptr<State>& self) noexcept {
  platform::set_current_thread_name("trelvo-tray");
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = TRAY_WINDOW_CLASS;
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    self->report_start("Tepsi penceresi sınıfı kaydedilemedi: " +
                       windows::error_text(GetLastError()));
    return;
  }
  // A hidden top-level window, not a message-only one: those miss the "TaskbarCreated" broadcast.
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_WINDOW_CLASS, self->name.c_str(), WS_POPUP,
                                0, 0, 0, 0, nullptr, nullptr, instance, self.get());
  if (!window) {
    self->report_start("Tepsi penceresi oluşturulamadı: " + windows::error_text(GetLastError()));
    return;
  }
  // An elevated process would otherwise not receive the broadcast from Explorer.
  ChangeWindowMessageFilterEx(window, taskbar_created_message(), MSGFLT_ALLOW, nullptr);
  {
    std::unique_lock lock(self->mutex);
    if (self->stopped) {
      lock.unlock();
      DestroyWindow(window);
      self->report_start(std::nullopt);
      return;
    }
    self->window = window;
    if (!self->add_icon()) {
      self->window = nullptr;
      lock.unlock();
      DestroyWindow(window);
      self->report_start("Tepsi ikonu eklenemedi (Shell_NotifyIconW NIM_ADD).");
      return;
    }
  }
  self->report_start(std::nullopt);
  if (self->setup) {
    try {
      self->setup();
    } catch (...) {
      _log.error("Tepsi işlemi başarısız oldu.");
    }
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

LRESULT CALLBACK TrayIcon::State::window_procedure(HWND window, UINT message, WPARAM w,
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

LRESULT TrayIcon::State::handle(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == taskbar_created_message()) {
    on_taskbar_created();
    return 0;
  }
  switch (message) {
    case WM_TRAY_CALLBACK:
      // Version 4: the event in the low word of l, the anchor point in w.
      switch (LOWORD(l)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
          run_default();
          break;
        case WM_CONTEXTMENU:
          show_menu(window, POINT{GET_X_LPARAM(w), GET_Y_LPARAM(w)});
          break;
        default:
          break;
      }
      return 0;
    case WM_TRAY_STOP:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      std::lock_guard lock(mutex);
      if (added) {
        NOTIFYICONDATAW data = icon_data(0);
        Shell_NotifyIconW(NIM_DELETE, &data);
        added = false;
      }
      this->window = nullptr;
      PostQuitMessage(0);
      return 0;
    }
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

void TrayIcon::State::show_menu(HWND owner, POINT at) {
  Menu popup(CreatePopupMenu());
  if (!popup) {
    _log.warning("Tepsi menüsü oluşturulamadı: " + windows::error_text(GetLastError()));
    return;
  }
  for (std::size_t i = 0; i < menu.size(); ++i) {
    const Entry& entry = menu[i];
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    if (entry.kind == MenuEntryKind::separator) {
      info.fMask = MIIM_FTYPE;
      info.fType = MFT_SEPARATOR;
    } else {
      bool checked = false;
      if (entry.kind == MenuEntryKind::check && entry.checked) {
        try {
          checked = entry.checked();
        } catch (...) {
          _log.error("Tepsi işlemi başarısız oldu.");
        }
      }
      info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING;
      info.fType = MFT_STRING;
      info.wID = static_cast<UINT>(i + 1);
      bool enabled = entry.enabled && entry.kind != MenuEntryKind::heading;
      info.fState = (enabled ? MFS_ENABLED : MFS_DISABLED) | (checked ? MFS_CHECKED : 0U) |
                    (entry.is_default ? MFS_DEFAULT : 0U);
      info.dwTypeData = const_cast<wchar_t*>(entry.text.c_str());
    }
    InsertMenuItemW(popup.get(), static_cast<UINT>(i), TRUE, &info);
  }
  // Without the foreground the menu would stay open after a click elsewhere.
  SetForegroundWindow(owner);
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  int chosen = static_cast<int>(TrackPopupMenuEx(
      popup.get(), align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
      at.x, at.y, owner, nullptr));
  // Lets the next click on the icon open the menu again at once.
  PostMessageW(owner, WM_NULL, 0, 0);
  popup.reset();
  if (chosen > 0 && static_cast<std::size_t>(chosen) <= menu.size())
    run_entry(menu[static_cast<std::size_t>(chosen) - 1]);
}

void TrayIcon::State::on_taskbar_created() {
  std::lock_guard lock(mutex);
  if (!window || stopped) return;
  // Explorer started anew and knows no icon: the old one is gone with it.
  added = false;
  if (add_icon())
    _log.info("Görev çubuğu yeniden başladı; tepsi ikonu yeniden eklendi.");
  else
    _log.warning("Görev çubuğu yeniden başladı; tepsi ikonu yeniden eklenemedi.");
}

TrayIcon::TrayIcon(TrayIconDescription description) : state_(std::make_shared<State>()) {
  try {
    state_->name = windows::widen(description.name);
    state_->title = windows::widen(description.title);
    for (MenuEntry& entry : description.menu) {
      State::Entry converted{entry.kind, {}, entry.is_default, entry.enabled,
                             std::move(entry.action), std::move(entry.checked)};
      if (entry.kind != MenuEntryKind::separator) converted.text = menu_text(entry.text);
      state_->menu.push_back(std::move(converted));
    }
  } catch (const std::runtime_error& failure) {
    throw TrayError(std::string("Tepsi ikonunun metinleri çevrilemedi: ") + failure.what());
  }
  state_->image = std::move(description.image);
  if (!state_->image) throw TrayError("Tepsi ikonunun resmi yok.");
}

TrayIcon::~TrayIcon() { stop(); }

void TrayIcon::run_detached(std::function<void()> setup) {
  std::unique_lock lock(state_->mutex);
  if (state_->started || state_->stopped) return;
  state_->started = true;
  state_->setup = std::move(setup);
  try {
    std::thread(State::thread_main, state_).detach();
  } catch (const std::system_error& failure) {
    throw TrayError(std::string("Tepsi iş parçacığı başlatılamadı: ") + failure.what());
  }
  bool settled = state_->changed.wait_for(lock, START_LIMIT, [this] {
    return state_->ready || state_->failure || (state_->stopped && !state_->window);
  });
  if (!settled) throw TrayError("Tepsi ikonu zamanında eklenemedi.");
  if (state_->failure) throw TrayError(*state_->failure);
}

void TrayIcon::set_image(std::shared_ptr<const TrayImage> image) {
  if (!image) return;
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return;
  state_->image = std::move(image);
  if (!state_->added) return;
  NOTIFYICONDATAW data = state_->icon_data(NIF_ICON);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TrayIcon::set_title(const std::string& title) {
  std::wstring wide;
  try {
    wide = windows::widen(title);
  } catch (const std::runtime_error&) {
    return;
  }
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return;
  state_->title = std::move(wide);
  if (!state_->added) return;
  NOTIFYICONDATAW data = state_->icon_data(NIF_TIP | NIF_SHOWTIP);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TrayIcon::stop() {
  HWND window = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    window = state_->window;
    state_->changed.notify_all();
  }
  // The window is destroyed on its own thread; the message only asks for it.
  if (window) PostMessageW(window, WM_TRAY_STOP, 0, 0);
}

bool TrayIcon::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready && !state_->stopped;
}

std::unique_ptr<TrayIcon> create_tray_icon(TrayIconDescription description,
                                           const TrayIconFactory& create) {
  TrayIconFactory attempt = create ? create : [](TrayIconDescription d) {
    return std::make_unique<TrayIcon>(std::move(d));
  };
  TrayIconDescription folded = description;
  for (MenuEntry& entry : folded.menu) entry.text = ascii_safe(entry.text);
  try {
    return attempt(std::move(description));
  } catch (...) {
    _log.warning(std::string("Tepsi ikonu olusturulamadi, ASCII-guvenli metinlerle tekrar "
                             "deneniyor (bazi minimal Linux ortamlarinda ") +
                     std::string(TRAY_COMPONENT) +
                     "'in duz X11 arka ucu Turkce karakterleri desteklemiyor).",
                 std::current_exception());
  }
  return attempt(std::move(folded));
}

}  // namespace trelvo::ui::win32
