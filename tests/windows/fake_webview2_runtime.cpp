// A stand-in for the Evergreen WebView2 runtime's EmbeddedBrowserWebView.dll: Wine has none.
// It is installed in the test prefix as the real one is (a version folder named in the
// registry) and found by the program's own loader. Its environment, controller and web view
// record what the window asks of them and answer on the calling thread's message loop, as the
// runtime does; the test fires the page's events through the Trelvo* exports. A test of the
// whole program cannot call those exports in the program's process: with
// TRELVO_FAKE_WEBVIEW2_RECORD naming a file, each navigation is also appended to it, one line
// each. It is built
// from the program's own declarations, so it shows that they agree with each other, not
// with the system's.
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ui/win32/wv2_abi.hpp"

namespace {

using namespace trelvo::wv2;

#define UNUSED_SLOT(name) \
  HRESULT STDMETHODCALLTYPE name() override { return E_NOTIMPL; }

struct Navigation {
  bool html;
  std::wstring text;
};

std::mutex state_mutex;
std::wstring user_data_folder;
std::vector<Navigation> navigations;
std::vector<int> completions;  // how the next navigations end: -1 success, else the status
LONG environments = 0;
LONG controllers = 0;
LONG closed_controllers = 0;
LONG delivered = 0;
LONG focus_moves = 0;  // navigations whose completion went to the window
int last_permission_state = -1;
BOOL last_handled = FALSE;
BOOL visible = FALSE;
RECT bounds{};
std::wstring download_path;  // where the window put the last download
BOOL download_handled = FALSE;
BOOL download_cancelled = FALSE;
LONG suspended = 0;
LONG resumed = 0;
struct StoredCookie {
  std::wstring name, domain, path;
};
std::vector<StoredCookie> cookies;  // the profile's, as the test stored them
std::vector<std::wstring> deleted_cookies;  // "name domain path" of each deletion asked for
HWND answer_window = nullptr;  // on the window's thread
constexpr UINT WM_ANSWER = WM_APP + 7;

std::wstring environment(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// The navigation as a line of the record file: the URI, or "<NavigateToString>" for content.
// Opened for each line, so that the test reads every line written so far.
void append_to_record(const Navigation& navigation) {
  auto path = environment(L"TRELVO_FAKE_WEBVIEW2_RECORD");
  if (path.empty()) return;
  std::wstring line = navigation.html ? L"<NavigateToString>\n" : navigation.text + L"\n";
  int bytes = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr,
                                  0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), bytes,
                      nullptr, nullptr);
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// Runs the task later on the thread that made the answer window, as the runtime answers.
void later(std::function<void()> task) {
  PostMessageW(answer_window, WM_ANSWER, 0,
               reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
}

LRESULT CALLBACK answer_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_ANSWER) {
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
    (*task)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

template <typename Interface>
class Object : public Interface {
 public:
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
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

 private:
  std::atomic<ULONG> count_{1};
};

template <typename Interface>
struct Ref {
  Interface* pointer = nullptr;
  Ref() = default;
  explicit Ref(Interface* p) : pointer(p) {
    if (pointer) pointer->AddRef();
  }
  Ref(const Ref& other) : Ref(other.pointer) {}
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (pointer) pointer->Release();
  }
};

wchar_t* task_string(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
  return copy;
}

class CompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  explicit CompletedArgs(int status) : status_(status) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = status_ < 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(WebErrorStatus* status) override {
    *status = static_cast<WebErrorStatus>(status_ < 0 ? 0 : status_);
    return S_OK;
  }

 private:
  int status_;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = task_string(uri_);
    return S_OK;
  }
  UNUSED_SLOT(put_NewWindow)
  UNUSED_SLOT(get_NewWindow)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    std::lock_guard lock(state_mutex);
    last_handled = handled;
    return S_OK;
  }

 private:
  std::wstring uri_;
};

class PermissionArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  UNUSED_SLOT(get_Uri)
  HRESULT STDMETHODCALLTYPE get_PermissionKind(PermissionKind* kind) override {
    *kind = PERMISSION_KIND_NOTIFICATIONS;
    return S_OK;
  }
  UNUSED_SLOT(get_IsUserInitiated)
  UNUSED_SLOT(get_State)
  HRESULT STDMETHODCALLTYPE put_State(PermissionState state) override {
    std::lock_guard lock(state_mutex);
    last_permission_state = state;
    return S_OK;
  }
};

class FailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) override {
    *kind = PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    return S_OK;
  }
};

class FakeDownload final : public Object<ICoreWebView2DownloadOperation> {
 public:
  UNUSED_SLOT(add_BytesReceivedChanged)
  UNUSED_SLOT(remove_BytesReceivedChanged)
  UNUSED_SLOT(add_EstimatedEndTimeChanged)
  UNUSED_SLOT(remove_EstimatedEndTimeChanged)
  HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                             EventRegistrationToken* token) override {
    if (changed_) changed_->Release();
    changed_ = handler;
    changed_->AddRef();
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken) override {
    if (changed_) changed_->Release();
    changed_ = nullptr;
    return S_OK;
  }
  UNUSED_SLOT(get_Uri)
  UNUSED_SLOT(get_ContentDisposition)
  UNUSED_SLOT(get_MimeType)
  UNUSED_SLOT(get_TotalBytesToReceive)
  UNUSED_SLOT(get_BytesReceived)
  UNUSED_SLOT(get_EstimatedEndTime)
  UNUSED_SLOT(get_ResultFilePath)
  HRESULT STDMETHODCALLTYPE get_State(DownloadState* state) override {
    *state = state_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_InterruptReason(int* reason) override {
    *reason = state_ == DOWNLOAD_STATE_INTERRUPTED ? 26 : 0;
    return S_OK;
  }
  ~FakeDownload() override {
    if (changed_) changed_->Release();
  }
  void end(DownloadState state) {
    state_ = state;
    if (changed_) changed_->Invoke(this, nullptr);
  }

 private:
  DownloadState state_ = DOWNLOAD_STATE_IN_PROGRESS;
  ICoreWebView2StateChangedEventHandler* changed_ = nullptr;
};

class StartingArgs final : public Object<ICoreWebView2DownloadStartingEventArgs> {
 public:
  StartingArgs(FakeDownload* download, std::wstring path) : download_(download), path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override {
    download_->AddRef();
    *out = download_;
    return S_OK;
  }
  UNUSED_SLOT(get_Cancel)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    std::lock_guard lock(state_mutex);
    download_cancelled = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override;
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
    std::lock_guard lock(state_mutex);
    download_path = path;
    return S_OK;
  }
  UNUSED_SLOT(get_Handled)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    std::lock_guard lock(state_mutex);
    download_handled = handled;
    return S_OK;
  }

 private:
  FakeDownload* download_;
  std::wstring path_;
};

class FakeCookie final : public Object<ICoreWebView2Cookie> {
 public:
  explicit FakeCookie(StoredCookie cookie) : cookie_(std::move(cookie)) {}
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override {
    *name = task_string(cookie_.name);
    return S_OK;
  }
  UNUSED_SLOT(get_Value)
  UNUSED_SLOT(put_Value)
  HRESULT STDMETHODCALLTYPE get_Domain(LPWSTR* domain) override {
    *domain = task_string(cookie_.domain);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* path) override {
    *path = task_string(cookie_.path);
    return S_OK;
  }

 private:
  StoredCookie cookie_;
};

