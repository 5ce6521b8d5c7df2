// The HTTP transport on libcurl (Debian's OpenSSL build).
//
// One easy handle per calling thread. libcurl keeps a handle's connections between requests, so
// every poll after the first reuses the poll thread's kept-alive connection, and the session's
// one-time link request, on a thread of its own, never waits for a poll in flight. A single
// handle behind a mutex would make it wait; an easy handle per request over a share object with
// CURL_LOCK_DATA_CONNECT is documented by libcurl as unsupported between concurrent threads
// (KNOWN_BUGS "A shared connection cache is not thread-safe").

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/api_client.hpp"

namespace trelvo::api {
namespace {

// A body larger than this is not an answer of the service; refusing it bounds memory.
constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;
constexpr const char* TOO_LARGE = "Yanıt çok büyük (16 MB sınırı aşıldı).";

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
    if (global_init_result != CURLE_OK) throw TransportError(curl_easy_strerror(global_init_result));
    CURL* curl = handle_of_this_thread();
    // Reset keeps the handle's live connections and TLS sessions; only the options go.
    curl_easy_reset(curl);

    HeaderList headers;
    auto add_header = [&](const std::string& line) {
      auto* list = curl_slist_append(headers.get(), line.c_str());
      if (!list) throw TransportError("başlık eklenemedi");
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
    if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && body.too_large))
      throw TransportError(TOO_LARGE);
    if (code != CURLE_OK) {
      throw TransportError(error[0] != '\0' ? std::string(error) : curl_easy_strerror(code));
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
      if (!handle) throw TransportError("libcurl başlatılamadı");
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
