#pragma once
// The few WebView2 interfaces that the web window calls, written for this program: the SDK is
// not available to the build. Each interface has its slots up to the last one called; slots
// in between that are never called are placeholders of the right count, so that the vtable
// offsets stay right. Windows builds only.
//
// Every slot index and every IID was checked against two public sources (docs/windows.md,
// "WebView2 declarations"):
//   [A] idl2go (github.com/leaanthony/idl2go), Go vtables generated from the WebView2 IDL:
//       webview2/ICoreWebView2*.go.
//   [B] xcgui (github.com/twgh/xcgui), Go bindings with vtables: edge/ICoreWebView2*.go.
//   [C] WebView4Delphi (github.com/salvadordf/WebView4Delphi): source/uWVTypeLibrary.pas,
//       its IID constants and enumeration values.
//   [D] the same IID in further public interop code, found by exact search.
//   [E] WebView.Avalonia (github.com/AvaloniaDeveloperOrg/WebView.Avalonia) and
//       Webviews.Avalonia.AGPL (github.com/DotNet-AGPL/Webviews.Avalonia.AGPL), C# interop
//       from the SDK's type library: Microsoft.Web.WebView2.Core/Raw/ICoreWebView2*.cs, its
//       [Guid] attributes and vtable gaps.
// Slot numbers count IUnknown's three first (0 to 2).

#include <unknwn.h>
#include <windows.h>

#include <cstdint>

namespace trelvo::wv2 {

// The runtime version of the first SDK release with every interface and slot below (1.0.622,
// runtime 86.0.616.0): an older runtime is refused.
inline constexpr wchar_t MINIMUM_RUNTIME_VERSION[] = L"86.0.616.0";

struct EventRegistrationToken {
  std::int64_t value;
};

// A slot that is never called; only its place in the vtable matters.
#define TRELVO_WV2_UNUSED(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

enum WebErrorStatus : int {
  WEB_ERROR_STATUS_OPERATION_CANCELED = 14,  // [C][D]
};
inline constexpr int MOVE_FOCUS_REASON_PROGRAMMATIC = 0;  // [C][D]
enum PermissionState : int { PERMISSION_STATE_DEFAULT = 0, PERMISSION_STATE_ALLOW = 1,
                             PERMISSION_STATE_DENY = 2 };
enum PermissionKind : int {
  PERMISSION_KIND_UNKNOWN = 0,
  PERMISSION_KIND_MICROPHONE = 1,
  PERMISSION_KIND_CAMERA = 2,
  PERMISSION_KIND_GEOLOCATION = 3,
  PERMISSION_KIND_NOTIFICATIONS = 4,
  PERMISSION_KIND_OTHER_SENSORS = 5,
  PERMISSION_KIND_CLIPBOARD_READ = 6,
};
enum ProcessFailedKind : int {
  PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
  PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
  PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
};

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Event arguments: only read, never implemented here.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;           // 3
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(WebErrorStatus* status) = 0;  // 4
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;              // 3
  TRELVO_WV2_UNUSED(put_NewWindow);                                        // 4
  TRELVO_WV2_UNUSED(get_NewWindow);                                        // 5
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;         // 6
};

struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
  TRELVO_WV2_UNUSED(get_Uri);                                                     // 3
  virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(PermissionKind* kind) = 0;  // 4
  TRELVO_WV2_UNUSED(get_IsUserInitiated);                                         // 5
  TRELVO_WV2_UNUSED(get_State);                                                   // 6
  virtual HRESULT STDMETHODCALLTYPE put_State(PermissionState state) = 0;          // 7
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;  // 3
};

// Handlers this program implements: IUnknown and one Invoke (slot 3).
// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D} [C][D]
inline constexpr GUID IID_ENVIRONMENT_COMPLETED_HANDLER{
    0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;
};
// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C} [C][D]
inline constexpr GUID IID_CONTROLLER_COMPLETED_HANDLER{
    0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result,
                                           ICoreWebView2Controller* controller) = 0;
};
// {D33A35BF-1C49-4F98-93AB-006E0533FE1C} [C][D]
inline constexpr GUID IID_NAVIGATION_COMPLETED_HANDLER{
    0xD33A35BF, 0x1C49, 0x4F98, {0x93, 0xAB, 0x00, 0x6E, 0x05, 0x33, 0xFE, 0x1C}};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};
