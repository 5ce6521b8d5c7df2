// The web-view window on Windows: a top-level Win32 window around a WebView2 controller, loaded
// through our own declarations and loader. What the window does is core/webview.cpp's; here
// are the system's calls and the events that report to it. Without a WebView2 runtime the
// window is never shown and a show opens the service in the default browser instead.

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/toolkit.hpp"
#include "core/webview.hpp"
#include "platform/windows/windows_text.hpp"
#include "ui/win32/no_runtime.hpp"
#include "ui/win32/ui_thread.hpp"
#include "ui/win32/wv2_abi.hpp"
#include "ui/win32/wv2_loader.hpp"

namespace trelvo::webview {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.webview"};

constexpr wchar_t WINDOW_CLASS[] = L"TrelvoWebWindow";
constexpr UINT_PTR LEAVE_TIMER = 1;
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPEDWINDOW;
constexpr COLORREF BACKGROUND = RGB(0x0b, 0x0d, 0x17);  // the loading page's

using windows::narrow;
using windows::widen;

struct Releaser {
  void operator()(IUnknown* object) const {
    if (object) object->Release();
  }
};
template <typename Interface>
using ComPtr = std::unique_ptr<Interface, Releaser>;

std::string taken_string(LPWSTR text) {
  if (!text) return {};
  std::string result = narrow(text);
  CoTaskMemFree(text);
  return result;
}

// A COM handler that forwards Invoke to a function; the runtime holds its own references.
template <typename Interface, typename... Args>
class Handler final : public Interface {
 public:
  Handler(const GUID& iid, std::function<void(Args...)> invoke)
      : iid_(iid), invoke_(std::move(invoke)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // A handler that removes itself would otherwise free its function while it runs.
    AddRef();
    try {
      invoke_(args...);
    } catch (...) {
      _log.error("WebView2 olayı işlenemedi.", std::current_exception());
    }
    Release();
    return S_OK;
  }

 private:
  ~Handler() = default;
  GUID iid_;
  std::function<void(Args...)> invoke_;
  std::atomic<ULONG> count_{1};
};

template <typename Interface, typename... Args>
ComPtr<Interface> make_handler(const GUID& iid,
                               std::type_identity_t<std::function<void(Args...)>> invoke) {
  return ComPtr<Interface>(new Handler<Interface, Args...>(iid, std::move(invoke)));
}

std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return std::string(code) + " " + windows::error_text(static_cast<DWORD>(result));
}

// The scheme, host and port of a URL: all that a log line tells of a page, whose address may
// carry a one-time secret.
std::string origin_of(const std::string& uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return uri.substr(0, uri.find(':'));
  return uri.substr(0, uri.find_first_of("/?#", scheme_end + 3));
}

// Waits for the shell; on a thread of the caller's.
void shell_open(const std::string& uri) {
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring wide;
  try {
    wide = widen(uri);
  } catch (...) {
  }
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32)
    _log.warning("Bağlantı varsayılan programla açılamadı (" + origin_of(uri) + "): " +
                 windows::error_text(GetLastError()));
  if (SUCCEEDED(com)) CoUninitialize();
}

void open_in_default_program(const std::string& uri) {
  platform::start_detached([uri] { shell_open(uri); });
}

std::filesystem::path download_directory() {
  PWSTR folder = nullptr;
  std::filesystem::path path;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder)) && folder)
    path = folder;
  CoTaskMemFree(folder);
  if (path.empty()) path = platform::home_dir() / "Downloads";
  return path;
}

std::string permission_kind(wv2::PermissionKind kind) {
  switch (kind) {
    case wv2::PERMISSION_KIND_NOTIFICATIONS: return "bildirim";
    case wv2::PERMISSION_KIND_GEOLOCATION: return "konum";
    case wv2::PERMISSION_KIND_CAMERA:
    case wv2::PERMISSION_KIND_MICROPHONE: return "kamera/mikrofon";
    case wv2::PERMISSION_KIND_CLIPBOARD_READ: return "pano";
    default: return "diğer";
  }
}

// The one environment of the process, with the user data folder of the first session; later
// sessions reuse it. Main thread only; never released, as the runtime's library stays too.
struct Environment {
  wv2::Runtime runtime;
  std::wstring folder;
  ComPtr<wv2::ICoreWebView2Environment> environment;
  bool creating = false;
  std::optional<HRESULT> failure;
  std::vector<std::function<void(wv2::ICoreWebView2Environment*, HRESULT)>> waiting;
};

