#include "core/toast_xml.hpp"

#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace trelvo::notifier {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool allowed_in_xml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Elements, attributes and text, escaped as they are written.
class XmlWriter {
 public:
  XmlWriter& start(std::string_view name) {
    finish_start_tag();
    out_ += '<';
    out_ += name;
    open_.emplace_back(name);
    in_start_tag_ = true;
    return *this;
  }

  XmlWriter& attribute(std::string_view name, std::string_view value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    escape(value, true);
    out_ += '"';
    return *this;
  }

  XmlWriter& text(std::string_view value) {
    finish_start_tag();
    escape(value, false);
    return *this;
  }

  XmlWriter& end() {
    if (in_start_tag_) {
      out_ += "/>";
      in_start_tag_ = false;
    } else {
      out_ += "</" + open_.back() + ">";
    }
    open_.pop_back();
    return *this;
  }

  std::string str() const { return out_; }

 private:
  void finish_start_tag() {
    if (in_start_tag_) out_ += '>';
    in_start_tag_ = false;
  }

  void escape(std::string_view value, bool in_attribute) {
    for (std::size_t i = 0; i < value.size();) {
      auto sequence = utf8::sequence_at(value, i);
      std::string_view bytes = value.substr(i, sequence.length);
      i += sequence.length;
      char32_t c = sequence.valid ? utf8::decode(bytes).front() : 0;
      if (!sequence.valid || !allowed_in_xml(c)) {
        out_ += REPLACEMENT;
      } else if (c == '&') {
        out_ += "&amp;";
      } else if (c == '<') {
        out_ += "&lt;";
      } else if (c == '>') {
        out_ += "&gt;";
      } else if (c == '"') {
        out_ += "&quot;";
      } else if (c == '\'') {
        out_ += "&apos;";
      } else if (c == '\r' || (in_attribute && (c == '\n' || c == '\t'))) {
        // A parser would turn these into spaces (or drop a carriage return) if left bare.
        out_ += c == '\r' ? "&#xD;" : c == '\n' ? "&#xA;" : "&#x9;";
      } else {
        out_ += bytes;
      }
    }
  }

  std::string out_;
  std::vector<std::string> open_;
  bool in_start_tag_ = false;
};

}  // namespace

std::string toast_xml(const WindowsToast& toast) {
  XmlWriter xml;
  xml.start("toast")
      .attribute("duration", toast.duration)
      .attribute("launch", toast.launch)
      .attribute("activationType", "protocol");
  xml.start("visual").start("binding").attribute("template", "ToastGeneric");
  xml.start("text").text(toast.title).end();
  xml.start("text").text(toast.message).end();
  xml.end().end().end();
  return xml.str();
}

}  // namespace trelvo::notifier