// {D4C185FE-C81C-4989-97AF-2D3FA7AB5651} [C][D]
inline constexpr GUID IID_NEW_WINDOW_REQUESTED_HANDLER{
    0xD4C185FE, 0xC81C, 0x4989, {0x97, 0xAF, 0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51}};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};
// {15E1C6A3-C72A-4DF3-91D7-D097FBEC6BFD} [C][D]
inline constexpr GUID IID_PERMISSION_REQUESTED_HANDLER{
    0x15E1C6A3, 0xC72A, 0x4DF3, {0x91, 0xD7, 0xD0, 0x97, 0xFB, 0xEC, 0x6B, 0xFD}};
struct ICoreWebView2PermissionRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2PermissionRequestedEventArgs* args) = 0;
};
// {79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1} [C][D]
inline constexpr GUID IID_PROCESS_FAILED_HANDLER{
    0x79E0AEA4, 0x990B, 0x42D9, {0xAA, 0x1D, 0x0F, 0xCC, 0x2E, 0x5B, 0xC7, 0xF1}};
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;
};
// {49511172-CC67-4BCA-9923-137112F4C4CC} [C][D]; the result is the script's value as JSON.
inline constexpr GUID IID_EXECUTE_SCRIPT_COMPLETED_HANDLER{
    0x49511172, 0xCC67, 0x4BCA, {0x99, 0x23, 0x13, 0x71, 0x12, 0xF4, 0xC4, 0xCC}};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) = 0;
};

// ICoreWebView2Environment: only its first slot.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(  // 3
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// ICoreWebView2Controller: slots 3 to 25.
struct ICoreWebView2Controller : IUnknown {
  TRELVO_WV2_UNUSED(get_IsVisible);                                          // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;         // 4
  TRELVO_WV2_UNUSED(get_Bounds);                                             // 5
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;             // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;      // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;       // 8
  TRELVO_WV2_UNUSED(add_ZoomFactorChanged);                                  // 9
  TRELVO_WV2_UNUSED(remove_ZoomFactorChanged);                               // 10
  TRELVO_WV2_UNUSED(SetBoundsAndZoomFactor);                                 // 11
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;               // 12
  TRELVO_WV2_UNUSED(add_MoveFocusRequested);                                 // 13
  TRELVO_WV2_UNUSED(remove_MoveFocusRequested);                              // 14
  TRELVO_WV2_UNUSED(add_GotFocus);                                           // 15
  TRELVO_WV2_UNUSED(remove_GotFocus);                                        // 16
  TRELVO_WV2_UNUSED(add_LostFocus);                                          // 17
  TRELVO_WV2_UNUSED(remove_LostFocus);                                       // 18
  TRELVO_WV2_UNUSED(add_AcceleratorKeyPressed);                              // 19
  TRELVO_WV2_UNUSED(remove_AcceleratorKeyPressed);                           // 20
  TRELVO_WV2_UNUSED(get_ParentWindow);                                       // 21
  TRELVO_WV2_UNUSED(put_ParentWindow);                                       // 22
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;  // 23
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                             // 24
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;  // 25
};