Environment* process_environment = nullptr;

void with_environment(const wv2::Runtime& runtime, const std::wstring& folder,
                      std::function<void(wv2::ICoreWebView2Environment*, HRESULT)> then) {
  if (!process_environment) process_environment = new Environment{runtime, folder, {}, false, {}, {}};
  auto& state = *process_environment;
  if (state.environment || state.failure) {
    if (state.folder != folder)
      _log.warning("WebView2 ortamı zaten başka bir veri klasörüyle açık; o klasör kullanılıyor.");
    then(state.environment.get(), state.failure.value_or(S_OK));
    return;
  }
  state.waiting.push_back(std::move(then));
  if (state.creating) return;
  state.creating = true;
  auto handler = make_handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                              HRESULT, wv2::ICoreWebView2Environment*>(
      wv2::IID_ENVIRONMENT_COMPLETED_HANDLER,
      [](HRESULT result, wv2::ICoreWebView2Environment* environment) {
        auto& state = *process_environment;
        state.creating = false;
        if (SUCCEEDED(result) && environment) {
          environment->AddRef();
          state.environment.reset(environment);
        } else {
          state.failure = FAILED(result) ? result : E_POINTER;
        }
        auto waiting = std::move(state.waiting);
        state.waiting.clear();
        for (auto& next : waiting) next(state.environment.get(), state.failure.value_or(S_OK));
      });
  HRESULT started = wv2::create_environment(state.runtime, folder, handler.get());
  if (FAILED(started)) {
    state.creating = false;
    state.failure = started;
    auto waiting = std::move(state.waiting);
    state.waiting.clear();
    for (auto& next : waiting) next(nullptr, started);
  }
}

ATOM register_window_class(WNDPROC procedure) {
  static ATOM atom = [procedure] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = CreateSolidBrush(BACKGROUND);
    window_class.lpszClassName = WINDOW_CLASS;
    return RegisterClassExW(&window_class);
  }();
  return atom;
}

// The GUI thread's message loop, with and without a runtime.
class Win32LoopEngine : public WindowEngine {
 protected:
  explicit Win32LoopEngine(WindowOptions window_options)
      : WindowEngine(std::move(window_options)) {
    ui::win32::UiThread::main();
  }

 private:
  void post_impl(std::function<void()> task) override {
    if (!ui::win32::UiThread::main().post(std::move(task)))
      _log.error("Pencere işlemi sıraya konamadı.");
  }
  void run_loop_impl() override {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  void quit_loop_impl() override { PostQuitMessage(0); }
};

class Win32WindowEngine final : public Win32LoopEngine {
 public:
  Win32WindowEngine(WindowOptions window_options, wv2::Runtime runtime);
  ~Win32WindowEngine() override;

 private:
  void build_view_impl(bool private_mode, const std::string& storage_dir) override;
  bool has_view_impl() const override { return view_built_; }
  std::optional<std::string> set_icon_impl(const std::string& path) override;
  void first_present_impl() override;
  void present_impl(const std::optional<std::string>&) override;
  void deiconify_impl() override {
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  }
  void minimise_impl() override { ShowWindow(window_, SW_MINIMIZE); }
  void hide_impl() override { ShowWindow(window_, SW_HIDE); }
  void destroy_impl() override { DestroyWindow(window_); }
  bool visible_impl() const override { return window_ && IsWindowVisible(window_); }
  void load_uri_impl(const std::string& uri) override { start_navigation(uri, {false, widen(uri)}); }
  void load_html_impl(const std::string& html) override {
    start_navigation("about:blank", {true, widen(html)});
  }
  void reload_impl() override {
    if (view_) view_->Reload();
  }
  std::optional<std::string> uri_impl() const override;
  bool loading_impl() const override { return loading_; }
  double zoom_impl() const override;
  void set_zoom_impl(double level) override {
    if (controller_) controller_->put_ZoomFactor(level);
  }
  void go_back_impl() override;
  void go_forward_impl() override;
  void open_externally_impl(const std::string& uri) override { open_in_default_program(uri); }
  void evaluate_impl(const std::string& script,
                     std::function<void(std::optional<std::string>)> done) override;
  // A hidden page is put to sleep whole, never left: nothing needs asking.
  void ask_to_leave_impl() override {}
  void remove_cookies_impl(const std::string& host,
                           std::function<void(std::optional<std::string>)> done) override;
  void release_content_impl() override;
  bool suspends_content_impl() const override { return sleeper_ != nullptr; }
  void resume_content_impl() override {
    if (sleeper_) sleeper_->Resume();
  }
  void start_timer_impl(std::chrono::milliseconds period) override {
    SetTimer(window_, LEAVE_TIMER, static_cast<UINT>(period.count()), nullptr);
  }
  void stop_timer_impl() override { KillTimer(window_, LEAVE_TIMER); }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam,
                                      LPARAM lparam) noexcept;
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void controller_created(HRESULT result, wv2::ICoreWebView2Controller* controller);
  void subscribe();
  void subscribe_downloads();
  void resize_view();
  void release_view();
  struct Navigation {
    bool html = false;
    std::wstring text;
  };
  void start_navigation(std::string shown, Navigation navigation);
  void navigate_view(const Navigation& navigation);
  // The monitor the window is on, in its own pixels (the program is per-monitor aware, V2).
  struct Screen {
    RECT work;
    UINT dpi;
  };
  Screen screen() const;
  Size scaled(int width, int height, UINT dpi) const;
  SIZE decorations(UINT dpi) const;

