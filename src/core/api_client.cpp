#include "core/api_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "core/build_config.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"

namespace trelvo::api {
namespace {

using json = nlohmann::json;

constexpr std::size_t MESSAGE_CODE_POINTS = 300;
// Deeper bodies are refused before parsing: printing a deep "message" would recurse that far.
constexpr std::size_t MAX_NESTING = 256;

constexpr const char* MISSING_LINK = "Sunucu tek kullanımlık oturum linki döndürmedi.";
constexpr const char* NETWORK_PREFIX = "Ağ hatası: ";
constexpr const char* JSON_PREFIX = "Geçersiz JSON yanıtı: ";
constexpr const char* SHAPE_PREFIX = "Sunucu yanıtı beklenen biçimde değil: ";

[[noreturn]] void shape_error(const std::string& what) { throw ApiError(SHAPE_PREFIX + what); }

constexpr char32_t REPLACEMENT = 0xFFFD;

// Bytes 0x80-0x9F of windows-1252; 0 marks the five bytes that it leaves undefined.
constexpr std::array<char32_t, 32> CP1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

enum class Charset { UTF8, LATIN1, CP1252, LATIN5, CP1254, ASCII };

// The Turkish variants differ from Latin-1 in six letters only.
char32_t turkish_letter(unsigned char b, char32_t latin) {
  switch (b) {
    case 0xD0: return 0x011E;  // Ğ
    case 0xDD: return 0x0130;  // İ
    case 0xDE: return 0x015E;  // Ş
    case 0xF0: return 0x011F;  // ğ
    case 0xFD: return 0x0131;  // ı
    case 0xFE: return 0x015F;  // ş
    default: return latin;
  }
}

std::string decode_single_byte(std::string_view in, Charset charset) {
  std::string out;
  out.reserve(in.size() * 2);
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    char32_t cp = b;
    if (b >= 0x80) {
      switch (charset) {
        case Charset::ASCII:
          cp = REPLACEMENT;
          break;
        case Charset::CP1252:
        case Charset::CP1254:
          if (b <= 0x9F) cp = CP1252_HIGH[b - 0x80] ? CP1252_HIGH[b - 0x80] : REPLACEMENT;
          // windows-1254 leaves 0x8E and 0x9E undefined where windows-1252 has Ž and ž.
          if (charset == Charset::CP1254 && (b == 0x8E || b == 0x9E)) cp = REPLACEMENT;
          if (charset == Charset::CP1254) cp = turkish_letter(b, cp);
          break;
        case Charset::LATIN5:
          cp = turkish_letter(b, cp);
          break;
        default:
          break;
      }
    }
    utf8::append(out, cp);
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\"'");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\"'");
  return std::string(text.substr(begin, end - begin + 1));
}

// The charset parameter of a Content-Type value; an unknown or absent one reads as UTF-8.
Charset charset_of(std::string_view content_type) {
  auto type = lower(content_type);
  std::size_t at = 0;
  std::string name;
  while ((at = type.find(';', at)) != std::string::npos) {
    ++at;
    auto end = type.find(';', at);
    auto parameter = trim(std::string_view(type).substr(at, end - at));
    if (parameter.rfind("charset", 0) == 0) {
      auto eq = parameter.find('=');
      if (eq != std::string::npos) name = trim(std::string_view(parameter).substr(eq + 1));
    }
  }
  static const std::array<std::pair<std::string_view, Charset>, 16> NAMES = {{
      {"iso-8859-1", Charset::LATIN1},   {"iso8859-1", Charset::LATIN1},
      {"iso_8859-1", Charset::LATIN1},   {"latin1", Charset::LATIN1},
      {"latin-1", Charset::LATIN1},      {"l1", Charset::LATIN1},
      {"windows-1252", Charset::CP1252}, {"cp1252", Charset::CP1252},
      {"iso-8859-9", Charset::LATIN5},   {"iso8859-9", Charset::LATIN5},
      {"latin5", Charset::LATIN5},       {"windows-1254", Charset::CP1254},
      {"cp1254", Charset::CP1254},       {"us-ascii", Charset::ASCII},
      {"ascii", Charset::ASCII},         {"utf-8", Charset::UTF8},
  }};
  for (const auto& [known, charset] : NAMES) {
    if (name == known) return charset;
  }
  return Charset::UTF8;
}

