// The HTTP transport on WinHTTP, Windows' own client: the system's certificate store and
// proxy settings, no library to ship.
//
// One WinHTTP session per client, shared by its threads (WinHTTP sessions are thread-safe), and
// one connection handle per calling thread, kept between requests: every poll after the first
// reuses the poll thread's kept-alive connection, and the session's one-time link request, on a
// thread of its own, never waits for a poll in flight, as it would behind a single connection
// and a mutex. Certificate checks stay at WinHTTP's defaults (verification on); redirects are
// never followed, as the service API answers without them and a redirect could carry the
// bearer token elsewhere.
//
// WinHTTP's time-outs bound each step, but not the whole exchange, and Wine honours neither
// them nor a close of the handle during a blocked call. So the exchange runs on a thread of
// its own and the caller waits for it at most the request's time-out, like curl's
// CURLOPT_TIMEOUT, and reports the time-out at once. A worker left behind keeps the session
// and connection alive through shared ownership and ends when WinHTTP gives up on the request
// (its step time-outs on Windows). Only the worker closes the request handle: a handle closed
// under it could be reused for the client's next request.

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/api_client.hpp"
#include "core/platform.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::api {
namespace {

// A body larger than this is not an answer of the service; refusing it bounds memory.
constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

NetworkFailure failure_kind(DWORD code, bool through_proxy) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return through_proxy ? NetworkFailure::proxy : NetworkFailure::refused;
    case ERROR_WINHTTP_TIMEOUT: return NetworkFailure::timeout;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return through_proxy ? NetworkFailure::proxy : NetworkFailure::host_not_found;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return NetworkFailure::broken;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return NetworkFailure::tls;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL: return NetworkFailure::bad_url;
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT: return NetworkFailure::proxy;
    default: return NetworkFailure::other;
  }
}

// A connection closed under a request, before any answer: a reset (Windows reports it as
// ERROR_WINHTTP_CONNECTION_ERROR, Wine passes the socket's own WSAECONNRESET or WSAECONNABORTED
// through), or an end of the stream where the status line should be.
bool closed_under_request(DWORD code) {
  constexpr DWORD SOCKET_RESET = 10054;
  constexpr DWORD SOCKET_ABORTED = 10053;
  return code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE ||
         code == SOCKET_RESET || code == SOCKET_ABORTED;
}

[[noreturn]] void fail(DWORD code, bool through_proxy = false) {
  throw TransportError(failure_kind(code, through_proxy), "WinHTTP " + std::to_string(code));
}

// A text of the request as UTF-16; what is not UTF-8 is a failed request like any other.
std::wstring wide(std::string_view text) {
  try {
    return windows::widen(text);
  } catch (const std::runtime_error&) {
    throw TransportError(NetworkFailure::bad_url, "UTF-8 olmayan istek metni");
  }
}

struct GlobalText {
  void operator()(wchar_t* text) const { GlobalFree(text); }
};
using GlobalString = std::unique_ptr<wchar_t, GlobalText>;

// A named proxy and its bypass list.
struct NamedProxy {
  std::wstring proxy;
  std::wstring bypass;
};

std::wstring text_of(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// Before Windows 8.1, a session cannot follow the user's proxy settings by itself: it is opened
// with Internet Explorer's choice for the user (auto-detect, a PAC file, a fixed proxy) for the
// service's address; without one WinHTTP's own settings hold. (A session serves one service;
// Wine takes a proxy given to a request or to an open session and ignores it.)
std::optional<NamedProxy> user_proxy(const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return std::nullopt;
  GlobalString auto_config(user.lpszAutoConfigUrl), proxy(user.lpszProxy),
      bypass(user.lpszProxyBypass);
  if (user.fAutoDetect || auto_config) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (auto_config) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = auto_config.get();
    }
    if (user.fAutoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    Internet lookup(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
    WINHTTP_PROXY_INFO found{};
    if (lookup && WinHttpGetProxyForUrl(lookup.get(), url.c_str(), &options, &found)) {
      GlobalString found_proxy(found.lpszProxy), found_bypass(found.lpszProxyBypass);
      if (found.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !found_proxy)
        return std::nullopt;
      return NamedProxy{text_of(found_proxy.get()), text_of(found_bypass.get())};
    }
    // A script that cannot be had leaves the fixed proxy, as the browsers do.
  }
  if (!proxy) return std::nullopt;
  return NamedProxy{text_of(proxy.get()), text_of(bypass.get())};
}

// A proxy that asks for the Windows sign-in (NTLM, Negotiate) gets the user's own; for Basic
// the settings hold no password, and the 407 goes to the caller.
bool answer_proxy_challenge(HINTERNET request) {
  DWORD schemes = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &schemes, &first, &target)) return false;
  for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM}) {
    if ((schemes & scheme) &&
        WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                              nullptr))
      return true;
  }
  return false;
}