  wv2::Runtime runtime_;
  HWND window_ = nullptr;
  bool view_built_ = false;
  ComPtr<wv2::ICoreWebView2Controller> controller_;
  ComPtr<wv2::ICoreWebView2> view_;
  std::vector<std::pair<HRESULT (STDMETHODCALLTYPE wv2::ICoreWebView2::*)(wv2::EventRegistrationToken),
                        wv2::EventRegistrationToken>>
      subscriptions_;
  ComPtr<wv2::ICoreWebView2_4> downloads_;
  ComPtr<wv2::ICoreWebView2_3> sleeper_;
  wv2::EventRegistrationToken download_token_{};
  // What was asked of the view before its controller arrived: the last navigation wins.
  std::optional<Navigation> queued_;
  std::optional<std::string> requested_uri_;
  bool loading_ = false;
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
};

Win32WindowEngine::Win32WindowEngine(WindowOptions window_options, wv2::Runtime runtime)
    : Win32LoopEngine(std::move(window_options)), runtime_(std::move(runtime)) {
  // WebView2 answers only on a single-threaded apartment; kept for the life of the thread.
  static const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (apartment == RPC_E_CHANGED_MODE)
    _log.warning("Pencere iş parçacığı tek iş parçacıklı COM bölmesinde değil; WebView2 "
                 "çalışmayabilir.");
  register_window_class(window_proc);
  window_ = CreateWindowExW(0, WINDOW_CLASS, widen(options().title).c_str(), WINDOW_STYLE,
                            CW_USEDEFAULT, CW_USEDEFAULT, options().width, options().height,
                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!window_)
    throw WindowError("Pencere oluşturulamadı: " + windows::error_text(GetLastError()));
}

Win32WindowEngine::~Win32WindowEngine() {
  if (big_icon_) DestroyIcon(big_icon_);
  if (small_icon_) DestroyIcon(small_icon_);
}

void Win32WindowEngine::build_view_impl(bool private_mode, const std::string& storage_dir) {
  view_built_ = true;
  if (private_mode || storage_dir.empty())
    _log.warning("WebView2 her zaman bir veri klasörü kullanır; programın varsayılanı kullanılıyor.");
  std::wstring folder = storage_dir.empty() ? std::wstring() : widen(storage_dir);
  if (!folder.empty()) {
    std::error_code failure;
    std::filesystem::create_directories(std::filesystem::path(folder), failure);
    if (failure)
      _log.warning("Web verileri klasörü oluşturulamadı (" + storage_dir + "): " + failure.message());
  }
  std::weak_ptr<WindowEngine> weak = weak_from_this();
  with_environment(runtime_, folder,
                   [weak](wv2::ICoreWebView2Environment* environment, HRESULT result) {
    auto self = std::static_pointer_cast<Win32WindowEngine>(weak.lock());
    if (!self || self->is_destroyed()) return;
    if (!environment) {
      _log.error("WebView2 ortamı oluşturulamadı: " + hresult_text(result));
      return;
    }
    auto handler = make_handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                HRESULT, wv2::ICoreWebView2Controller*>(
        wv2::IID_CONTROLLER_COMPLETED_HANDLER,
        [weak](HRESULT result, wv2::ICoreWebView2Controller* controller) {
          auto self = std::static_pointer_cast<Win32WindowEngine>(weak.lock());
          if (self) self->controller_created(result, controller);
        });
    HRESULT started = environment->CreateCoreWebView2Controller(self->window_, handler.get());
    if (FAILED(started)) _log.error("WebView2 denetleyicisi oluşturulamadı: " + hresult_text(started));
  });
}