class FakeCookieList final : public Object<ICoreWebView2CookieList> {
 public:
  explicit FakeCookieList(std::vector<StoredCookie> all) : all_(std::move(all)) {}
  HRESULT STDMETHODCALLTYPE get_Count(UINT* count) override {
    *count = static_cast<UINT>(all_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT index, ICoreWebView2Cookie** cookie) override {
    if (index >= all_.size()) return E_INVALIDARG;
    *cookie = new FakeCookie(all_[index]);
    return S_OK;
  }

 private:
  std::vector<StoredCookie> all_;
};

// Lists every stored cookie for an empty URI only: the window asks for the whole profile.
class FakeCookieManager final : public Object<ICoreWebView2CookieManager> {
 public:
  UNUSED_SLOT(CreateCookie)
  UNUSED_SLOT(CopyCookie)
  HRESULT STDMETHODCALLTYPE GetCookies(LPCWSTR uri,
                                       ICoreWebView2GetCookiesCompletedHandler* handler) override {
    if (uri && *uri) return E_NOTIMPL;
    std::vector<StoredCookie> all;
    {
      std::lock_guard lock(state_mutex);
      all = cookies;
    }
    Ref<ICoreWebView2GetCookiesCompletedHandler> keep(handler);
    later([keep, all] {
      auto* list = new FakeCookieList(all);
      keep.pointer->Invoke(S_OK, list);
      list->Release();
    });
    return S_OK;
  }
  UNUSED_SLOT(AddOrUpdateCookie)
  UNUSED_SLOT(DeleteCookie)
  UNUSED_SLOT(DeleteCookies)
  HRESULT STDMETHODCALLTYPE DeleteCookiesWithDomainAndPath(LPCWSTR name, LPCWSTR domain,
                                                           LPCWSTR path) override {
    if (!name || !domain) return E_INVALIDARG;
    std::lock_guard lock(state_mutex);
    deleted_cookies.push_back(std::wstring(name) + L" " + domain + L" " + (path ? path : L""));
    std::erase_if(cookies, [&](const StoredCookie& c) {
      return c.name == name && c.domain == domain && (!path || !*path || c.path == path);
    });
    return S_OK;
  }
  UNUSED_SLOT(DeleteAllCookies)
};

// One registered handler per event is all the window makes.
template <typename Handler>
class Event {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler_) handler_->Release();
    handler_ = handler;
    handler_->AddRef();
    token->value = ++next_;
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    if (handler_ && token.value == next_) {
      handler_->Release();
      handler_ = nullptr;
    }
    return S_OK;
  }
  Handler* get() const { return handler_; }
  ~Event() {
    if (handler_) handler_->Release();
  }

 private:
  Handler* handler_ = nullptr;
  std::int64_t next_ = 0;
};

HRESULT STDMETHODCALLTYPE StartingArgs::get_ResultFilePath(LPWSTR* path) {
  *path = task_string(path_);
  return S_OK;
}

