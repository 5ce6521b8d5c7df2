// A service answer (status, content type, body bytes) through the client's own code, with a
// transport that answers from memory: each call's shape checks and what the poll path does with
// its notifications. Only ApiError may leave the client, and every message is valid UTF-8.
//
// Input: a first line "<status> <content type>" and the body after it; without a line feed,
// the whole input is a 200 application/json body.

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "core/api_client.hpp"
#include "core/notifier.hpp"

namespace {

using namespace trelvo::fuzz;
namespace api = trelvo::api;

class CannedTransport : public api::HttpTransport {
 public:
  explicit CannedTransport(api::HttpResponse response) : response_(std::move(response)) {}
  api::HttpResponse perform(const api::HttpRequest&) override { return response_; }

 private:
  api::HttpResponse response_;
};

api::HttpResponse response_from(std::string_view input) {
  api::HttpResponse response{200, std::string(input), "application/json"};
  auto line_end = input.find('\n');
  if (line_end == std::string_view::npos) return response;
  std::string_view line = input.substr(0, line_end);
  response.body = std::string(input.substr(line_end + 1));
  auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), response.status);
  if (error != std::errc()) response.status = 200;
  std::string_view rest(end, static_cast<std::size_t>(line.data() + line.size() - end));
  response.content_type = std::string(rest.substr(rest.starts_with(' ') ? 1 : 0));
  return response;
}

void check_failure(const api::ApiError& error, const api::HttpResponse& response) {
  require(is_utf8(error.what()), "every error message is valid UTF-8");
  bool auth = dynamic_cast<const api::AuthError*>(&error) != nullptr;
  require(auth == (response.status == 401), "AuthError exactly for 401");
  if (response.status >= 300 && response.status <= 599) {
    require(error.status_code() == response.status, "an HTTP failure keeps its status");
    std::string prefix = "API hatası (" + std::to_string(response.status) + "): ";
    require(auth || std::string_view(error.what()).starts_with(prefix), "the status is named");
  } else {
    require(!error.status_code(), "a failure of a success status has no status");
  }
}

// Calls one endpoint; any exception but ApiError escapes and aborts the run.
template <typename Call>
bool call(const api::HttpResponse& response, Call&& endpoint) {
  api::TrelvoApiClient client("https://trelvo.example", 5,
                              std::make_unique<CannedTransport>(response));
  try {
    endpoint(client);
    return true;
  } catch (const api::ApiError& error) {
    check_failure(error, response);
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  api::HttpResponse response = response_from(as_text(data, size));
  bool success = response.status >= 200 && response.status <= 299;

  bool interpreted = false;
  try {
    nlohmann::json value = api::interpret_response(response);
    interpreted = true;
    require(success || response.status < 200 || response.status > 599,
            "no value from a redirect or an error status");
    // What a caller may do with it: print it.
    require(is_utf8(value.dump()), "a parsed answer prints as valid UTF-8");
  } catch (const api::ApiError& error) {
    check_failure(error, response);
  }

  bool logged_in = call(response, [](api::TrelvoApiClient& c) {
    require(c.login("a@b.c", "p", "d").is_object(), "login gives an object");
  });
  call(response, [](api::TrelvoApiClient& c) {
    require(c.me("t").is_object(), "me gives an object");
  });
  call(response, [](api::TrelvoApiClient& c) {
    auto poll = c.poll_notifications("t", 42);
    for (const auto& n : poll.notifications) {
      for (const std::string* text : {&n.type, &n.title, &n.body, &n.created_at})
        require(is_utf8(*text), "notification texts are valid UTF-8");
      require(!n.title.empty(), "a notification always has a title");
      std::string body = trelvo::notifier::truncate(n.body);
      require(is_utf8(body), "a shortened body is valid UTF-8");
      require(is_utf8(trelvo::notifier::label_for(n)), "the label is valid UTF-8");
      if (n.url) require(is_utf8(*n.url), "a notification URL is valid UTF-8");
    }
  });
  call(response, [](api::TrelvoApiClient& c) {
    std::string url = c.get_desktop_sso_url("t");
    require(!url.empty() && is_utf8(url), "a link is a non-empty valid UTF-8 text");
  });
  require(!logged_in || interpreted, "the client and interpret_response agree");
  return 0;
}