// One request in flight, shared by the caller and the thread that runs it.
struct Exchange {
  std::shared_ptr<void> link;  // keeps the session and connection open while the worker runs
  HINTERNET request = nullptr;  // closed by the worker when it ends
  std::wstring headers;
  std::string body;
  bool through_proxy = false;

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  DWORD code = ERROR_SUCCESS;
  HttpResponse response;
};

struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query

  bool same_server(const Target& other) const {
    return secure == other.secure && host == other.host && port == other.port;
  }
};

Target crack(const std::string& url) {
  std::wstring wide_url = wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts))
    fail(GetLastError());
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return target;
}

std::wstring header_text(const HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(size / sizeof(wchar_t));
  return value;
}

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(WindowsProxy proxy) : proxy_(proxy) {}

  HttpResponse perform(const HttpRequest& request) override {
    Target target = crack(request.url);
    std::shared_ptr<Link> link = link_of_this_thread(target, request.url);
    HINTERNET connection = link->connection.get();

    std::wstring method = wide(request.method);
    HINTERNET handle = WinHttpOpenRequest(connection, method.c_str(), target.path.c_str(),
                                          nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!handle) fail(GetLastError());
    const int seconds = request.timeout_seconds > 0 ? request.timeout_seconds : 1;
    const int millis = seconds * 1000;
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetTimeouts(handle, millis, millis, millis, millis) ||
        !WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
      DWORD code = GetLastError();
      WinHttpCloseHandle(handle);
      fail(code);
    }

    std::wstring headers;
    for (const auto& [name, value] : request.headers)
      headers += wide(name) + L": " + wide(value) + L"\r\n";
    if (request.body) headers += L"Content-Type: application/json\r\n";
    const std::string body = request.body.value_or(std::string());

    auto job = std::make_shared<Exchange>();
    job->through_proxy = link->through_proxy;
    job->link = std::move(link);
    job->request = handle;
    job->headers = std::move(headers);
    job->body = body;
    try {
      platform::start_detached([job]() noexcept { run(*job); });
    } catch (const std::system_error&) {
      WinHttpCloseHandle(handle);
      throw TransportError(NetworkFailure::other, "std::thread");
    }
    std::unique_lock wait(job->mutex);
    bool finished = job->finished.wait_for(wait, std::chrono::seconds(seconds),
                                           [&] { return job->done; });
    if (!finished) fail(ERROR_WINHTTP_TIMEOUT, job->through_proxy);
    if (job->code != ERROR_SUCCESS) fail(job->code, job->through_proxy);
    return std::move(job->response);
  }

 private:
  // Called on the exchange's own thread.
  static void run(Exchange& job) noexcept {
    HttpResponse response;
    DWORD code = ERROR_SUCCESS;
    try {
      code = exchange(job.request, job.headers, job.body, response);
    } catch (...) {
      code = ERROR_NOT_ENOUGH_MEMORY;  // only a failing allocation lands here
    }
    WinHttpCloseHandle(job.request);
    {
      std::lock_guard lock(job.mutex);
      job.code = code;
      job.response = std::move(response);
      job.done = true;
    }
    job.finished.notify_all();
  }

  // Sends the request and reads the whole answer; the WinHTTP error code, or ERROR_SUCCESS.
  static DWORD exchange(HINTERNET handle, const std::wstring& headers, const std::string& body,
                        HttpResponse& response) {
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(handle, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return GetLastError();
    DWORD length = static_cast<DWORD>(body.size());
    // WinHTTP sends the Content-Length itself, "0" for an empty POST as the service wants.
    void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
    DWORD status = 0;
    bool resent = false;
    bool challenge_answered = false;
    for (;;) {
      if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length,
                              0) ||
          !WinHttpReceiveResponse(handle, nullptr)) {
        DWORD code = GetLastError();
        // A kept-alive connection that the server closed as the request went out (its idle
        // time-out) got none of it; one resend goes out on a new connection.
        if (resent || !closed_under_request(code)) return code;
        resent = true;
        continue;
      }
      DWORD size = sizeof status;
      if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX))
        return GetLastError();
      if (status != HTTP_STATUS_PROXY_AUTH_REQ || challenge_answered ||
          !answer_proxy_challenge(handle))
        break;
      challenge_answered = true;
    }
    response.status = static_cast<int>(status);
    response.content_type = windows::narrow(header_text(handle, WINHTTP_QUERY_CONTENT_TYPE));

    for (;;) {
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(handle, &available)) return GetLastError();
      if (available == 0) return ERROR_SUCCESS;
      if (response.body.size() + available > MAX_BODY_BYTES) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      std::size_t offset = response.body.size();
      response.body.resize(offset + available);
      DWORD read = 0;
      if (!WinHttpReadData(handle, response.body.data() + offset, available, &read))
        return GetLastError();
      response.body.resize(offset + read);
      if (read == 0) return ERROR_SUCCESS;
    }
  }

  // A connection handle and the session it belongs to, closed when the last user lets go.
  struct Link {
    std::shared_ptr<void> session;
    Internet connection;
    Target server;
    bool through_proxy = false;  // the user's settings named a proxy for the service
  };

  // Only the calling thread ever opens requests on the link it gets; the lock guards the
  // session and the map alone.
  std::shared_ptr<Link> link_of_this_thread(const Target& target, const std::string& url) {
    std::lock_guard lock(mutex_);
    if (!session_) {
      // No agent of its own: the client's User-Agent header names the program. From Windows
      // 8.1 the session follows the system's proxy settings (auto-detect, PAC) by itself;
      // before, it refuses the access type and is opened with the user's.
      if (proxy_ == WindowsProxy::automatic)
        session_.reset(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0),
                       InternetCloser());
      automatic_proxy_ = session_ != nullptr;
      if (!session_) {
        auto named = user_proxy(wide(url));
        through_proxy_ = named.has_value();
        session_.reset(named ? WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                           named->proxy.c_str(),
                                           named->bypass.empty() ? WINHTTP_NO_PROXY_BYPASS
                                                                 : named->bypass.c_str(),
                                           0)
                             : WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0),
                       InternetCloser());
      }
      if (!session_) fail(GetLastError());
    }
    auto& link = links_[std::this_thread::get_id()];
    if (!link || !target.same_server(link->server)) {
      auto fresh = std::make_shared<Link>();
      fresh->session = session_;
      fresh->connection.reset(WinHttpConnect(session_.get(), target.host.c_str(), target.port, 0));
      if (!fresh->connection) fail(GetLastError());
      fresh->server = target;
      fresh->through_proxy = through_proxy_;
      link = std::move(fresh);
    }
    return link;
  }

  const WindowsProxy proxy_;
  std::mutex mutex_;
  std::shared_ptr<void> session_;
  bool automatic_proxy_ = false;
  bool through_proxy_ = false;
  std::map<std::thread::id, std::shared_ptr<Link>> links_;
};

}  // namespace

std::unique_ptr<HttpTransport> make_winhttp_transport(WindowsProxy proxy) {
  return std::make_unique<WinHttpTransport>(proxy);
}

}  // namespace trelvo::api
