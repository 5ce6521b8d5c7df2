#include "ui/win32/login_dialog.hpp"

#include <windows.h>

#include <oleacc.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/resources.hpp"
#include "core/sign_in_form.hpp"
#include "platform/windows/windows_text.hpp"
#include "ui/win32/com_scope.hpp"

namespace trelvo::ui::win32 {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.auth"};

constexpr const char* HEADING = "Trelvo Masaüstü Bildirimleri";
constexpr int HEADING_POINTS = 12;
constexpr const wchar_t* DIALOG_FONT = L"Segoe UI";
constexpr WORD DIALOG_FONT_POINTS = 9;

// The pixel sizes of the layout in dialog units, for Segoe UI 9 at 96 DPI (one unit is about
// 1.75 pixels across and 1.875 down); the system scales them with its font and DPI.
constexpr short FRAME_X = 9;          // 16 px
constexpr short FRAME_Y = 9;          // 16 px
constexpr short CELL_X = 7;           // 12 px
constexpr short CELL_Y = 3;           // 6 px
constexpr short ENTRY_WIDTH = 128;    // 32 average characters: 4 units each
constexpr short ENTRY_HEIGHT = 14;
constexpr short LABEL_WIDTH = 40;
constexpr short LINE_HEIGHT = 8;
constexpr short HEADING_HEIGHT = 12;
constexpr short STATUS_WIDTH = 183;   // wraps at 320 px
constexpr short BUTTON_SPACE_ABOVE = 2;  // 4 px
constexpr short BUTTON_X = 3;         // 6 px
constexpr short BUTTON_WIDTH = 56;
constexpr short BUTTON_HEIGHT = 14;

constexpr UINT WM_RUN_POSTED = WM_APP + 1;

// The status line is a live region, which screen readers read out when it changes. mingw-w64's
// headers have neither name: EVENT_OBJECT_LIVEREGIONCHANGED of winuser.h, and
// LiveSetting_Property_GUID of UIAutomationCoreApi.h with Assertive of its LiveSetting.
constexpr DWORD EVENT_LIVE_REGION_CHANGED = 0x8019;
constexpr GUID LIVE_SETTING_PROPERTY = {
    0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
constexpr LONG LIVE_SETTING_ASSERTIVE = 2;

// Overwrites the bytes before they are released, so the password does not linger in freed memory.
template <typename Text>
void wipe(Text& text) {
  SecureZeroMemory(text.data(), text.size() * sizeof(typename Text::value_type));
  text.clear();
}

std::wstring window_text(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(),
                                                      static_cast<int>(text.size()))));
  return text;
}

// Rounds towards minus infinity, also when the window is larger than the screen.
int floor_half(int value) { return value >= 0 ? value / 2 : -((1 - value) / 2); }

// A DLGTEMPLATEEX with its items, written field by field.
class TemplateWriter {
 public:
  void header(DWORD style, DWORD ex_style, short width, short height, const std::wstring& title) {
    word(1);       // dlgVer
    word(0xFFFF);  // signature: the extended template
    dword(0);      // helpID
    dword(ex_style);
    dword(style);
    count_at_ = bytes_.size();
    word(0);  // cDlgItems, counted as items are added
    shorts({0, 0, width, height});
    word(0);  // no menu
    word(0);  // the dialog class
    text(title);
    word(DIALOG_FONT_POINTS);
    word(FW_NORMAL);
    bytes_.push_back(FALSE);  // italic
    bytes_.push_back(DEFAULT_CHARSET);
    text(DIALOG_FONT);
  }

  // `kind` is the predefined class's atom: 0x80 button, 0x81 edit, 0x82 static.
  void item(WORD kind, int id, DWORD style, short x, short y, short width, short height,
            const std::wstring& title = {}) {
    align();
    dword(0);  // helpID
    dword(0);  // exStyle
    dword(style | WS_CHILD | WS_VISIBLE);
    shorts({x, y, width, height});
    dword(static_cast<DWORD>(id));
    word(0xFFFF);
    word(kind);
    text(title);
    word(0);  // no creation data
    auto* count = reinterpret_cast<WORD*>(bytes_.data() + count_at_);
    ++*count;
  }