std::string decode_body(const HttpResponse& response) {
  auto charset = charset_of(response.content_type);
  return charset == Charset::UTF8 ? utf8::replace_invalid(response.body)
                                  : decode_single_byte(response.body, charset);
}

// Throws `error` with `cause` nested in it: the user reads the one, the log writes both.
[[noreturn]] void raise_with_cause(const ApiError& error, const std::string& cause) {
  try {
    throw ResponseDetail(cause);
  } catch (const ResponseDetail&) {
    std::throw_with_nested(error);
  }
}

// An error page or bytes that are not text say nothing to a user; the status does, in Turkish.
bool readable_as_message(std::string_view content_type, std::string_view text) {
  auto type = lower(content_type.substr(0, content_type.find(';')));
  type = trim(type);
  if (type == "text/html" || type == "application/xhtml+xml") return false;
  auto start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && text[start] == '<') return false;
  if (text.find("\xEF\xBF\xBD") != std::string_view::npos) return false;  // U+FFFD
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return false;
  }
  return true;
}

std::string status_sentence(int status) {
  switch (status) {
    case 400: return "Sunucu isteği geçersiz buldu.";
    case 403: return "Sunucu erişime izin vermedi.";
    case 404: return "İstenen adres sunucuda bulunamadı.";
    case 408:
    case 504: return "Sunucu zamanında yanıt vermedi.";
    case 429: return "Sunucuya çok sık istek gönderildi; biraz sonra yeniden deneyin.";
    case 502: return "Sunucunun önündeki ağ geçidi hatalı bir yanıt aldı.";
    case 503: return "Sunucu şu anda hizmet veremiyor; biraz sonra yeniden deneyin.";
    default:
      return status >= 500 ? "Sunucuda bir hata oluştu." : "Sunucu isteği kabul etmedi.";
  }
}

std::string first_code_points(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // text is valid UTF-8 here, so every byte that is not 10xxxxxx starts a code point.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) {
      return text.substr(0, i);
    }
  }
  return text;
}

bool nesting_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_NESTING) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The parser's own words, without the "last read" excerpt, which may quote a secret.
std::string parse_error_detail(const json::exception& error) {
  std::string what = error.what();
  if (auto start = what.find("] "); what.rfind("[json.exception", 0) == 0 && start != std::string::npos) {
    what.erase(0, start + 2);
  }
  if (auto cut = what.find("; last read"); cut != std::string::npos) what.erase(cut);
  return what;
}

std::string message_text(const json& message) {
  if (message.is_string()) return message.get<std::string>();
  if (message.is_null()) return {};
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member that must be a string when present; absent and null give nothing.
std::optional<std::string> optional_string(const json& object, const char* key,
                                           const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) shape_error(where + "\"" + key + "\" metin değil.");
  return it->get<std::string>();
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool data_counts_as_absent(const json& data) {
  if (data.is_null()) return true;
  if (data.is_boolean()) return !data.get<bool>();
  if (data.is_number()) return data == 0;
  if (data.is_string()) return data.get_ref<const std::string&>().empty();
  if (data.is_array() || data.is_object()) return data.empty();
  return false;
}

std::optional<std::int64_t> whole_number(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::nullopt;
}

// "id 5", or the id as it was sent when it is not a usable one.
std::string record_name(const json& item) {
  if (!item.is_object()) return "id yok";
  auto id = item.find("id");
  if (id == item.end()) return "id yok";
  if (auto value = whole_number(*id)) return "id " + std::to_string(*value);
  return "id " + first_code_points(id->dump(-1, ' ', false, json::error_handler_t::replace), 40);
}

const char* UNRESERVED = "-._~";

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::string_view(UNRESERVED).find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    }
  }
  return out;
}

}  // namespace

AuthError::AuthError()
    : ApiError("Kimlik doğrulama başarısız (401) - token geçersiz/süresi dolmuş.", 401) {}