// ICoreWebView2: slots 3 to 45.
struct ICoreWebView2 : IUnknown {
  TRELVO_WV2_UNUSED(get_Settings);                                              // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                // 4
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                  // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;         // 6
  TRELVO_WV2_UNUSED(add_NavigationStarting);                                    // 7
  TRELVO_WV2_UNUSED(remove_NavigationStarting);                                 // 8
  TRELVO_WV2_UNUSED(add_ContentLoading);                                        // 9
  TRELVO_WV2_UNUSED(remove_ContentLoading);                                     // 10
  TRELVO_WV2_UNUSED(add_SourceChanged);                                         // 11
  TRELVO_WV2_UNUSED(remove_SourceChanged);                                      // 12
  TRELVO_WV2_UNUSED(add_HistoryChanged);                                        // 13
  TRELVO_WV2_UNUSED(remove_HistoryChanged);                                     // 14
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(                    // 15
      ICoreWebView2NavigationCompletedEventHandler* handler,
      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(                 // 16
      EventRegistrationToken token) = 0;
  TRELVO_WV2_UNUSED(add_FrameNavigationStarting);                               // 17
  TRELVO_WV2_UNUSED(remove_FrameNavigationStarting);                            // 18
  TRELVO_WV2_UNUSED(add_FrameNavigationCompleted);                              // 19
  TRELVO_WV2_UNUSED(remove_FrameNavigationCompleted);                           // 20
  TRELVO_WV2_UNUSED(add_ScriptDialogOpening);                                   // 21
  TRELVO_WV2_UNUSED(remove_ScriptDialogOpening);                                // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(                    // 23
      ICoreWebView2PermissionRequestedEventHandler* handler,
      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(                 // 24
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(                          // 25
      ICoreWebView2ProcessFailedEventHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(                       // 26
      EventRegistrationToken token) = 0;
  TRELVO_WV2_UNUSED(AddScriptToExecuteOnDocumentCreated);                       // 27
  TRELVO_WV2_UNUSED(RemoveScriptToExecuteOnDocumentCreated);                    // 28
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(                              // 29
      LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  TRELVO_WV2_UNUSED(CapturePreview);                                            // 30
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                               // 31
  TRELVO_WV2_UNUSED(PostWebMessageAsJson);                                      // 32
  TRELVO_WV2_UNUSED(PostWebMessageAsString);                                    // 33
  TRELVO_WV2_UNUSED(add_WebMessageReceived);                                    // 34
  TRELVO_WV2_UNUSED(remove_WebMessageReceived);                                 // 35
  TRELVO_WV2_UNUSED(CallDevToolsProtocolMethod);                                // 36
  TRELVO_WV2_UNUSED(get_BrowserProcessId);                                      // 37
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) = 0;               // 38
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) = 0;            // 39
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                               // 40
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                            // 41
  TRELVO_WV2_UNUSED(GetDevToolsProtocolEventReceiver);                          // 42
  TRELVO_WV2_UNUSED(Stop);                                                      // 43
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(                     // 44
      ICoreWebView2NewWindowRequestedEventHandler* handler,
      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(                  // 45
      EventRegistrationToken token) = 0;
};

// Downloads come with ICoreWebView2_4 (SDK 1.0.902, runtime 92): asked for, and left to the
// runtime's own handling where an older runtime lacks it.
enum DownloadState : int { DOWNLOAD_STATE_IN_PROGRESS = 0, DOWNLOAD_STATE_INTERRUPTED = 1,
                           DOWNLOAD_STATE_COMPLETED = 2 };

struct ICoreWebView2DownloadOperation;
// {81336594-7EDE-4BA9-BF71-ACF0A95B58DD} [C][D]
inline constexpr GUID IID_DOWNLOAD_STATE_CHANGED_HANDLER{
    0x81336594, 0x7EDE, 0x4BA9, {0xBF, 0x71, 0xAC, 0xF0, 0xA9, 0x5B, 0x58, 0xDD}};
struct ICoreWebView2StateChangedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2DownloadOperation* sender,
                                           IUnknown* args) = 0;
};

struct ICoreWebView2DownloadOperation : IUnknown {
  TRELVO_WV2_UNUSED(add_BytesReceivedChanged);                                  // 3
  TRELVO_WV2_UNUSED(remove_BytesReceivedChanged);                               // 4
  TRELVO_WV2_UNUSED(add_EstimatedEndTimeChanged);                               // 5
  TRELVO_WV2_UNUSED(remove_EstimatedEndTimeChanged);                            // 6
  virtual HRESULT STDMETHODCALLTYPE add_StateChanged(                           // 7
      ICoreWebView2StateChangedEventHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken token) = 0;  // 8
  TRELVO_WV2_UNUSED(get_Uri);                                                   // 9
  TRELVO_WV2_UNUSED(get_ContentDisposition);                                    // 10
  TRELVO_WV2_UNUSED(get_MimeType);                                              // 11
  TRELVO_WV2_UNUSED(get_TotalBytesToReceive);                                   // 12
  TRELVO_WV2_UNUSED(get_BytesReceived);                                         // 13
  TRELVO_WV2_UNUSED(get_EstimatedEndTime);                                      // 14
  TRELVO_WV2_UNUSED(get_ResultFilePath);                                        // 15
  virtual HRESULT STDMETHODCALLTYPE get_State(DownloadState* state) = 0;        // 16
  virtual HRESULT STDMETHODCALLTYPE get_InterruptReason(int* reason) = 0;       // 17
};

struct ICoreWebView2DownloadStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_DownloadOperation(                      // 3
      ICoreWebView2DownloadOperation** operation) = 0;
  TRELVO_WV2_UNUSED(get_Cancel);                                                // 4
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;                // 5
  virtual HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) = 0;       // 6
  virtual HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) = 0;       // 7
  TRELVO_WV2_UNUSED(get_Handled);                                               // 8
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;              // 9
};