void Win32WindowEngine::controller_created(HRESULT result,
                                           wv2::ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller) {
    _log.error("WebView2 denetleyicisi oluşturulamadı: " + hresult_text(result));
    return;
  }
  if (is_destroyed()) {
    controller->Close();
    return;
  }
  controller->AddRef();
  controller_.reset(controller);
  wv2::ICoreWebView2* view = nullptr;
  if (FAILED(controller->get_CoreWebView2(&view)) || !view) {
    _log.error("WebView2 görünümü alınamadı.");
    return;
  }
  view_.reset(view);
  wv2::ICoreWebView2_3* sleeper = nullptr;
  if (SUCCEEDED(view_->QueryInterface(wv2::IID_WEBVIEW2_3, reinterpret_cast<void**>(&sleeper))))
    sleeper_.reset(sleeper);
  else
    _log.warning("WebView2 çalışma ortamı sayfayı uyutamıyor; gizli pencerenin sayfası "
                 "bellekte kalacak.");
  subscribe();
  resize_view();
  controller_->put_IsVisible(IsWindowVisible(window_));
  if (queued_) {
    auto navigation = std::move(*queued_);
    queued_.reset();
    navigate_view(navigation);
  }
}

void Win32WindowEngine::subscribe() {
  std::weak_ptr<WindowEngine> weak = weak_from_this();
  auto self_of = [](const std::weak_ptr<WindowEngine>& owner) {
    return std::static_pointer_cast<Win32WindowEngine>(owner.lock());
  };
  wv2::EventRegistrationToken token{};

  auto completed = make_handler<wv2::ICoreWebView2NavigationCompletedEventHandler,
                                wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs*>(
      wv2::IID_NAVIGATION_COMPLETED_HANDLER,
      [weak, self_of](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
        auto self = self_of(weak);
        if (!self || self->is_destroyed() || !args) return;
        self->loading_ = false;
        BOOL success = FALSE;
        args->get_IsSuccess(&success);
        if (!success) {
          wv2::WebErrorStatus status{};
          args->get_WebErrorStatus(&status);
          if (status != wv2::WEB_ERROR_STATUS_OPERATION_CANCELED) return;
          // The cancelled load's own end: marked, then ended as a load that counts for nothing.
          self->load_cancelled();
          self->load_finished();
          return;
        }
        self->load_committed();
        self->load_finished();
      });
  if (SUCCEEDED(view_->add_NavigationCompleted(completed.get(), &token)))
    subscriptions_.emplace_back(&wv2::ICoreWebView2::remove_NavigationCompleted, token);

  auto new_window = make_handler<wv2::ICoreWebView2NewWindowRequestedEventHandler,
                                 wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
      wv2::IID_NEW_WINDOW_REQUESTED_HANDLER,
      [weak, self_of](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
        auto self = self_of(weak);
        if (!args) return;
        // Never a second web view, whatever becomes of the request.
        args->put_Handled(TRUE);
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        auto text = taken_string(uri);
        if (self && !self->is_destroyed()) self->new_window_requested(text);
      });
  if (SUCCEEDED(view_->add_NewWindowRequested(new_window.get(), &token)))
    subscriptions_.emplace_back(&wv2::ICoreWebView2::remove_NewWindowRequested, token);

  auto permission = make_handler<wv2::ICoreWebView2PermissionRequestedEventHandler,
                                 wv2::ICoreWebView2*, wv2::ICoreWebView2PermissionRequestedEventArgs*>(
      wv2::IID_PERMISSION_REQUESTED_HANDLER,
      [weak, self_of](wv2::ICoreWebView2*, wv2::ICoreWebView2PermissionRequestedEventArgs* args) {
        if (!args) return;
        args->put_State(wv2::PERMISSION_STATE_DENY);
        wv2::PermissionKind kind = wv2::PERMISSION_KIND_UNKNOWN;
        args->get_PermissionKind(&kind);
        if (auto self = self_of(weak)) self->permission_refused(permission_kind(kind));
      });
  if (SUCCEEDED(view_->add_PermissionRequested(permission.get(), &token)))
    subscriptions_.emplace_back(&wv2::ICoreWebView2::remove_PermissionRequested, token);

  auto failed = make_handler<wv2::ICoreWebView2ProcessFailedEventHandler, wv2::ICoreWebView2*,
                             wv2::ICoreWebView2ProcessFailedEventArgs*>(
      wv2::IID_PROCESS_FAILED_HANDLER,
      [weak, self_of](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) {
        auto self = self_of(weak);
        if (!self || self->is_destroyed() || !args) return;
        wv2::ProcessFailedKind kind{};
        args->get_ProcessFailedKind(&kind);
        // Only the page's own process: an unresponsive one recovers or fails on its own.
        if (kind != wv2::PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return;
        self->process_ended({false});
      });
  if (SUCCEEDED(view_->add_ProcessFailed(failed.get(), &token)))
    subscriptions_.emplace_back(&wv2::ICoreWebView2::remove_ProcessFailed, token);
  subscribe_downloads();
}

