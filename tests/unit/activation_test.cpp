#include <memory>
#include <random>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "core/log.hpp"
#include "core/notifier.hpp"
#include "core/utf8.hpp"
#include "core/platform.hpp"

namespace trelvo::notifier {
namespace {

using Result = std::pair<bool, std::optional<std::string>>;
const Result NOT_ACTIVATED{false, std::nullopt};

TEST(ActivationUri, PrefixIsTheHyphenatedDisplayNameAndAColon) {
  EXPECT_EQ(protocol_prefix(), "Trelvo:");
  EXPECT_EQ(format_app_id("Trelvo"), "Trelvo");
  EXPECT_EQ(format_app_id(" Trelvo  Masaüstü "), "-Trelvo--Masaüstü-");
}

TEST(ActivationUri, RecognisesTheFirstArgumentOnWindows) {
  const std::pair<std::vector<std::string>, Result> table[] = {
      {{"Trelvo:"}, {true, std::nullopt}},
      {{"Trelvo:%2Ftasks%2F7%3Ftab%3Dyorum"}, {true, "/tasks/7?tab=yorum"}},
      {{"Trelvo:%e2%82%ac"}, {true, "€"}},
      {{"Trelvo:%E2%82%Ac"}, {true, "€"}},
      {{"Trelvo:%zz"}, {true, "%zz"}},
      {{"Trelvo:%C3%28"}, {true, "\uFFFD("}},
      {{"Trelvo:%"}, {true, "%"}},
      {{"Trelvo:%4"}, {true, "%4"}},
      {{"Trelvo:%%41"}, {true, "%A"}},
      {{"Trelvo:a+b%2Bc"}, {true, "a+b+c"}},
      {{"Trelvo:/tasks/7"}, {true, "/tasks/7"}},
      // Characters outside ASCII pass through; each ASCII stretch is decoded on its own.
      {{"Trelvo:ğ%C3%BC/ş"}, {true, "ğü/ş"}},
      {{"Trelvo:%E2%82ü"}, {true, "\uFFFDü"}},
      {{"Trelvo:%F0%9F%94%94"}, {true, "🔔"}},
      {{"Trelvo:%ED%A0%80"}, {true, "\uFFFD\uFFFD\uFFFD"}},
      {{"Trelvo:%F0%9F%94"}, {true, "\uFFFD"}},
      {{"Trelvo:\xFF" "a"}, {true, "\uFFFD" "a"}},
      {{"Trelvo:%2Fa", "Trelvo:%2Fb"}, {true, "/a"}},
      // The scheme in any letter case, as browsers and shells pass it on.
      {{"trelvo:%2Fa"}, {true, "/a"}},
      {{"TRELVO:"}, {true, std::nullopt}},
      {{"tRelVo:http%3A%2F%2Fx%2F1"}, {true, "http://x/1"}},
      {{"trelvo%3A"}, NOT_ACTIVATED},
      {{"Trelvo"}, NOT_ACTIVATED},
      {{" Trelvo:%2Fa"}, NOT_ACTIVATED},
      {{"https://trelvo.example/tasks"}, NOT_ACTIVATED},
      {{"", "Trelvo:%2Fa"}, NOT_ACTIVATED},
      {{}, NOT_ACTIVATED},
  };
  log::ScopedCapture capture;
  for (const auto& [arguments, expected] : table) {
    SCOPED_TRACE(arguments.empty() ? "(none)" : arguments.front());
    EXPECT_EQ(parse_activation_arguments(arguments), expected);
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST(ActivationUri, IsNeverRecognisedOutsideWindows) {
  EXPECT_FALSE(platform::uri_activation());
  EXPECT_EQ(relaunch_target_url({"Trelvo:%2Ftasks%2F7"}), NOT_ACTIVATED);
  EXPECT_EQ(relaunch_target_url({"Trelvo:"}), NOT_ACTIVATED);
}

TEST(ActivationUri, EncodesEveryByteButTheUnreservedInUpperCaseHex) {
  EXPECT_EQ(encode_activation_uri(std::nullopt), "Trelvo:");
  EXPECT_EQ(encode_activation_uri(""), "Trelvo:");
  EXPECT_EQ(encode_activation_uri("/a b?x=1"), "Trelvo:%2Fa%20b%3Fx%3D1");
  EXPECT_EQ(encode_activation_uri("AZaz09-._~"), "Trelvo:AZaz09-._~");
  EXPECT_EQ(encode_activation_uri(":/?#[]@!$&'()*+,;=% \""),
            "Trelvo:%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25%20%22");
  EXPECT_EQ(encode_activation_uri("€ğ"), "Trelvo:%E2%82%AC%C4%9F");
}

// Valid UTF-8 text of random code points, weighted towards the characters that matter here.
std::string random_text(std::mt19937& random) {
  static const char32_t SPECIAL[] = {'%', '+', ' ', '/', '?', '&', '=', '#', ':', '"', 0x7F,
                                     0xE9, 0x11F, 0x131, 0x20AC, 0x2709, 0xFE0F, 0x1F514, 0x1F4CB};
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<std::size_t> special(0, std::size(SPECIAL) - 1);
  std::uniform_int_distribution<char32_t> ascii(1, 0x7F);
  std::uniform_int_distribution<char32_t> any(0x80, 0x10FFFF);
  std::string out;
  for (int i = length(random); i > 0; --i) {
    char32_t c;
    switch (kind(random)) {
      case 0: c = SPECIAL[special(random)]; break;
      case 1: c = ascii(random); break;
      default:
        do {
          c = any(random);
        } while (c >= 0xD800 && c <= 0xDFFF);
    }
    trelvo::utf8::append(out, c);
  }
  return out;
}

TEST(ActivationUri, DecodingTheEncodingGivesTheTextBack) {
  std::vector<std::string> texts = {
      "/", "/tasks/7?tab=yorum&x=1#yorum-3", "100% + 50%", "%zz%", "%41", "a+b c",
      "Görev ıİşŞçÇöÖüÜğĞ", "🔔📋✉️👥", "~-._", "\x01\t\n\x7F", "\"quoted\" 'single'",
      "https://trelvo.example/görevler?q=ü ş&p=%E2%82%AC"};
  std::string all_ascii;
  for (int c = 1; c < 0x80; ++c) all_ascii += static_cast<char>(c);
  texts.push_back(all_ascii);
  std::mt19937 random(20240611);
  for (int i = 0; i < 2000; ++i) texts.push_back(random_text(random));

  const std::string prefix = protocol_prefix();
  for (const auto& text : texts) {
    std::string uri = encode_activation_uri(text);
    ASSERT_EQ(uri.rfind(prefix, 0), 0u);
    std::string rest = uri.substr(prefix.size());
    // Windows hands the URI over as one argument only if it holds no space and no quote.
    ASSERT_EQ(rest.find_first_of(" \":"), std::string::npos) << uri;
    ASSERT_EQ(percent_decode(rest), text) << uri;
    if (!text.empty()) {
      ASSERT_EQ(parse_activation_arguments({uri}), (Result{true, text})) << uri;
    }
  }
}

TEST(WindowsRegistration, DoesNothingOutsideWindows) {
  EXPECT_EQ(make_native_shell(), nullptr);
  log::ScopedCapture capture;
  ensure_windows_aumid();
  register_windows_protocol();
  EXPECT_TRUE(capture.records().empty());
}

// Windows without its toast component, and without shell32.
class AbsentShell : public ShellBackend {
 public:
  std::string register_protocol(std::string_view, const std::filesystem::path&) override {
    throw std::logic_error("registered without a toast component");
  }
  void set_default_value(std::string_view, std::string_view) override {
    throw std::logic_error("registered without a toast component");
  }
  void set_app_user_model_id(std::string_view) override {
    throw std::runtime_error("SetCurrentProcessExplicitAppUserModelID yalnızca Windows'ta kullanılabilir");
  }
  bool toast_available() override { return false; }
};

TEST(WindowsRegistration, WithoutToastComponentWarnsAndGoesOn) {
  ShellIntegration shell(std::make_unique<AbsentShell>());
  log::ScopedCapture capture;
  shell.register_protocol();
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warning);
  EXPECT_EQ(records[0].logger, "trelvo_desktop.notifier");
  EXPECT_EQ(records[0].message,
            "Windows bildirim bileşeni kurulu değil, bildirime tıklama desteği devre dışı.");
  // Here shell32 is not there: the failure is logged and nothing reaches the caller.
  shell.ensure_aumid();
  EXPECT_EQ(capture.count(log::Level::error,
                          "Windows AppUserModelID ayarlanamadı - bildirimler banner olarak "
                          "görünmeyebilir (uygulama çökmeyecek)."),
            1u);
}

}  // namespace
}  // namespace trelvo::notifier