// {EFEDC989-C396-41CA-83F7-07F845A55724} [C][D]
inline constexpr GUID IID_DOWNLOAD_STARTING_HANDLER{
    0xEFEDC989, 0xC396, 0x41CA, {0x83, 0xF7, 0x07, 0xF8, 0x45, 0xA5, 0x57, 0x24}};
struct ICoreWebView2DownloadStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2DownloadStartingEventArgs* args) = 0;
};

// A hidden page is put to sleep with ICoreWebView2_3 (SDK 1.0.774, runtime 89): asked for, and
// left awake where an older runtime lacks it. The handler gets the call's error and whether
// the page sleeps.
// {00F206A7-9D17-4605-91F6-4E8E4DE192E3} [C][E]
inline constexpr GUID IID_TRY_SUSPEND_COMPLETED_HANDLER{
    0x00F206A7, 0x9D17, 0x4605, {0x91, 0xF6, 0x4E, 0x8E, 0x4D, 0xE1, 0x92, 0xE3}};
struct ICoreWebView2TrySuspendCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, BOOL suspended) = 0;
};

// Sign-out removes the service's cookies through the cookie manager (SDK 1.0.705, runtime 88):
// every cookie of the profile is listed, and each of the host or a domain above it is deleted
// by its name, domain and path; an older runtime keeps them.
// {5A4F5069-5C15-47C3-8646-F4DE1C116670} [C][D][E]
inline constexpr GUID IID_GET_COOKIES_COMPLETED_HANDLER{
    0x5A4F5069, 0x5C15, 0x47C3, {0x86, 0x46, 0xF4, 0xDE, 0x1C, 0x11, 0x66, 0x70}};

// ICoreWebView2Cookie: slots 3 to 7 ([B][D][E]); only read.
struct ICoreWebView2Cookie : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) = 0;                 // 3
  TRELVO_WV2_UNUSED(get_Value);                                                 // 4
  TRELVO_WV2_UNUSED(put_Value);                                                 // 5
  virtual HRESULT STDMETHODCALLTYPE get_Domain(LPWSTR* domain) = 0;             // 6
  virtual HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* path) = 0;                 // 7
};

// ICoreWebView2CookieList: slots 3 and 4 ([B][D]).
struct ICoreWebView2CookieList : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Count(UINT* count) = 0;                 // 3
  virtual HRESULT STDMETHODCALLTYPE GetValueAtIndex(                            // 4
      UINT index, ICoreWebView2Cookie** cookie) = 0;
};

struct ICoreWebView2GetCookiesCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2CookieList* list) = 0;
};

// ICoreWebView2CookieManager {177CD9E7-B6F5-451A-94A0-5D7A3A4C4141} [C][D][E]: slots 3 to 10
// ([B][D][E]; an older [B] had the last two swapped, its later one agrees). An empty URI lists
// the cookies of the whole profile; a deletion matches the name always.
inline constexpr GUID IID_COOKIE_MANAGER{
    0x177CD9E7, 0xB6F5, 0x451A, {0x94, 0xA0, 0x5D, 0x7A, 0x3A, 0x4C, 0x41, 0x41}};
struct ICoreWebView2CookieManager : IUnknown {
  TRELVO_WV2_UNUSED(CreateCookie);                                              // 3
  TRELVO_WV2_UNUSED(CopyCookie);                                                // 4
  virtual HRESULT STDMETHODCALLTYPE GetCookies(                                 // 5
      LPCWSTR uri, ICoreWebView2GetCookiesCompletedHandler* handler) = 0;
  TRELVO_WV2_UNUSED(AddOrUpdateCookie);                                         // 6
  TRELVO_WV2_UNUSED(DeleteCookie);                                              // 7
  TRELVO_WV2_UNUSED(DeleteCookies);                                             // 8
  virtual HRESULT STDMETHODCALLTYPE DeleteCookiesWithDomainAndPath(             // 9
      LPCWSTR name, LPCWSTR domain, LPCWSTR path) = 0;
  TRELVO_WV2_UNUSED(DeleteAllCookies);                                          // 10
};

// ICoreWebView2_2 {9E8F0CF8-E670-4B5E-B2BC-73E061E3184C} [C][D][E]: ICoreWebView2's slots,
// then 46 to 60 (ICoreWebView2's later additions) and its own 61 to 67.
inline constexpr GUID IID_WEBVIEW2_2{
    0x9E8F0CF8, 0xE670, 0x4B5E, {0xB2, 0xBC, 0x73, 0xE0, 0x61, 0xE3, 0x18, 0x4C}};
