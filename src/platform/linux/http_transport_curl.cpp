// The HTTP transport on libcurl (Debian's OpenSSL build).
//
// One easy handle per calling thread. libcurl keeps a handle's connections between requests, so
// every poll after the first reuses the poll thread's kept-alive connection, and the session's
// one-time link request, on a thread of its own, never waits for a poll in flight. A single
// handle behind a mutex would make it wait; an easy handle per request over a share object with
// CURL_LOCK_DATA_CONNECT is documented by libcurl as unsupported between concurrent threads
// (KNOWN_BUGS "A shared connection cache is not thread-safe").
//
// The proxy of every request is GLib's answer for its URL, the same resolver that the web view
// follows: the environment, GNOME's settings or a PAC file, so that the API calls and the
// window never take different ways out. libcurl alone would read only the environment.

#include <curl/curl.h>
#include <gio/gio.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/api_client.hpp"
#include "core/log.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace trelvo::api {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.http_transport_curl"};

// A body larger than this is not an answer of the service; refusing it bounds memory.
constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

std::atomic<bool> resolver_failure_logged{false};

struct StrvDeleter {
  void operator()(gchar** list) const { g_strfreev(list); }
};

// What libcurl is to do about a proxy: no value leaves it to the environment.
struct ProxyChoice {
  std::optional<std::string> proxy;  // "" for a direct connection
};

// GLib names a proxy by its scheme as libcurl does, but its "socks5" lets the proxy resolve the
// name, which is libcurl's "socks5h".
std::optional<std::string> curl_proxy(std::string_view uri) {
  if (uri == "direct://") return std::string();
  for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5h://"}) {
    if (uri.rfind(scheme, 0) == 0) return std::string(uri);
  }
  if (uri.rfind("socks5://", 0) == 0) return "socks5h://" + std::string(uri.substr(9));
  if (uri.rfind("socks://", 0) == 0) return "socks5h://" + std::string(uri.substr(8));
  return std::nullopt;
}

// Asked on the calling thread: a PAC file's answer may take a D-Bus round trip, which a worker
// can afford.
ProxyChoice choose_proxy(const std::string& url) {
  GError* raw = nullptr;
  std::unique_ptr<gchar*, StrvDeleter> answer(
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &raw));
  glib::GErrorPtr error(raw);
  if (answer) {
    for (gchar** uri = answer.get(); *uri; ++uri) {
      if (auto proxy = curl_proxy(*uri)) return {proxy};
    }
  }
  if (!resolver_failure_logged.exchange(true)) {
    // The resolver's message may quote the proxy's address, never its password: GLib's
    // errors name the URL asked about and the failure alone.
    _log.warning(std::string("Sistemin vekil sunucu (proxy) ayarları okunamadı, ortam "
                             "değişkenleri kullanılacak: ") +
                 (error ? error->message : "desteklenen bir proxy türü yok"));
  }
  return {};
}

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// `connect_code` is the proxy's answer to a tunnel request (CONNECT), 0 when there was none.
NetworkFailure failure_kind(CURLcode code, bool through_proxy, long connect_code) {
  if (connect_code == 407) return NetworkFailure::proxy_auth;
  if (connect_code != 0 && connect_code != 200) return NetworkFailure::proxy;
  if (is_tls_failure(code)) return NetworkFailure::tls;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return NetworkFailure::host_not_found;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return NetworkFailure::proxy;
    case CURLE_COULDNT_CONNECT:
      return through_proxy ? NetworkFailure::proxy : NetworkFailure::refused;
    case CURLE_OPERATION_TIMEDOUT: return NetworkFailure::timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return NetworkFailure::broken;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return NetworkFailure::bad_url;
    case CURLE_FILESIZE_EXCEEDED: return NetworkFailure::too_large;
    default: return NetworkFailure::other;
  }
}

std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct Body {
  std::string bytes;
  bool too_large = false;  // curl's own error for a refused write names no cause
};

size_t append_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* body = static_cast<Body*>(user);
  const size_t bytes = size * count;
  if (body->bytes.size() + bytes > MAX_BODY_BYTES) {
    body->too_large = true;
    return 0;  // curl ends the transfer with an error
  }
  try {
    body->bytes.append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    // curl_global_init is not thread-safe itself; once for the process.
    std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_ALL); });
  }

  HttpResponse perform(const HttpRequest& request) override {
    if (global_init_result != CURLE_OK)
      throw TransportError(NetworkFailure::other, curl_easy_strerror(global_init_result));
    CURL* curl = handle_of_this_thread();
    // Reset keeps the handle's live connections and TLS sessions; only the options go.
    curl_easy_reset(curl);

    HeaderList headers;
    auto add_header = [&](const std::string& line) {
      auto* list = curl_slist_append(headers.get(), line.c_str());
      if (!list) throw TransportError(NetworkFailure::other, "curl_slist_append");
      headers.release();
      headers.reset(list);
    };
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    // Without a body, curl's default form type would claim one.
    add_header(request.body ? "Content-Type: application/json" : "Content-Type:");
    add_header("Expect:");  // no 100-continue round trip for larger bodies

    char error[CURL_ERROR_SIZE] = "";
    Body body;
    const long timeout = request.timeout_seconds;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // A declared length over the cap is refused before any of the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_BODY_BYTES));
    const ProxyChoice proxy = choose_proxy(request.url);
    if (proxy.proxy) {
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy->c_str());
      // An empty proxy alone would still let no_proxy and the like decide; direct means direct.
      if (proxy.proxy->empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    }
    if (request.method == "POST") {
      const std::string& data = request.body ? *request.body : empty_;
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(curl);
    // The options point at this call's locals; none may outlive it.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY, nullptr);
    if (code == CURLE_WRITE_ERROR && body.too_large)
      throw TransportError(NetworkFailure::too_large, "CURLE_WRITE_ERROR");
    if (code != CURLE_OK) {
      long connect_code = 0;
      curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      // Without a proxy of GLib's, one may still come from the environment.
      const bool through_proxy = !proxy.proxy || !proxy.proxy->empty();
      throw TransportError(failure_kind(code, through_proxy, connect_code),
                           error[0] != '\0' ? std::string(error) : curl_easy_strerror(code));
    }

    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* content_type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    response.status = static_cast<int>(status);
    response.body = std::move(body.bytes);
    if (content_type) response.content_type = content_type;
    return response;
  }

 private:
  // Only the calling thread ever uses the handle it gets; the lock guards the map alone.
  CURL* handle_of_this_thread() {
    std::lock_guard lock(mutex_);
    auto& handle = handles_[std::this_thread::get_id()];
    if (!handle) {
      handle.reset(curl_easy_init());
      if (!handle) throw TransportError(NetworkFailure::other, "curl_easy_init");
    }
    return handle.get();
  }

  std::mutex mutex_;
  std::map<std::thread::id, EasyHandle> handles_;
  const std::string empty_;
};

}  // namespace

std::unique_ptr<HttpTransport> make_curl_transport() {
  return std::make_unique<CurlTransport>();
}

}  // namespace trelvo::api