// Each download goes under the Downloads folder with our safe, unique name, without the
// runtime's own dialog; its end is told as the GTK window tells it.
void Win32WindowEngine::subscribe_downloads() {
  wv2::ICoreWebView2_4* newer = nullptr;
  if (FAILED(view_->QueryInterface(wv2::IID_WEBVIEW2_4, reinterpret_cast<void**>(&newer))) ||
      !newer) {
    _log.warning("WebView2 çalışma ortamı indirmeleri bildirmiyor; indirmeler onun "
                 "varsayılanıyla kaydedilecek.");
    return;
  }
  downloads_.reset(newer);
  std::weak_ptr<WindowEngine> weak = weak_from_this();
  auto starting = make_handler<wv2::ICoreWebView2DownloadStartingEventHandler, wv2::ICoreWebView2*,
                               wv2::ICoreWebView2DownloadStartingEventArgs*>(
      wv2::IID_DOWNLOAD_STARTING_HANDLER,
      [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2DownloadStartingEventArgs* args) {
        if (!args) return;
        LPWSTR suggested = nullptr;
        args->get_ResultFilePath(&suggested);
        auto name = std::filesystem::path(windows::widen(taken_string(suggested))).filename();
        std::filesystem::path path;
        try {
          path = reserve_download(weak, download_directory(), narrow(name.wstring()));
          HRESULT put = args->put_ResultFilePath(path.wstring().c_str());
          if (FAILED(put)) throw WindowError(hresult_text(put));
        } catch (...) {
          _log.warning("İndirilen dosya için yer belirlenemedi.", std::current_exception());
          args->put_Cancel(TRUE);
          download_done(weak, path, true, "");
          return;
        }
        args->put_Handled(TRUE);
        wv2::ICoreWebView2DownloadOperation* raw = nullptr;
        if (FAILED(args->get_DownloadOperation(&raw)) || !raw) return;
        ComPtr<wv2::ICoreWebView2DownloadOperation> operation(raw);
        auto token = std::make_shared<wv2::EventRegistrationToken>();
        auto changed = make_handler<wv2::ICoreWebView2StateChangedEventHandler,
                                    wv2::ICoreWebView2DownloadOperation*, IUnknown*>(
            wv2::IID_DOWNLOAD_STATE_CHANGED_HANDLER,
            [weak, path, token](wv2::ICoreWebView2DownloadOperation* sender, IUnknown*) {
              wv2::DownloadState state = wv2::DOWNLOAD_STATE_IN_PROGRESS;
              if (!sender || FAILED(sender->get_State(&state)) ||
                  state == wv2::DOWNLOAD_STATE_IN_PROGRESS)
                return;
              std::string error;
              if (state == wv2::DOWNLOAD_STATE_INTERRUPTED) {
                int reason = 0;
                sender->get_InterruptReason(&reason);
                error = "kesildi, neden " + std::to_string(reason);
              }
              sender->remove_StateChanged(*token);
              download_done(weak, path, state != wv2::DOWNLOAD_STATE_COMPLETED, error);
            });
        operation->add_StateChanged(changed.get(), token.get());
      });
  if (FAILED(downloads_->add_DownloadStarting(starting.get(), &download_token_))) downloads_.reset();
}

void Win32WindowEngine::release_view() {
  if (view_)
    for (auto& [remove, token] : subscriptions_) (view_.get()->*remove)(token);
  subscriptions_.clear();
  if (downloads_) downloads_->remove_DownloadStarting(download_token_);
  downloads_.reset();
  sleeper_.reset();
  view_.reset();
  if (controller_) controller_->Close();
  controller_.reset();
}