struct ICoreWebView2_2 : ICoreWebView2 {
  TRELVO_WV2_UNUSED(add_DocumentTitleChanged);                                  // 46
  TRELVO_WV2_UNUSED(remove_DocumentTitleChanged);                               // 47
  TRELVO_WV2_UNUSED(get_DocumentTitle);                                         // 48
  TRELVO_WV2_UNUSED(AddHostObjectToScript);                                     // 49
  TRELVO_WV2_UNUSED(RemoveHostObjectFromScript);                                // 50
  TRELVO_WV2_UNUSED(OpenDevToolsWindow);                                        // 51
  TRELVO_WV2_UNUSED(add_ContainsFullScreenElementChanged);                      // 52
  TRELVO_WV2_UNUSED(remove_ContainsFullScreenElementChanged);                   // 53
  TRELVO_WV2_UNUSED(get_ContainsFullScreenElement);                             // 54
  TRELVO_WV2_UNUSED(add_WebResourceRequested);                                  // 55
  TRELVO_WV2_UNUSED(remove_WebResourceRequested);                               // 56
  TRELVO_WV2_UNUSED(AddWebResourceRequestedFilter);                             // 57
  TRELVO_WV2_UNUSED(RemoveWebResourceRequestedFilter);                          // 58
  TRELVO_WV2_UNUSED(add_WindowCloseRequested);                                  // 59
  TRELVO_WV2_UNUSED(remove_WindowCloseRequested);                               // 60
  TRELVO_WV2_UNUSED(add_WebResourceResponseReceived);                           // 61
  TRELVO_WV2_UNUSED(remove_WebResourceResponseReceived);                        // 62
  TRELVO_WV2_UNUSED(NavigateWithWebResourceRequest);                            // 63
  TRELVO_WV2_UNUSED(add_DOMContentLoaded);                                      // 64
  TRELVO_WV2_UNUSED(remove_DOMContentLoaded);                                   // 65
  virtual HRESULT STDMETHODCALLTYPE get_CookieManager(                          // 66
      ICoreWebView2CookieManager** manager) = 0;
  TRELVO_WV2_UNUSED(get_Environment);                                           // 67
};

// ICoreWebView2_3 {A0D6DF20-3B92-416D-AA0C-437A9C727857} [B][C][E]: ICoreWebView2_2's slots,
// then its own 68 to 72.
inline constexpr GUID IID_WEBVIEW2_3{
    0xA0D6DF20, 0x3B92, 0x416D, {0xAA, 0x0C, 0x43, 0x7A, 0x9C, 0x72, 0x78, 0x57}};
struct ICoreWebView2_3 : ICoreWebView2_2 {
  virtual HRESULT STDMETHODCALLTYPE TrySuspend(                                 // 68
      ICoreWebView2TrySuspendCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Resume() = 0;                               // 69
  TRELVO_WV2_UNUSED(get_IsSuspended);                                           // 70
  TRELVO_WV2_UNUSED(SetVirtualHostNameToFolderMapping);                         // 71
  TRELVO_WV2_UNUSED(ClearVirtualHostNameToFolderMapping);                       // 72
};

// ICoreWebView2_4 {20D02D59-6DF2-42DC-BD06-F98A694B1302} [C][D]: ICoreWebView2_3's slots,
// then its own.
inline constexpr GUID IID_WEBVIEW2_4{
    0x20D02D59, 0x6DF2, 0x42DC, {0xBD, 0x06, 0xF9, 0x8A, 0x69, 0x4B, 0x13, 0x02}};
struct ICoreWebView2_4 : ICoreWebView2_3 {
  TRELVO_WV2_UNUSED(add_FrameCreated);                                          // 73
  TRELVO_WV2_UNUSED(remove_FrameCreated);                                       // 74
  virtual HRESULT STDMETHODCALLTYPE add_DownloadStarting(                       // 75
      ICoreWebView2DownloadStartingEventHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DownloadStarting(                    // 76
      EventRegistrationToken token) = 0;
};

#undef TRELVO_WV2_UNUSED

// WebView2Loader.dll's export.
using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// EmbeddedBrowserWebView.dll's export, which the loader calls: check for a running browser
// process of the same folder, the runtime's kind (0: installed), the folder, the options.
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(
    bool check_running_instance, int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace trelvo::wv2