Notification Notification::from_dict(const json& object) {
  if (!object.is_object()) shape_error("bildirim bir nesne değil.");
  Notification notification;
  auto id = object.find("id");
  if (id == object.end()) shape_error("bildirimde \"id\" yok.");
  auto id_value = whole_number(*id);
  if (!id_value) shape_error("bildirimin \"id\" değeri bir tam sayı değil.");
  notification.id = *id_value;

  const json* data = nullptr;
  if (auto it = object.find("data"); it != object.end() && !data_counts_as_absent(*it)) {
    if (!it->is_object()) shape_error("bildirimin \"data\" değeri bir nesne değil.");
    data = &*it;
  }
  auto from_data = [&](const char* key) {
    return data ? non_empty(optional_string(*data, key, "bildirim verisinde "))
                : std::optional<std::string>();
  };
  auto top = [&](const char* key) { return optional_string(object, key, "bildirimde "); };

  notification.type = top("type").value_or("");
  auto data_title = from_data("title");
  auto top_title = non_empty(top("title"));
  notification.title = data_title ? *data_title : top_title.value_or("Trelvo");
  auto data_body = from_data("body");
  auto top_body = top("body");
  notification.body = data_body ? *data_body : top_body.value_or("");
  auto data_url = from_data("url");
  auto top_url = top("url");
  notification.url = data_url ? data_url : top_url;
  notification.created_at = top("created_at").value_or("");
  notification.read_at = top("read_at");
  return notification;
}

std::string network_failure_text(NetworkFailure kind) {
  switch (kind) {
    case NetworkFailure::host_not_found:
      return "sunucu adı çözümlenemedi (adres yanlış ya da internet bağlantısı yok).";
    case NetworkFailure::refused: return "sunucuya bağlanılamadı (bağlantı reddedildi).";
    case NetworkFailure::timeout: return "istek zaman aşımına uğradı (sunucu zamanında yanıt vermedi).";
    case NetworkFailure::tls:
      return "güvenli bağlantı kurulamadı (sunucunun TLS sertifikası doğrulanamadı).";
    case NetworkFailure::proxy:
      return "vekil sunucuya (proxy) bağlanılamadı ya da proxy isteği sunucuya iletmedi.";
    case NetworkFailure::proxy_auth:
      return "vekil sunucu (proxy) kullanıcı adı ve şifre istiyor; sistemin proxy ayarlarında "
             "kullanıcı adı ve şifreyi girin.";
    case NetworkFailure::broken: return "bağlantı yarıda kesildi ya da sunucunun yanıtı geçersiz.";
    case NetworkFailure::bad_url: return "sunucu adresi geçersiz.";
    case NetworkFailure::too_large: return "Yanıt çok büyük (16 MB sınırı aşıldı).";
    case NetworkFailure::other: break;
  }
  return "istek gönderilemedi.";
}

json interpret_response(const HttpResponse& response) {
  const int status = response.status;
  if (status == 401) throw AuthError();
  // Only a proxy asks for its own credentials; the service never saw the request.
  if (status == 407) {
    raise_with_cause(ApiError(NETWORK_PREFIX + network_failure_text(NetworkFailure::proxy_auth)),
                     "HTTP 407: " + first_code_points(decode_body(response), MESSAGE_CODE_POINTS));
  }
  if (status >= 400 && status <= 599) {
    auto text = decode_body(response);
    auto message = first_code_points(text, MESSAGE_CODE_POINTS);
    if (!nesting_too_deep(text)) {
      auto parsed = json::parse(text, nullptr, false);
      if (parsed.is_object() && parsed.contains("message")) {
        message = message_text(parsed["message"]);
      } else if (!readable_as_message(response.content_type, text)) {
        raise_with_cause(ApiError("API hatası (" + std::to_string(status) + "): " +
                                      status_sentence(status), status),
                         message);
      }
    }
    throw ApiError("API hatası (" + std::to_string(status) + "): " + message, status);
  }
  // Redirects are never followed, so the token stays with the service; an unfollowed one is
  // not an answer to the request, whatever its body says.
  if (status >= 300 && status <= 399) {
    throw ApiError("API hatası (" + std::to_string(status) + "): beklenmeyen yönlendirme.",
                   status);
  }
  if (response.body.empty()) return json::object();
  auto text = decode_body(response);
  if (nesting_too_deep(text)) {
    throw ApiError(std::string(JSON_PREFIX) + "iç içe yapı çok derin.");
  }
  try {
    return json::parse(text);
  } catch (const json::parse_error& error) {
    raise_with_cause(ApiError(std::string(JSON_PREFIX) + "sunucunun yanıtı JSON olarak okunamadı (" +
                              std::to_string(error.byte) + ". bayt)."),
                     parse_error_detail(error));
  } catch (const json::exception& error) {
    // A number beyond a double is out_of_range, not parse_error: the same fault to the caller.
    raise_with_cause(ApiError(std::string(JSON_PREFIX) + "sunucunun yanıtı JSON olarak okunamadı."),
                     parse_error_detail(error));
  }
}