  // DWORD-aligned, as DialogBoxIndirect requires.
  const DLGTEMPLATE* get() {
    storage_.assign((bytes_.size() + 3) / 4, 0);
    std::memcpy(storage_.data(), bytes_.data(), bytes_.size());
    return reinterpret_cast<const DLGTEMPLATE*>(storage_.data());
  }

 private:
  void word(WORD value) { append(&value, sizeof value); }
  void dword(DWORD value) { append(&value, sizeof value); }
  void shorts(std::initializer_list<short> values) {
    for (short value : values) append(&value, sizeof value);
  }
  void text(const std::wstring& value) { append(value.c_str(), (value.size() + 1) * sizeof(wchar_t)); }
  void append(const void* data, std::size_t size) {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), begin, begin + size);
  }
  void align() {
    while (bytes_.size() % 4) bytes_.push_back(0);
  }

  std::vector<std::uint8_t> bytes_;
  std::vector<DWORD> storage_;
  std::size_t count_at_ = 0;
};

constexpr WORD BUTTON = 0x80;
constexpr WORD EDIT = 0x81;
constexpr WORD STATIC = 0x82;

// Rows top to bottom; the status row's height grows with its text at run time.
struct Layout {
  static constexpr short frame_width = CELL_X + STATUS_WIDTH + CELL_X;
  static constexpr short entry_column = frame_width - (CELL_X + ENTRY_WIDTH + CELL_X);
  static constexpr short width = FRAME_X + frame_width + FRAME_X;
  static constexpr short heading_y = FRAME_Y + CELL_Y;
  static constexpr short email_y = heading_y + HEADING_HEIGHT + 2 * CELL_Y;
  static constexpr short password_y = email_y + ENTRY_HEIGHT + 2 * CELL_Y;
  static constexpr short status_y = password_y + ENTRY_HEIGHT + 2 * CELL_Y;
  static constexpr short buttons_y = status_y + LINE_HEIGHT + CELL_Y + BUTTON_SPACE_ABOVE;
  static constexpr short height = buttons_y + BUTTON_HEIGHT + FRAME_Y;
  static constexpr short buttons_x = (width - 2 * (BUTTON_X + BUTTON_WIDTH + BUTTON_X)) / 2;
};

struct FontDeleter {
  void operator()(HFONT font) const { DeleteObject(font); }
};
using Font = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using Icon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

// Work posted to the dialog's thread (the sign-in form's outcome); dropped once the dialog is
// gone, as a message posted to a destroyed window would be.
struct Channel {
  std::mutex mutex;
  HWND dialog = nullptr;
  std::vector<std::function<void()>> work;

  // Any thread.
  void post(std::function<void()> work_item) {
    std::lock_guard lock(mutex);
    if (!dialog) return;
    work.push_back(std::move(work_item));
    PostMessageW(dialog, WM_RUN_POSTED, 0, 0);
  }
};

class Dialog {
 public:
  Dialog(std::string base_url, std::filesystem::path icon_path)
      : icon_path_(std::move(icon_path)),
        form_(
            std::move(base_url),
            [channel = channel_](std::function<void()> work) { channel->post(std::move(work)); },
            [this](const auth::SignInView& view) { show(view); }) {}

  std::optional<auth::LoginResult> run();

 private:
  static INT_PTR CALLBACK procedure(HWND dialog, UINT message, WPARAM w, LPARAM l) noexcept;
  INT_PTR handle(UINT message, WPARAM w, LPARAM l);
  void initialise();
  void apply_window_icon();
  void mark_live_region();
  void do_login();
  void do_cancel();
  void show(const auth::SignInView& view);
  void set_status(const std::string& text);
  void close(INT_PTR code);
  HWND item(int id) const { return GetDlgItem(dialog_, id); }