class FakeView final : public Object<ICoreWebView2_4> {
 public:
  ~FakeView() override {
    if (download_) download_->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, IID_WEBVIEW2_4) || IsEqualGUID(iid, IID_WEBVIEW2_3) ||
        IsEqualGUID(iid, IID_WEBVIEW2_2)) {
      *out = static_cast<ICoreWebView2_4*>(this);
      AddRef();
      return S_OK;
    }
    return Object<ICoreWebView2_4>::QueryInterface(iid, out);
  }
  UNUSED_SLOT(get_Settings)
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = task_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    source_ = uri;
    navigated({false, uri});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    source_ = L"about:blank";
    navigated({true, html});
    return S_OK;
  }
  UNUSED_SLOT(add_NavigationStarting)
  UNUSED_SLOT(remove_NavigationStarting)
  UNUSED_SLOT(add_ContentLoading)
  UNUSED_SLOT(remove_ContentLoading)
  UNUSED_SLOT(add_SourceChanged)
  UNUSED_SLOT(remove_SourceChanged)
  UNUSED_SLOT(add_HistoryChanged)
  UNUSED_SLOT(remove_HistoryChanged)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler* handler,
      EventRegistrationToken* token) override {
    return completed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
    return completed_.remove(token);
  }
  UNUSED_SLOT(add_FrameNavigationStarting)
  UNUSED_SLOT(remove_FrameNavigationStarting)
  UNUSED_SLOT(add_FrameNavigationCompleted)
  UNUSED_SLOT(remove_FrameNavigationCompleted)
  UNUSED_SLOT(add_ScriptDialogOpening)
  UNUSED_SLOT(remove_ScriptDialogOpening)
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(
      ICoreWebView2PermissionRequestedEventHandler* handler,
      EventRegistrationToken* token) override {
    return permission_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override {
    return permission_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return failed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
    return failed_.remove(token);
  }
  UNUSED_SLOT(AddScriptToExecuteOnDocumentCreated)
  UNUSED_SLOT(RemoveScriptToExecuteOnDocumentCreated)
  HRESULT STDMETHODCALLTYPE ExecuteScript(
      LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (handler) {
      Ref<ICoreWebView2ExecuteScriptCompletedHandler> keep(handler);
      later([keep] { keep.pointer->Invoke(S_OK, L"null"); });
    }
    return S_OK;
  }
  UNUSED_SLOT(CapturePreview)
  HRESULT STDMETHODCALLTYPE Reload() override {
    navigated({false, L"reload"});
    return S_OK;
  }
  UNUSED_SLOT(PostWebMessageAsJson)
  UNUSED_SLOT(PostWebMessageAsString)
  UNUSED_SLOT(add_WebMessageReceived)
  UNUSED_SLOT(remove_WebMessageReceived)
  UNUSED_SLOT(CallDevToolsProtocolMethod)
  UNUSED_SLOT(get_BrowserProcessId)
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) override {
    *can = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) override {
    *can = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GoBack() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return S_OK; }
  UNUSED_SLOT(GetDevToolsProtocolEventReceiver)
  UNUSED_SLOT(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* handler,
      EventRegistrationToken* token) override {
    return new_window_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
    return new_window_.remove(token);
  }
  UNUSED_SLOT(add_DocumentTitleChanged)
  UNUSED_SLOT(remove_DocumentTitleChanged)
  UNUSED_SLOT(get_DocumentTitle)
  UNUSED_SLOT(AddHostObjectToScript)
  UNUSED_SLOT(RemoveHostObjectFromScript)
  UNUSED_SLOT(OpenDevToolsWindow)
  UNUSED_SLOT(add_ContainsFullScreenElementChanged)
  UNUSED_SLOT(remove_ContainsFullScreenElementChanged)
  UNUSED_SLOT(get_ContainsFullScreenElement)
  UNUSED_SLOT(add_WebResourceRequested)
  UNUSED_SLOT(remove_WebResourceRequested)
  UNUSED_SLOT(AddWebResourceRequestedFilter)
  UNUSED_SLOT(RemoveWebResourceRequestedFilter)
  UNUSED_SLOT(add_WindowCloseRequested)
  UNUSED_SLOT(remove_WindowCloseRequested)
  UNUSED_SLOT(add_WebResourceResponseReceived)
  UNUSED_SLOT(remove_WebResourceResponseReceived)
  UNUSED_SLOT(NavigateWithWebResourceRequest)
  UNUSED_SLOT(add_DOMContentLoaded)
  UNUSED_SLOT(remove_DOMContentLoaded)
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager** manager) override {
    *manager = new FakeCookieManager;
    return S_OK;
  }
  UNUSED_SLOT(get_Environment)
  // As the runtime: only a view that is not visible may sleep.
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler* handler) override {
    if (visible) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    {
      std::lock_guard lock(state_mutex);
      ++suspended;
    }
    Ref<ICoreWebView2TrySuspendCompletedHandler> keep(handler);
    later([keep] { keep.pointer->Invoke(S_OK, TRUE); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Resume() override {
    std::lock_guard lock(state_mutex);
    ++resumed;
    return S_OK;
  }
  UNUSED_SLOT(get_IsSuspended)
  UNUSED_SLOT(SetVirtualHostNameToFolderMapping)
  UNUSED_SLOT(ClearVirtualHostNameToFolderMapping)
  UNUSED_SLOT(add_FrameCreated)
  UNUSED_SLOT(remove_FrameCreated)
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                                 EventRegistrationToken* token) override {
    return starting_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken token) override {
    return starting_.remove(token);
  }

  void fire(int event, const std::wstring& text) {
    if (event == 0 && failed_.get()) {
      auto* args = new FailedArgs;
      failed_.get()->Invoke(this, args);
      args->Release();
    } else if (event == 1 && new_window_.get()) {
      auto* args = new NewWindowArgs(text);
      new_window_.get()->Invoke(this, args);
      args->Release();
    } else if (event == 2 && permission_.get()) {
      auto* args = new PermissionArgs;
      permission_.get()->Invoke(this, args);
      args->Release();
    } else if (event == 3 && starting_.get()) {
      if (download_) download_->Release();
      download_ = new FakeDownload;
      auto* args = new StartingArgs(download_, text);
      starting_.get()->Invoke(this, args);
      args->Release();
    } else if (event == 4 && download_) {
      download_->end(text == L"ok" ? DOWNLOAD_STATE_COMPLETED : DOWNLOAD_STATE_INTERRUPTED);
    }
  }

 private:
  void navigated(Navigation navigation) {
    int status = -1;
    {
      std::lock_guard lock(state_mutex);
      append_to_record(navigation);
      navigations.push_back(std::move(navigation));
      if (!completions.empty()) {
        status = completions.front();
        completions.erase(completions.begin());
      }
    }
    Ref<FakeView> keep(this);
    auto complete = [keep, status] {
      if (auto* handler = keep.pointer->completed_.get()) {
        auto* args = new CompletedArgs(status);
        handler->Invoke(keep.pointer, args);
        args->Release();
      }
      InterlockedIncrement(&delivered);
    };
    later(complete);
  }

  std::wstring source_;
  Event<ICoreWebView2NavigationCompletedEventHandler> completed_;
  Event<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  Event<ICoreWebView2PermissionRequestedEventHandler> permission_;
  Event<ICoreWebView2ProcessFailedEventHandler> failed_;
  Event<ICoreWebView2DownloadStartingEventHandler> starting_;
  FakeDownload* download_ = nullptr;
};

FakeView* current_view = nullptr;  // the newest controller's, on the window's thread

class FakeController final : public Object<ICoreWebView2Controller> {
 public:
  FakeController() : view_(new FakeView) { current_view = view_; }
  ~FakeController() override {
    if (current_view == view_) current_view = nullptr;
    view_->Release();
  }
  UNUSED_SLOT(get_IsVisible)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL shown) override {
    std::lock_guard lock(state_mutex);
    visible = shown;
    return S_OK;
  }
  UNUSED_SLOT(get_Bounds)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT rectangle) override {
    std::lock_guard lock(state_mutex);
    bounds = rectangle;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) override {
    *factor = zoom_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override {
    zoom_ = factor;
    return S_OK;
  }
  UNUSED_SLOT(add_ZoomFactorChanged)
  UNUSED_SLOT(remove_ZoomFactorChanged)
  UNUSED_SLOT(SetBoundsAndZoomFactor)
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override {
    InterlockedIncrement(&focus_moves);
    return S_OK;
  }
  UNUSED_SLOT(add_MoveFocusRequested)
  UNUSED_SLOT(remove_MoveFocusRequested)
  UNUSED_SLOT(add_GotFocus)
  UNUSED_SLOT(remove_GotFocus)
  UNUSED_SLOT(add_LostFocus)
  UNUSED_SLOT(remove_LostFocus)
  UNUSED_SLOT(add_AcceleratorKeyPressed)
  UNUSED_SLOT(remove_AcceleratorKeyPressed)
  UNUSED_SLOT(get_ParentWindow)
  UNUSED_SLOT(put_ParentWindow)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (current_view == view_) current_view = nullptr;
    InterlockedIncrement(&closed_controllers);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    view_->AddRef();
    *view = view_;
    return S_OK;
  }

 private:
  FakeView* view_;
  double zoom_ = 1.0;
};

