#pragma once
// The few Windows Runtime interfaces that showing a toast takes. mingw-w64 has roapi.h,
// winstring.h and inspectable.h but no headers for Windows.UI.Notifications or
// Windows.Data.Xml.Dom, so they are declared here, each with only the slots up to the last
// one called. Windows builds only.
//
// Every IID and every method order was checked against two public sources (see
// docs/windows.md, "WinRT declarations"):
//   [A] dwinrt (github.com/WebFreak001/dwinrt), D bindings generated from the Windows
//       metadata: source/Windows/UI/Notifications/package.d, source/Windows/Data/Xml/Dom.d.
//   [B] C++/WinRT (github.com/microsoft/cppwinrt), Microsoft's projection generated from the
//       same metadata: 10.0.15063.0/winrt/impl/Windows.UI.Notifications.0.h and
//       Windows.Data.Xml.Dom.0.h (the guid<> entries and the abi<> structs).
// Slot numbers count IUnknown's three and IInspectable's three first (0 to 5).

#include <inspectable.h>
#include <winstring.h>

namespace trelvo::winrt_abi {

inline constexpr wchar_t TOAST_NOTIFICATION_MANAGER_CLASS[] =
    L"Windows.UI.Notifications.ToastNotificationManager";
inline constexpr wchar_t TOAST_NOTIFICATION_CLASS[] = L"Windows.UI.Notifications.ToastNotification";
inline constexpr wchar_t XML_DOCUMENT_CLASS[] = L"Windows.Data.Xml.Dom.XmlDocument";

// IActivationFactory, COM's own {00000035-0000-0000-C000-000000000046} (activation.h declares
// it but defines it only with INITGUID).
inline constexpr GUID IID_ACTIVATION_FACTORY{
    0x00000035, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Windows.Data.Xml.Dom.IXmlDocument {F7F3A506-1E87-42D6-BCFB-B8C809FA5494} [A][B]. Only passed
// on to the toast factory, so no method of its own is declared.
inline constexpr GUID IID_XML_DOCUMENT{
    0xF7F3A506, 0x1E87, 0x42D6, {0xBC, 0xFB, 0xB8, 0xC8, 0x09, 0xFA, 0x54, 0x94}};
struct IXmlDocument : IInspectable {};

// Windows.Data.Xml.Dom.IXmlDocumentIO {6CD0E74E-EE65-4489-9EBF-CA43E87BA637} [A][B].
inline constexpr GUID IID_XML_DOCUMENT_IO{
    0x6CD0E74E, 0xEE65, 0x4489, {0x9E, 0xBF, 0xCA, 0x43, 0xE8, 0x7B, 0xA6, 0x37}};
struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;  // slot 6
};

// Windows.UI.Notifications.IToastNotification {997E2675-059E-4E60-8B06-1760917C8B80} [A][B].
// Only handed from the factory to the notifier.
struct IToastNotification : IInspectable {};

// Windows.UI.Notifications.IToastNotificationFactory {04124B20-82C6-4229-B109-FD9ED4662B53}
// [A][B]: its one method.
inline constexpr GUID IID_TOAST_NOTIFICATION_FACTORY{
    0x04124B20, 0x82C6, 0x4229, {0xB1, 0x09, 0xFD, 0x9E, 0xD4, 0x66, 0x2B, 0x53}};
struct IToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(  // slot 6
      IXmlDocument* content, IToastNotification** notification) = 0;
};

// Windows.UI.Notifications.IToastNotifier {75927B93-03F3-41EC-91D3-6E5BAC1B38E7} [A][B]:
// Show, then Hide, get_Setting, AddToSchedule, RemoveFromSchedule,
// GetScheduledToastNotifications, which are not called.
inline constexpr GUID IID_TOAST_NOTIFIER{
    0x75927B93, 0x03F3, 0x41EC, {0x91, 0xD3, 0x6E, 0x5B, 0xAC, 0x1B, 0x38, 0xE7}};
struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;  // slot 6
};

// Windows.UI.Notifications.IToastNotificationManagerStatics
// {50AC103F-D235-4598-BBEF-98FE4D1A3AD4} [A][B]: CreateToastNotifier(), then
// CreateToastNotifier(applicationId) (slot 7, as also in the Dart win32 package's
// IToastNotificationManagerStatics), then GetTemplateContent, which is not called.
inline constexpr GUID IID_TOAST_NOTIFICATION_MANAGER_STATICS{
    0x50AC103F, 0xD235, 0x4598, {0xBB, 0xEF, 0x98, 0xFE, 0x4D, 0x1A, 0x3A, 0xD4}};
struct IToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** notifier) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(                           // 7
      HSTRING application_id, IToastNotifier** notifier) = 0;
};

}  // namespace trelvo::winrt_abi