  std::filesystem::path icon_path_;
  HWND dialog_ = nullptr;
  Font heading_font_;
  Icon big_icon_;
  Icon small_icon_;
  ComScope com_;
  Microsoft::WRL::ComPtr<IAccPropServices> annotations_;
  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
  int status_height_ = 0;  // pixels, as laid out now
  std::optional<auth::LoginResult> result_;
  auth::SignInForm form_;
};

std::optional<auth::LoginResult> Dialog::run() {
  TemplateWriter writer;
  writer.header(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, WS_EX_TOPMOST,
                Layout::width, Layout::height, windows::widen(LOGIN_WINDOW_TITLE));
  writer.item(STATIC, LOGIN_HEADING, SS_CENTER | SS_NOPREFIX, FRAME_X + CELL_X, Layout::heading_y,
              STATUS_WIDTH, HEADING_HEIGHT, windows::widen(HEADING));
  const short label_x = FRAME_X + Layout::entry_column - CELL_X - LABEL_WIDTH;
  const short entry_x = FRAME_X + Layout::entry_column + CELL_X;
  const short label_offset = (ENTRY_HEIGHT - LINE_HEIGHT) / 2;
  // Each label comes right before its field: Alt with the underlined letter reaches the field,
  // and screen readers name the field after it.
  writer.item(STATIC, LOGIN_EMAIL_LABEL, SS_RIGHT, label_x, Layout::email_y + label_offset,
              LABEL_WIDTH, LINE_HEIGHT, L"&E-posta:");
  writer.item(EDIT, LOGIN_EMAIL, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_GROUP, entry_x,
              Layout::email_y, ENTRY_WIDTH, ENTRY_HEIGHT);
  writer.item(STATIC, LOGIN_PASSWORD_LABEL, SS_RIGHT, label_x, Layout::password_y + label_offset,
              LABEL_WIDTH, LINE_HEIGHT, windows::widen("&Şifre:"));
  writer.item(EDIT, LOGIN_PASSWORD, ES_AUTOHSCROLL | ES_PASSWORD | WS_BORDER | WS_TABSTOP,
              entry_x, Layout::password_y, ENTRY_WIDTH, ENTRY_HEIGHT);
  writer.item(STATIC, LOGIN_STATUS, SS_CENTER | SS_NOPREFIX, FRAME_X + CELL_X, Layout::status_y,
              STATUS_WIDTH, LINE_HEIGHT);
  writer.item(BUTTON, LOGIN_SIGN_IN, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP,
              Layout::buttons_x + BUTTON_X, Layout::buttons_y, BUTTON_WIDTH, BUTTON_HEIGHT,
              windows::widen("Giriş Yap"));
  writer.item(BUTTON, LOGIN_CANCEL, BS_PUSHBUTTON | WS_TABSTOP,
              Layout::buttons_x + 3 * BUTTON_X + BUTTON_WIDTH, Layout::buttons_y, BUTTON_WIDTH,
              BUTTON_HEIGHT, windows::widen("İptal"));

  INT_PTR code = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), writer.get(), nullptr,
                                         procedure, reinterpret_cast<LPARAM>(this));
  if (code == -1) {
    _log.error("Giriş penceresi açılamadı: " + windows::error_text(GetLastError()), nullptr);
    return std::nullopt;
  }
  return std::move(result_);
}

INT_PTR CALLBACK Dialog::procedure(HWND dialog, UINT message, WPARAM w, LPARAM l) noexcept {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(dialog, DWLP_USER, l);
    reinterpret_cast<Dialog*>(l)->dialog_ = dialog;
  }
  auto* self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (!self) return FALSE;
  try {
    return self->handle(message, w, l);
  } catch (...) {
    _log.error(auth::SIGN_IN_UNEXPECTED);
    return FALSE;
  }
}