void Win32WindowEngine::resize_view() {
  if (!controller_) return;
  RECT bounds{};
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

std::optional<std::string> Win32WindowEngine::set_icon_impl(const std::string& path) {
  auto wide = widen(path);
  auto load = [&](int size) {
    return static_cast<HICON>(LoadImageW(nullptr, wide.c_str(), IMAGE_ICON, size, size,
                                         LR_LOADFROMFILE));
  };
  HICON big = load(GetSystemMetrics(SM_CXICON));
  HICON small = load(GetSystemMetrics(SM_CXSMICON));
  if (!big || !small) {
    auto error = windows::error_text(GetLastError());
    if (big) DestroyIcon(big);
    if (small) DestroyIcon(small);
    return error;
  }
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  if (big_icon_) DestroyIcon(big_icon_);
  if (small_icon_) DestroyIcon(small_icon_);
  big_icon_ = big;
  small_icon_ = small;
  return std::nullopt;
}

Win32WindowEngine::Screen Win32WindowEngine::screen() const {
  Screen found{{}, GetDpiForWindow(window_)};
  if (found.dpi == 0) found.dpi = USER_DEFAULT_SCREEN_DPI;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST);
  if (monitor && GetMonitorInfoW(monitor, &info))
    found.work = info.rcWork;
  else
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &found.work, 0);
  return found;
}

