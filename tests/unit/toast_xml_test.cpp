// The toast's XML, read back by a real XML parser (libxml2): every hostile text arrives as it
// was given, and the launch value decodes back to the notification's URL.
#include "core/toast_xml.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform.hpp"

namespace trelvo::notifier {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// What a parser finds in the toast's XML.
struct ParsedToast {
  std::string duration;
  std::string launch;
  std::string activation_type;
  std::string binding_template;
  std::vector<std::string> texts;
};

std::string attribute(xmlNode* node, const char* name) {
  std::unique_ptr<xmlChar, decltype(xmlFree)> value(
      xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)), xmlFree);
  return value ? reinterpret_cast<const char*>(value.get()) : "-absent-";
}

xmlNode* only_child(xmlNode* node, std::string_view name) {
  xmlNode* found = nullptr;
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    EXPECT_EQ(reinterpret_cast<const char*>(child->name), name);
    EXPECT_EQ(found, nullptr) << "second element under " << node->name;
    found = child;
  }
  return found;
}

std::optional<ParsedToast> parse(const std::string& xml) {
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "toast.xml", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) return std::nullopt;
  xmlNode* toast = xmlDocGetRootElement(doc.get());
  if (!toast || std::string_view(reinterpret_cast<const char*>(toast->name)) != "toast")
    return std::nullopt;
  ParsedToast parsed{attribute(toast, "duration"), attribute(toast, "launch"),
                     attribute(toast, "activationType"), "", {}};
  xmlNode* visual = only_child(toast, "visual");
  xmlNode* binding = visual ? only_child(visual, "binding") : nullptr;
  if (!binding) return std::nullopt;
  parsed.binding_template = attribute(binding, "template");
  for (xmlNode* child = binding->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    std::unique_ptr<xmlChar, decltype(xmlFree)> content(xmlNodeGetContent(child), xmlFree);
    parsed.texts.emplace_back(content ? reinterpret_cast<const char*>(content.get()) : "");
  }
  return parsed;
}

struct HostileCase {
  std::string name;
  std::string text;
  std::string shown;  // after the body limit and XML's own limits
};

std::vector<HostileCase> hostile_cases() {
  return {
      {"less-than", "a < b", "a < b"},
      {"markup", "<b>kalın</b><text>x</text>", "<b>kalın</b><text>x</text>"},
      {"ampersand", "Ar&Ge &amp; &#x41;", "Ar&Ge &amp; &#x41;"},
      {"quotes", "\"çift\" ve 'tek'", "\"çift\" ve 'tek'"},
      {"cdata end", "]]> ve -->", "]]> ve -->"},
      {"emoji", "📋 💬 ✉️ 🔔 👩‍💻", "📋 💬 ✉️ 🔔 👩‍💻"},
      {"lines", "bir\nsatır\tsekme", "bir\nsatır\tsekme"},
      {"carriage return", "bir\r\niki", "bir\r\niki"},
      {"control character", std::string("zil\x07") + "ses", "zil\uFFFDses"},
      {"invalid UTF-8", "a\xC3\x28z", "a\uFFFD(z"},
      {"200 code points", repeat("ğ", 199) + "<", repeat("ğ", 199) + "<"},
      {"201 code points", repeat("&", 201), repeat("&", 199) + "…"},
      {"201 emoji", repeat("🔔", 201), repeat("🔔", 199) + "…"},
  };
}

TEST(ToastXml, HostileTextsComeBackFromAParserAsTheyWereGiven) {
  const std::string label = "📋 Yeni Görev Atandı";
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    // The body after its limit, as notify hands it over.
    auto toast = compose_windows_toast(label, label, truncate(c.text), "/tasks/1");
    std::string xml = toast_xml(toast);
    auto parsed = parse(xml);
    ASSERT_TRUE(parsed) << xml;
    ASSERT_EQ(parsed->texts.size(), 2u) << xml;
    EXPECT_EQ(parsed->texts[0], label);
    EXPECT_EQ(parsed->texts[1], c.shown) << xml;
  }
  // The record's own title goes into the text, the label into the heading.
  auto parsed = parse(toast_xml(compose_windows_toast("<&\"'>", "\"Başlık\" <&>", "", "")));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->texts, (std::vector<std::string>{"<&\"'>", "\"Başlık\" <&>\n"}));
}

TEST(ToastXml, CarriesDurationProtocolActivationAndTheGenericTemplate) {
  auto toast = compose_windows_toast("🔔 Trelvo Bildirimi", "Başlık", "a&b", std::nullopt);
  EXPECT_EQ(toast_xml(toast),
            "<toast duration=\"short\" launch=\"Trelvo:\" activationType=\"protocol\">"
            "<visual><binding template=\"ToastGeneric\">"
            "<text>🔔 Trelvo Bildirimi</text><text>Başlık\na&amp;b</text>"
            "</binding></visual></toast>");
  auto parsed = parse(toast_xml(toast));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->duration, "short");
  EXPECT_EQ(parsed->activation_type, "protocol");
  EXPECT_EQ(parsed->binding_template, "ToastGeneric");
}

TEST(ToastXml, TheLaunchValueDecodesBackToTheUrl) {
  const std::string urls[] = {
      "/tasks/7?tab=yorum",
      "/a b?x=1&y=\"2\"#<bölüm>",
      "https://trelvo.example/projeler/ğüşiöç/%41+b'c",
      "/💬?q=✉️",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto parsed = parse(toast_xml(compose_windows_toast("l", "t", "b", url)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->launch, encode_activation_uri(url));
    // What Windows hands to the open command when the toast is clicked.
    EXPECT_EQ(parse_activation_arguments({parsed->launch}),
              std::make_pair(true, std::optional<std::string>(url)));
  }
  auto without = parse(toast_xml(compose_windows_toast("l", "t", "b", std::nullopt)));
  ASSERT_TRUE(without);
  EXPECT_EQ(parse_activation_arguments({without->launch}), std::make_pair(true, std::optional<std::string>()));
}

}  // namespace
}  // namespace trelvo::notifier