INT_PTR Dialog::handle(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_INITDIALOG:
      initialise();
      return FALSE;  // the focus is set already
    case WM_COMMAND:
      if (HIWORD(w) != BN_CLICKED) return FALSE;
      if (LOWORD(w) == LOGIN_SIGN_IN) do_login();
      if (LOWORD(w) == LOGIN_CANCEL) do_cancel();
      return TRUE;
    case WM_CLOSE:
      do_cancel();
      return TRUE;
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(l) != item(LOGIN_STATUS)) return FALSE;
      SetTextColor(reinterpret_cast<HDC>(w), RGB(255, 0, 0));
      SetBkColor(reinterpret_cast<HDC>(w), GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_RUN_POSTED: {
      std::vector<std::function<void()>> work;
      {
        std::lock_guard lock(channel_->mutex);
        work.swap(channel_->work);
      }
      for (auto& item : work) item();
      return TRUE;
    }
    case WM_DESTROY: {
      if (annotations_) annotations_->ClearHwndProps(item(LOGIN_STATUS), OBJID_CLIENT,
                                                     CHILDID_SELF, &LIVE_SETTING_PROPERTY, 1);
      std::vector<std::function<void()>> dropped;
      std::lock_guard lock(channel_->mutex);
      channel_->dialog = nullptr;
      dropped.swap(channel_->work);
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void Dialog::initialise() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->dialog = dialog_;
  }
  apply_window_icon();
  auto* base = reinterpret_cast<HFONT>(SendMessageW(dialog_, WM_GETFONT, 0, 0));
  LOGFONTW heading{};
  if (base && GetObjectW(base, sizeof heading, &heading)) {
    // The dialog's font is scaled for the DPI already; the heading keeps its proportion.
    heading.lfHeight = MulDiv(heading.lfHeight, HEADING_POINTS, DIALOG_FONT_POINTS);
    heading.lfWeight = FW_BOLD;
    heading_font_.reset(CreateFontIndirectW(&heading));
    if (heading_font_)
      SendMessageW(item(LOGIN_HEADING), WM_SETFONT, reinterpret_cast<WPARAM>(heading_font_.get()),
                   FALSE);
  }
  SendMessageW(item(LOGIN_PASSWORD), EM_SETPASSWORDCHAR, L'*', 0);
  mark_live_region();
  RECT status{};
  GetWindowRect(item(LOGIN_STATUS), &status);
  status_height_ = status.bottom - status.top;

  RECT frame{};
  GetWindowRect(dialog_, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const int screen_width = GetSystemMetrics(SM_CXSCREEN);
  const int screen_height = GetSystemMetrics(SM_CYSCREEN);
  // Only a request: the system may refuse to keep it above, and that is fine.
  SetWindowPos(dialog_, HWND_TOPMOST, floor_half(screen_width - width),
               floor_half(screen_height - height), 0, 0, SWP_NOSIZE);
  SetFocus(item(LOGIN_EMAIL));
}

void Dialog::apply_window_icon() {
  std::filesystem::path path =
      icon_path_.empty() ? resources::asset_path("icon.ico") : icon_path_;
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return;
  auto load = [&path](int size_metric) {
    int size = GetSystemMetrics(size_metric);
    return Icon(static_cast<HICON>(
        LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE)));
  };
  big_icon_ = load(SM_CXICON);
  small_icon_ = load(SM_CXSMICON);
  if (!big_icon_ || !small_icon_) {
    DWORD code = GetLastError();
    _log.warning("Pencere ikonu (" + path.string() + ") ayarlanamadı.",
                 std::make_exception_ptr(std::runtime_error(windows::error_text(code))));
    big_icon_.reset();
    small_icon_.reset();
    return;
  }
  SendMessageW(dialog_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_.get()));
  SendMessageW(dialog_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_.get()));
}

// Without COM, or where the system has no annotations, the moved focus still tells of a failure.
void Dialog::mark_live_region() {
  if (!com_.usable() ||
      FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IAccPropServices,
                              reinterpret_cast<void**>(annotations_.GetAddressOf()))))
    return;
  VARIANT assertive{};
  assertive.vt = VT_I4;
  assertive.lVal = LIVE_SETTING_ASSERTIVE;
  if (FAILED(annotations_->SetHwndProp(item(LOGIN_STATUS), OBJID_CLIENT, CHILDID_SELF,
                                       LIVE_SETTING_PROPERTY, assertive)))
    annotations_.Reset();
}

