// Toasts under Wine. Wine has no toast classes: each notification and the start give the
// component's warnings. With the stand-in runtime in place of combase.dll, a notification
// reaches IToastNotifier::Show under the application id, with an XML that Windows' own parser
// (msxml) reads back to the texts and the URL that went in.
#include <gtest/gtest.h>
#include <msxml2.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_winrt.hpp"
#include "support.hpp"
#include "core/log.hpp"
#include "core/notifier.hpp"
#include "core/toast_xml.hpp"
#include "platform/windows/windows_text.hpp"
#include "support/log_capture.hpp"

namespace {

using trelvo::log::Level;
using trelvo::log::ScopedCapture;
using namespace trelvo::wintest;
using trelvo::windows::narrow;
using trelvo::windows::widen;

const std::string NOT_SHOWN =
    "Windows bildirim bileşeni kurulu değil, Windows bildirimi gösterilemiyor.";
const std::string NO_CLICKS =
    "Windows bildirim bileşeni kurulu değil, bildirime tıklama desteği devre dışı.";

trelvo::api::Notification record(std::int64_t id, std::string type, std::string title,
                                 std::string body, std::optional<std::string> url) {
  trelvo::api::Notification n;
  n.id = id;
  n.type = std::move(type);
  n.title = std::move(title);
  n.body = std::move(body);
  n.url = std::move(url);
  return n;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

template <typename Interface>
struct Com {
  Interface* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  Interface* operator->() const { return p; }
};

struct Bstr {
  explicit Bstr(const std::wstring& text) : value(SysAllocString(text.c_str())) {}
  Bstr() = default;
  ~Bstr() { SysFreeString(value); }
  BSTR value = nullptr;
};

// The texts and the launch value of a toast's XML, as msxml reads them.
struct Parsed {
  std::vector<std::string> texts;
  std::string launch;
  std::string duration;
  std::string activation_type;
};

std::optional<Parsed> parse_with_msxml(const std::wstring& xml) {
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(L"Msxml2.DOMDocument.3.0", &clsid))) return std::nullopt;
  Com<IXMLDOMDocument> document;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                              reinterpret_cast<void**>(&document.p))))
    return std::nullopt;
  Bstr source(xml);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (FAILED(document->loadXML(source.value, &loaded)) || loaded != VARIANT_TRUE)
    return std::nullopt;

  Parsed parsed;
  Com<IXMLDOMElement> root;
  if (FAILED(document->get_documentElement(&root.p)) || !root.p) return std::nullopt;
  for (auto [name, target] : {std::pair{L"launch", &parsed.launch},
                              std::pair{L"duration", &parsed.duration},
                              std::pair{L"activationType", &parsed.activation_type}}) {
    Bstr attribute(name);
    VARIANT value;
    VariantInit(&value);
    if (root->getAttribute(attribute.value, &value) == S_OK && value.vt == VT_BSTR)
      *target = narrow(value.bstrVal);
    VariantClear(&value);
  }
  Com<IXMLDOMNodeList> texts;
  Bstr path(L"/toast/visual/binding/text");
  if (FAILED(document->selectNodes(path.value, &texts.p))) return std::nullopt;
  long count = 0;
  texts->get_length(&count);
  for (long i = 0; i < count; ++i) {
    Com<IXMLDOMNode> node;
    Bstr text;
    if (FAILED(texts->get_item(i, &node.p)) || FAILED(node->get_text(&text.value)))
      return std::nullopt;
    parsed.texts.push_back(narrow(text.value ? text.value : L""));
  }
  return parsed;
}

class ComApartment {
 public:
  ComApartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

// Wine's own combase: RoGetActivationFactory answers REGDB_E_CLASSNOTREG for the toast classes.
TEST(ToastsWithoutTheComponent, EachNotificationWarnsAndTheStartWarnsOnce) {
  ScopedCapture capture;
  // The start of a primary instance, then two notifications.
  trelvo::notifier::ensure_windows_aumid();
  trelvo::notifier::register_windows_protocol();
  trelvo::notifier::notify(record(1, "task.assigned", "Rapor", "gövde", "/tasks/1"));
  trelvo::notifier::notify(record(2, "ticket.reply", "", "", std::nullopt));

  auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].message, "Windows AppUserModelID ayarlandı: Trelvo");
  EXPECT_EQ(records[1].level, Level::warning);
  EXPECT_EQ(records[1].message, NO_CLICKS);
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(records[i].level, Level::warning);
    EXPECT_EQ(records[i].message, NOT_SHOWN);
  }
  // Without the component the scheme is not registered.
  EXPECT_FALSE(key_exists(L"Software\\Classes\\Trelvo"));
}