class FakeEnvironment final : public Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!IsWindow(parent) || !handler) return E_INVALIDARG;
    InterlockedIncrement(&controllers);
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> keep(handler);
    later([keep] {
      auto* controller = new FakeController;
      keep.pointer->Invoke(S_OK, controller);
      controller->Release();
    });
    return S_OK;
  }
};

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int runtime_kind, LPCWSTR folder, IUnknown*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Installed (0) or a fixed-version folder (1).
  if (!handler || (runtime_kind != 0 && runtime_kind != 1)) return E_INVALIDARG;
  if (!answer_window) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = answer_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TrelvoFakeWebView2";
    RegisterClassExW(&window_class);
    answer_window = CreateWindowExW(0, L"TrelvoFakeWebView2", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  {
    std::lock_guard lock(state_mutex);
    user_data_folder = folder ? folder : L"";
  }
  InterlockedIncrement(&environments);
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> keep(handler);
  later([keep] {
    auto* environment = new FakeEnvironment;
    keep.pointer->Invoke(S_OK, environment);
    environment->Release();
  });
  return S_OK;
}

__declspec(dllexport) void WINAPI TrelvoFakeWv2Counts(LONG* made_environments,
                                                      LONG* made_controllers, LONG* closed,
                                                      LONG* completed, LONG* focused) {
  *completed = delivered;
  *focused = focus_moves;
  *made_environments = environments;
  *made_controllers = controllers;
  *closed = closed_controllers;
}

