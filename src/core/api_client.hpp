#pragma once
// The Trelvo service's JSON API over HTTPS with bearer tokens. Every failure of a call is an
// ApiError (AuthError for HTTP 401) with a Turkish message; the client logs nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelvo::api {

inline constexpr int DEFAULT_TIMEOUT_SECONDS = 20;

class ApiError : public std::runtime_error {
 public:
  explicit ApiError(const std::string& message, std::optional<int> status_code = std::nullopt)
      : std::runtime_error(message), status_code_(status_code) {}
  std::optional<int> status_code() const { return status_code_; }

 private:
  std::optional<int> status_code_;
};

class AuthError : public ApiError {
 public:
  AuthError();
};

struct Notification {
  std::int64_t id = 0;
  std::string type;
  std::string title;
  std::string body;
  std::optional<std::string> url;
  std::string created_at;
  std::optional<std::string> read_at;

  // Throws ApiError when the object is not of the expected shape.
  static Notification from_dict(const nlohmann::json& object);
};

struct PollResult {
  std::vector<Notification> notifications;
  std::int64_t last_id = 0;
  // One text per record that could not be read and was left out, naming its id and the fault.
  std::vector<std::string> skipped;
};

// One request and its answer, as the transport sees them.
struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // full URL, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with Content-Type application/json when present
  int timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
};

struct HttpResponse {
  int status = 0;
  std::string body;          // raw bytes
  std::string content_type;  // as the response declared it; may be empty
};

// Why a transport obtained no response; each has one Turkish sentence for the user.
enum class NetworkFailure {
  host_not_found,
  refused,
  timeout,
  tls,
  proxy,
  proxy_auth,
  broken,
  bad_url,
  too_large,
  other,
};

// "sunucu adı çözümlenemedi …": what follows "Ağ hatası: " in the message for the kind.
std::string network_failure_text(NetworkFailure kind);

// Thrown by a transport when no response was obtained, with the library's own description.
// The client turns it into "Ağ hatası: <the kind's sentence>" and keeps it as the cause, so the
// log has the library's words and the user reads Turkish.
class TransportError : public std::runtime_error {
 public:
  TransportError(NetworkFailure kind, const std::string& library_text)
      : std::runtime_error(library_text), kind_(kind) {}
  NetworkFailure kind() const { return kind_; }

 private:
  NetworkFailure kind_;
};

// The part of a service's answer that the user is not shown (an HTML page, unreadable bytes,
// the parser's English), kept as the cause of the ApiError for the log.
class ResponseDetail : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The HTTP seam: libcurl on Linux, WinHTTP on Windows. Safe to call from two threads.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResponse perform(const HttpRequest& request) = 0;
};

// libcurl (platform/linux/http_transport_curl.cpp) and WinHTTP
// (platform/windows/http_transport_winhttp.cpp).
std::unique_ptr<HttpTransport> make_curl_transport();
// Whose proxy settings WinHTTP follows: the system's own choice (auto-detect, PAC, the user's
// settings; Windows 8.1 and later, earlier ones fall back to the next), or the user's Internet
// settings asked for each request.
enum class WindowsProxy { automatic, user_settings };
std::unique_ptr<HttpTransport> make_winhttp_transport(WindowsProxy proxy = WindowsProxy::automatic);
// The running platform's (platform/<os>/native.cpp).
std::unique_ptr<HttpTransport> make_native_transport();

// The mapping of a response to a JSON value or an error, shared by every call (and the fuzzer).
nlohmann::json interpret_response(const HttpResponse& response);

class TrelvoApiClient {
 public:
  explicit TrelvoApiClient(std::string base_url, int timeout = DEFAULT_TIMEOUT_SECONDS);
  TrelvoApiClient(std::string base_url, int timeout, std::unique_ptr<HttpTransport> transport);
  ~TrelvoApiClient();
  TrelvoApiClient(const TrelvoApiClient&) = delete;
  TrelvoApiClient& operator=(const TrelvoApiClient&) = delete;

  nlohmann::json login(const std::string& email, const std::string& password,
                       const std::string& device_name);
  nlohmann::json me(const std::string& token);
  PollResult poll_notifications(const std::string& token, std::int64_t after_id);
  std::string get_desktop_sso_url(const std::string& token);

  const std::string& base_url() const { return base_url_; }
  int timeout() const { return timeout_; }

 private:
  std::string url(const std::string& path) const;
  nlohmann::json request(const std::string& method, const std::string& path,
                         const std::string* token,
                         const std::vector<std::pair<std::string, std::string>>& query,
                         const std::optional<nlohmann::ordered_json>& body);

  std::string base_url_;
  int timeout_;
  std::unique_ptr<HttpTransport> transport_;
};

// "TrelvoDesktop/<version> (<platform name>)"
std::string user_agent(std::string_view system);
std::string user_agent();

}  // namespace trelvo::api