TEST(ToastsWithTheStandInRuntime, ANotificationIsShownUnderTheApplicationIdWithItsXml) {
  FakeWinRt runtime;
  auto notification = record(7, "task.assigned", "Rapor", "Son tarih <yarın> & \"önemli\"",
                             "/tasks/7?tab=yorum");
  ScopedCapture capture;
  runtime.notifier().notify(notification);

  auto shown = runtime.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_id, L"Trelvo");
  auto expected = trelvo::notifier::compose_windows_toast(
      "📋 Yeni Görev Atandı", "Rapor", notification.body, notification.url);
  EXPECT_EQ(shown[0].xml, widen(trelvo::notifier::toast_xml(expected)));
  EXPECT_TRUE(capture.records().empty());
  // Every object released and WinRT uninitialised again on the calling thread.
  EXPECT_EQ(runtime.live_objects(), 0);
  EXPECT_EQ(runtime.apartments(), 0);
}

TEST(ToastsWithTheStandInRuntime, HostileTextsComeBackFromMsxmlAndTheLaunchValueToTheUrl) {
  struct Case {
    std::string body;
    std::string shown;
  };
  const Case cases[] = {
      {"a < b", "a < b"},
      {"<b>kalın</b>", "<b>kalın</b>"},
      {"Ar&Ge &amp; &#x41;", "Ar&Ge &amp; &#x41;"},
      {"\"çift\" ve 'tek'", "\"çift\" ve 'tek'"},
      {"📋 💬 ✉️ 🔔 👩‍💻", "📋 💬 ✉️ 🔔 👩‍💻"},
      {repeat("ğ", 199) + "<", repeat("ğ", 199) + "<"},
      {repeat("&", 201), repeat("&", 199) + "…"},
      {repeat("🔔", 201), repeat("🔔", 199) + "…"},
  };
  const std::string url = "/projeler/ğüş?q=a b&x=\"<1>\"#son";
  FakeWinRt runtime;
  ComApartment com;
  ScopedCapture capture;
  for (const auto& c : cases) runtime.notifier().notify(record(3, "task.due", "", c.body, url));

  auto shown = runtime.shown();
  ASSERT_EQ(shown.size(), std::size(cases));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    auto parsed = parse_with_msxml(shown[i].xml);
    ASSERT_TRUE(parsed) << narrow(shown[i].xml);
    EXPECT_EQ(parsed->texts, (std::vector<std::string>{"⏰ Görev Teslim Tarihi Yaklaştı",
                                                       cases[i].shown}));
    EXPECT_EQ(parsed->duration, "short");
    EXPECT_EQ(parsed->activation_type, "protocol");
    EXPECT_EQ(trelvo::notifier::relaunch_target_url({parsed->launch}),
              std::make_pair(true, std::optional<std::string>(url)));
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST(ToastsWithTheStandInRuntime, AFailingShowIsTheNotificationsErrorAndTheNextIsTried) {
  FakeWinRt runtime(E_ACCESSDENIED);
  ScopedCapture capture;
  runtime.notifier().notify(record(11, "group.invited", "", "a", std::nullopt));
  runtime.notifier().notify(record(12, "group.invited", "", "b", std::nullopt));

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].message, "Bildirim gösterilirken hata oluştu (type=group.invited, id=11)");
  EXPECT_NE(records[0].details.find("Bildirim gösterilemedi"), std::string::npos)
      << records[0].details;
  EXPECT_EQ(records[1].message, "Bildirim gösterilirken hata oluştu (type=group.invited, id=12)");
  EXPECT_EQ(runtime.live_objects(), 0);
  EXPECT_EQ(runtime.apartments(), 0);
}

}  // namespace