__declspec(dllexport) void WINAPI TrelvoFakeWv2Folder(wchar_t* out, DWORD size) {
  std::lock_guard lock(state_mutex);
  lstrcpynW(out, user_data_folder.c_str(), static_cast<int>(size));
}

__declspec(dllexport) UINT32 WINAPI TrelvoFakeWv2NavigationCount() {
  std::lock_guard lock(state_mutex);
  return static_cast<UINT32>(navigations.size());
}

// The navigation's text, cut to the buffer.
__declspec(dllexport) BOOL WINAPI TrelvoFakeWv2Navigation(UINT32 index, BOOL* html, wchar_t* out,
                                                          DWORD size) {
  std::lock_guard lock(state_mutex);
  if (index >= navigations.size()) return FALSE;
  *html = navigations[index].html;
  lstrcpynW(out, navigations[index].text.c_str(), static_cast<int>(size));
  return TRUE;
}

// How the next navigation ends: -1 with success, else with that web error status.
__declspec(dllexport) void WINAPI TrelvoFakeWv2NextCompletion(int status) {
  std::lock_guard lock(state_mutex);
  completions.push_back(status);
}

// On the window's thread: 0 the page's process ends, 1 the page asks for a new window with
// the URI, 2 the page asks for the notification permission, 3 a download starts with the text
// as the runtime's own path for it, 4 that download ends ("ok": completed, else interrupted).
__declspec(dllexport) void WINAPI TrelvoFakeWv2Fire(int event, const wchar_t* text) {
  std::wstring copy = text ? text : L"";
  later([event, copy] {
    if (current_view) current_view->fire(event, copy);
  });
}

__declspec(dllexport) void WINAPI TrelvoFakeWv2Answers(int* permission_state, BOOL* handled,
                                                       BOOL* shown, RECT* last_bounds) {
  std::lock_guard lock(state_mutex);
  *permission_state = last_permission_state;
  *handled = last_handled;
  *shown = visible;
  *last_bounds = bounds;
}

__declspec(dllexport) void WINAPI TrelvoFakeWv2Download(wchar_t* path, DWORD size, BOOL* handled,
                                                       BOOL* cancelled) {
  std::lock_guard lock(state_mutex);
  lstrcpynW(path, download_path.c_str(), static_cast<int>(size));
  *handled = download_handled;
  *cancelled = download_cancelled;
}

__declspec(dllexport) void WINAPI TrelvoFakeWv2Sleeps(LONG* suspends, LONG* resumes) {
  std::lock_guard lock(state_mutex);
  *suspends = suspended;
  *resumes = resumed;
}

__declspec(dllexport) void WINAPI TrelvoFakeWv2StoreCookie(const wchar_t* name,
                                                           const wchar_t* domain,
                                                           const wchar_t* path) {
  std::lock_guard lock(state_mutex);
  cookies.push_back({name, domain, path});
}

// The deletions asked for so far, one "name domain path" a line, cut to the buffer.
__declspec(dllexport) void WINAPI TrelvoFakeWv2DeletedCookies(wchar_t* out, DWORD size) {
  std::lock_guard lock(state_mutex);
  std::wstring all;
  for (const auto& line : deleted_cookies) all += line + L"\n";
  lstrcpynW(out, all.c_str(), static_cast<int>(size));
}

}  // extern "C"