std::string user_agent(std::string_view system) {
  return std::string("TrelvoDesktop/") + build::VERSION + " (" + std::string(system) + ")";
}

std::string user_agent() { return user_agent(platform::system_name()); }

TrelvoApiClient::TrelvoApiClient(std::string base_url, int timeout)
    : TrelvoApiClient(std::move(base_url), timeout, make_native_transport()) {}

TrelvoApiClient::TrelvoApiClient(std::string base_url, int timeout,
                                 std::unique_ptr<HttpTransport> transport)
    : base_url_(std::move(base_url)), timeout_(timeout), transport_(std::move(transport)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

TrelvoApiClient::~TrelvoApiClient() = default;

std::string TrelvoApiClient::url(const std::string& path) const { return base_url_ + path; }

json TrelvoApiClient::request(const std::string& method, const std::string& path,
                              const std::string* token,
                              const std::vector<std::pair<std::string, std::string>>& query,
                              const std::optional<nlohmann::ordered_json>& body) {
  try {
    HttpRequest http;
    http.method = method;
    http.url = url(path);
    for (std::size_t i = 0; i < query.size(); ++i) {
      http.url += (i == 0 ? '?' : '&') + percent_encode(query[i].first) + '=' +
                  percent_encode(query[i].second);
    }
    http.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent()}};
    if (token && !token->empty()) http.headers.emplace_back("Authorization", "Bearer " + *token);
    if (body) http.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    http.timeout_seconds = std::max(1, timeout_);
    HttpResponse response;
    try {
      response = transport_->perform(http);
    } catch (const TransportError& error) {
      std::throw_with_nested(ApiError(NETWORK_PREFIX + network_failure_text(error.kind())));
    }
    return interpret_response(response);
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception&) {
    // Only our own kinds leave the client (allocation failures and the like end up here).
    std::throw_with_nested(ApiError("Beklenmeyen hata: istek tamamlanamadı."));
  }
}

json TrelvoApiClient::login(const std::string& email, const std::string& password,
                            const std::string& device_name) {
  nlohmann::ordered_json body;
  body["email"] = email;
  body["password"] = password;
  body["device_name"] = device_name;
  auto result = request("POST", "/api/login", nullptr, {}, body);
  if (!result.is_object()) shape_error("giriş yanıtı bir nesne değil.");
  return result;
}

json TrelvoApiClient::me(const std::string& token) {
  auto result = request("GET", "/api/me", &token, {}, std::nullopt);
  if (!result.is_object()) shape_error("kullanıcı yanıtı bir nesne değil.");
  return result;
}

PollResult TrelvoApiClient::poll_notifications(const std::string& token, std::int64_t after_id) {
  auto result = request("GET", "/api/notifications/poll", &token,
                        {{"after_id", std::to_string(after_id)}}, std::nullopt);
  if (!result.is_object()) shape_error("bildirim yanıtı bir nesne değil.");
  PollResult poll;
  poll.last_id = after_id;
  if (auto it = result.find("notifications"); it != result.end() && !it->is_null()) {
    if (!it->is_array()) shape_error("\"notifications\" bir dizi değil.");
    poll.notifications.reserve(it->size());
    for (const auto& item : *it) {
      // One unreadable record must not hold back the others, nor every later poll.
      try {
        poll.notifications.push_back(Notification::from_dict(item));
      } catch (const ApiError& error) {
        poll.skipped.push_back("Okunamayan bildirim atlandı (" + record_name(item) +
                               "): " + error.what());
      }
    }
  }
  if (auto it = result.find("last_id"); it != result.end() && !it->is_null()) {
    auto last = whole_number(*it);
    if (!last) shape_error("\"last_id\" bir tam sayı değil.");
    poll.last_id = *last;
  }
  return poll;
}

std::string TrelvoApiClient::get_desktop_sso_url(const std::string& token) {
  auto result = request("POST", "/api/desktop/sso-link", &token, {}, std::nullopt);
  if (!result.is_object()) shape_error("bağlantı yanıtı bir nesne değil.");
  auto it = result.find("url");
  if (it == result.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) {
    throw ApiError(MISSING_LINK);
  }
  if (!it->is_string()) shape_error("\"url\" metin değil.");
  return it->get<std::string>();
}

}  // namespace trelvo::api