void Dialog::do_login() {
  std::wstring password = window_text(item(LOGIN_PASSWORD));
  std::string narrow_password = windows::narrow(password);
  wipe(password);
  form_.do_login(windows::narrow(window_text(item(LOGIN_EMAIL))), narrow_password);
  wipe(narrow_password);
}

void Dialog::show(const auth::SignInView& view) {
  if (view.result) {
    result_ = view.result;
    close(IDOK);
    return;
  }
  for (int id : {LOGIN_SIGN_IN, LOGIN_EMAIL, LOGIN_PASSWORD}) EnableWindow(item(id), !view.busy);
  set_status(view.status);
  NotifyWinEvent(EVENT_LIVE_REGION_CHANGED, item(LOGIN_STATUS), OBJID_CLIENT, CHILDID_SELF);
  if (view.focus != auth::SignInField::none) {
    HWND field = item(view.focus == auth::SignInField::email ? LOGIN_EMAIL : LOGIN_PASSWORD);
    // As Tab would: the dialog manager moves the default button back and selects the text.
    SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(field), TRUE);
    SendMessageW(field, EM_SETSEL, 0, -1);
  } else if (!view.busy && !GetFocus()) {
    // A disabled control lost the focus; give it back to the first field.
    SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item(LOGIN_EMAIL)), TRUE);
  }
}

void Dialog::do_cancel() {
  form_.do_cancel();
  result_.reset();
  close(IDCANCEL);
}

// The status line wraps within its width and the window grows or shrinks to hold its lines.
void Dialog::set_status(const std::string& text) {
  HWND status = item(LOGIN_STATUS);
  std::wstring wide = windows::widen(text);
  SetWindowTextW(status, wide.c_str());
  RECT bounds{};
  GetClientRect(status, &bounds);
  HDC context = GetDC(status);
  auto* font = reinterpret_cast<HFONT>(SendMessageW(status, WM_GETFONT, 0, 0));
  HGDIOBJ previous = SelectObject(context, font);
  RECT needed = bounds;
  DrawTextW(context, wide.empty() ? L" " : wide.c_str(), -1, &needed,
            DT_CALCRECT | DT_WORDBREAK | DT_CENTER | DT_NOPREFIX);
  SelectObject(context, previous);
  ReleaseDC(status, context);
  RECT one_line{0, 0, 0, LINE_HEIGHT};
  MapDialogRect(dialog_, &one_line);
  const int height = std::max<int>(needed.bottom - needed.top, one_line.bottom);
  const int grow = height - status_height_;
  if (grow == 0) return;
  status_height_ = height;
  SetWindowPos(status, nullptr, 0, 0, bounds.right - bounds.left, height,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  for (int id : {LOGIN_SIGN_IN, LOGIN_CANCEL}) {
    HWND button = item(id);
    RECT place{};
    GetWindowRect(button, &place);
    MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&place), 2);
    SetWindowPos(button, nullptr, place.left, place.top + grow, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  RECT frame{};
  GetWindowRect(dialog_, &frame);
  SetWindowPos(dialog_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top + grow,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Dialog::close(INT_PTR code) {
  // Clears the field's own buffer of the password before the window goes.
  SetWindowTextW(item(LOGIN_PASSWORD), L"");
  EndDialog(dialog_, code);
}

}  // namespace

LoginDialog::LoginDialog(std::string base_url, LoginDialogOptions options)
    : base_url_(std::move(base_url)), options_(std::move(options)) {}

std::optional<auth::LoginResult> LoginDialog::run() {
  Dialog dialog(base_url_, options_.icon_path);
  return dialog.run();
}

}  // namespace trelvo::ui::win32