Size Win32WindowEngine::scaled(int width, int height, UINT dpi) const {
  return {MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
          MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
}

SIZE Win32WindowEngine::decorations(UINT dpi) const {
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectExForDpi(&frame, WINDOW_STYLE, FALSE, 0, dpi);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

void Win32WindowEngine::first_present_impl() {
  auto [area, dpi] = screen();
  auto frame = decorations(dpi);
  Size size = fitted_size(scaled(options().width, options().height, dpi),
                          {area.right - area.left, area.bottom - area.top},
                          {frame.cx, frame.cy}, scaled(options().min_width, options().min_height, dpi));
  int width = size.width + frame.cx;
  int height = size.height + frame.cy;
  SetWindowPos(window_, nullptr, area.left + std::max(0L, (area.right - area.left - width) / 2),
               area.top + std::max(0L, (area.bottom - area.top - height) / 2), width, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(window_, SW_SHOWNORMAL);
  SetForegroundWindow(window_);
}

void Win32WindowEngine::present_impl(const std::optional<std::string>&) {
  if (!IsWindowVisible(window_)) ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
}

void Win32WindowEngine::start_navigation(std::string shown, Navigation navigation) {
  requested_uri_ = std::move(shown);
  loading_ = true;
  if (!view_) {
    queued_ = std::move(navigation);
    return;
  }
  navigate_view(navigation);
}

void Win32WindowEngine::navigate_view(const Navigation& navigation) {
  HRESULT result = navigation.html ? view_->NavigateToString(navigation.text.c_str())
                                   : view_->Navigate(navigation.text.c_str());
  if (FAILED(result)) throw WindowError("Sayfa açılamadı: " + hresult_text(result));
}

// The runtime answers later; its "no" (a page playing media, say) leaves the page awake.
void Win32WindowEngine::release_content_impl() {
  if (!sleeper_) {
    content_released(false);
    return;
  }
  std::weak_ptr<WindowEngine> weak = weak_from_this();
  auto handler = make_handler<wv2::ICoreWebView2TrySuspendCompletedHandler, HRESULT, BOOL>(
      wv2::IID_TRY_SUSPEND_COMPLETED_HANDLER, [weak](HRESULT result, BOOL suspended) {
        auto self = std::static_pointer_cast<Win32WindowEngine>(weak.lock());
        if (self && !self->is_destroyed()) self->content_released(SUCCEEDED(result) && suspended);
      });
  HRESULT started = sleeper_->TrySuspend(handler.get());
  if (FAILED(started)) {
    _log.warning("Gizli pencerenin sayfası uyutulamadı: " + hresult_text(started));
    content_released(false);
  }
}

// The runtime lists the profile's cookies later, on this thread; those the host is sent go by
// name, domain and path, as the runtime deletes none by domain alone.
void Win32WindowEngine::remove_cookies_impl(
    const std::string& host, std::function<void(std::optional<std::string>)> done) {
  if (!view_) return done("web görünümü yok");
  wv2::ICoreWebView2_2* newer = nullptr;
  if (FAILED(view_->QueryInterface(wv2::IID_WEBVIEW2_2, reinterpret_cast<void**>(&newer))) ||
      !newer)
    return done("WebView2 çalışma ortamı çerezleri yönetemiyor");
  ComPtr<wv2::ICoreWebView2_2> view(newer);
  wv2::ICoreWebView2CookieManager* raw = nullptr;
  HRESULT got = view->get_CookieManager(&raw);
  if (FAILED(got) || !raw) return done("çerez deposu alınamadı: " + hresult_text(got));
  std::shared_ptr<wv2::ICoreWebView2CookieManager> manager(raw, Releaser{});
  auto handler = make_handler<wv2::ICoreWebView2GetCookiesCompletedHandler, HRESULT,
                              wv2::ICoreWebView2CookieList*>(
      wv2::IID_GET_COOKIES_COMPLETED_HANDLER,
      [manager, host, done](HRESULT result, wv2::ICoreWebView2CookieList* list) {
        if (FAILED(result) || !list) return done("çerezler okunamadı: " + hresult_text(result));
        UINT count = 0;
        if (FAILED(list->get_Count(&count))) count = 0;
        for (UINT i = 0; i < count; ++i) {
          wv2::ICoreWebView2Cookie* item = nullptr;
          if (FAILED(list->GetValueAtIndex(i, &item)) || !item) continue;
          ComPtr<wv2::ICoreWebView2Cookie> cookie(item);
          LPWSTR name = nullptr, domain = nullptr, path = nullptr;
          cookie->get_Name(&name);
          cookie->get_Domain(&domain);
          cookie->get_Path(&path);
          std::string name_text = taken_string(name), domain_text = taken_string(domain),
                      path_text = taken_string(path);
          if (!domain_covers_host(domain_text, host)) continue;
          HRESULT deleted = manager->DeleteCookiesWithDomainAndPath(
              widen(name_text).c_str(), widen(domain_text).c_str(), widen(path_text).c_str());
          if (FAILED(deleted)) return done("çerez silinemedi: " + hresult_text(deleted));
        }
        done(std::nullopt);
      });
  HRESULT started = manager->GetCookies(L"", handler.get());
  if (FAILED(started)) done("çerezler okunamadı: " + hresult_text(started));
}

std::optional<std::string> Win32WindowEngine::uri_impl() const {
  if (!view_) return requested_uri_;
  LPWSTR source = nullptr;
  if (FAILED(view_->get_Source(&source)) || !source) return requested_uri_;
  return taken_string(source);
}

double Win32WindowEngine::zoom_impl() const {
  double factor = 1.0;
  if (controller_) controller_->get_ZoomFactor(&factor);
  return factor;
}

void Win32WindowEngine::go_back_impl() {
  BOOL can = FALSE;
  if (view_ && SUCCEEDED(view_->get_CanGoBack(&can)) && can) view_->GoBack();
}

void Win32WindowEngine::go_forward_impl() {
  BOOL can = FALSE;
  if (view_ && SUCCEEDED(view_->get_CanGoForward(&can)) && can) view_->GoForward();
}

void Win32WindowEngine::evaluate_impl(const std::string& script,
                                      std::function<void(std::optional<std::string>)> done) {
  if (!view_) {
    if (done) done(std::nullopt);
    return;
  }
  auto handler = make_handler<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
      wv2::IID_EXECUTE_SCRIPT_COMPLETED_HANDLER, [done](HRESULT result, LPCWSTR json) {
        if (!done) return;
        std::optional<std::string> text;
        if (SUCCEEDED(result) && json) {
          auto value = nlohmann::json::parse(narrow(json), nullptr, false);
          if (value.is_string()) text = value.get<std::string>();
        }
        done(std::move(text));
      });
  view_->ExecuteScript(widen(script).c_str(), handler.get());
}

LRESULT CALLBACK Win32WindowEngine::window_proc(HWND window, UINT message, WPARAM wparam,
                                                LPARAM lparam) noexcept {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    // Messages come before CreateWindowExW returns the handle.
    static_cast<Win32WindowEngine*>(create->lpCreateParams)->window_ = window;
  }
  auto* self = reinterpret_cast<Win32WindowEngine*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  try {
    return self->handle(message, wparam, lparam);
  } catch (...) {
    _log.error("Pencere iletisi işlenemedi.", std::current_exception());
    return DefWindowProcW(window, message, wparam, lparam);
  }
}

LRESULT Win32WindowEngine::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      if (closing()) DestroyWindow(window_);
      return 0;
    case WM_DESTROY:
      release_view();
      KillTimer(window_, LEAVE_TIMER);
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      window_ = nullptr;
      closed();
      return 0;
    case WM_SIZE:
      resize_view();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // The page's pop-ups (select lists, tooltips) are placed from the window's position.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(wv2::MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_GETMINMAXINFO: {
      // Never more than the monitor's work area holds, whatever its scale.
      auto [area, dpi] = screen();
      auto frame = decorations(dpi);
      Size least = fitted_minimum(scaled(options().min_width, options().min_height, dpi),
                                  {area.right - area.left, area.bottom - area.top},
                                  {frame.cx, frame.cy});
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = least.width + frame.cx;
      info->ptMinTrackSize.y = least.height + frame.cy;
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the size that the system suggests for it.
      auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SHOWWINDOW:
      if (controller_) controller_->put_IsVisible(wparam ? TRUE : FALSE);
      if (wparam)
        window_shown();
      else
        window_hidden();
      break;
    case WM_TIMER:
      if (wparam == LEAVE_TIMER) leave_timer_fired();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

// No runtime: no window either. The loop serves the posted operations; a show opens the
// service in the default browser: the page asked for last when it was never opened, else the
// service's address (the origin of the pages asked for, which the session keeps to the service).
class BrowserWindowEngine final : public Win32LoopEngine {
 public:
  explicit BrowserWindowEngine(WindowOptions window_options)
      : Win32LoopEngine(std::move(window_options)) {}

 private:
  void build_view_impl(bool, const std::string&) override { built_ = true; }
  bool has_view_impl() const override { return built_; }
  std::optional<std::string> set_icon_impl(const std::string&) override { return std::nullopt; }
  void first_present_impl() override {}
  void present_impl(const std::optional<std::string>&) override;
  void deiconify_impl() override {}
  void minimise_impl() override {}
  void hide_impl() override {}
  void destroy_impl() override { closed(); }
  bool visible_impl() const override { return false; }
  void load_uri_impl(const std::string& uri) override;
  void load_html_impl(const std::string&) override {}
  void reload_impl() override {}
  std::optional<std::string> uri_impl() const override { return last_uri_; }
  bool loading_impl() const override { return false; }
  double zoom_impl() const override { return 1.0; }
  void set_zoom_impl(double) override {}
  void go_back_impl() override {}
  void go_forward_impl() override {}
  void open_externally_impl(const std::string& uri) override { open_in_default_program(uri); }
  bool opens_in_browser() const override { return true; }
  void evaluate_impl(const std::string&,
                     std::function<void(std::optional<std::string>)> done) override {
    if (done) done(std::nullopt);
  }
  void ask_to_leave_impl() override {}
  void release_content_impl() override { content_released(false); }
  void start_timer_impl(std::chrono::milliseconds) override {}
  void stop_timer_impl() override {}

  bool built_ = false;
  std::optional<std::string> unopened_;
  std::optional<std::string> last_uri_;
  std::optional<std::string> service_;
};

void BrowserWindowEngine::load_uri_impl(const std::string& uri) {
  last_uri_ = uri;
  if (classify_external_uri(uri) != ExternalTarget::browser) return;
  unopened_ = uri;
  service_ = origin_of(uri) + "/";
}

void BrowserWindowEngine::present_impl(const std::optional<std::string>&) {
  auto target = std::exchange(unopened_, std::nullopt);
  // The pages come from the session off this thread (it may ask the service), and open in
  // their order: the sign-in before the page that needs it.
  platform::start_detached([pages_for = options().browser_pages, target, service = service_] {
    std::vector<std::string> pages;
    if (pages_for)
      pages = pages_for(target);
    else if (target || service)
      pages.push_back(target ? *target : *service);
    if (pages.empty()) {
      _log.warning("Tarayıcıda açılacak Trelvo adresi henüz bilinmiyor.");
      return;
    }
    for (const auto& page : pages) {
      _log.info("WebView2 olmadığından Trelvo varsayılan tarayıcıda açılıyor: " + origin_of(page));
      shell_open(page);
    }
  });
}

}  // namespace

std::shared_ptr<WindowEngine> make_window_engine(WindowOptions options) {
  auto search = wv2::find_runtime();
  if (search.runtime) {
    _log.info("WebView2 çalışma ortamı: " + narrow(search.runtime->library));
    return std::make_shared<Win32WindowEngine>(std::move(options), std::move(*search.runtime));
  }
  ui::win32::report_missing_runtime(search.too_old_version);
  return std::make_shared<BrowserWindowEngine>(std::move(options));
}

}  // namespace trelvo::webview
