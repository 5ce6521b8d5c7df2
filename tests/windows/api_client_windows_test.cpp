// The service client on the WinHTTP transport, against the fake service that runs on the
// Linux side of the same machine (started by the fake_service CTest fixture).
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "support.hpp"
#include "core/api_client.hpp"
#include "core/instance_socket.hpp"

namespace {

using trelvo::api::ApiError;
using trelvo::api::AuthError;
using trelvo::api::TrelvoApiClient;
using nlohmann::json;

constexpr const char* DEMO_EMAIL = "demo@trelvo.example";
constexpr const char* DEMO_PASSWORD = "trelvo123";

// The failure of a call: its kind, message and status.
struct Failure {
  std::string kind = "none";
  std::string message;
  std::optional<int> status;
};

Failure failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AuthError& e) {
    return {"AuthError", e.what(), e.status_code()};
  } catch (const ApiError& e) {
    return {"ApiError", e.what(), e.status_code()};
  } catch (const std::exception& e) {
    return {"other", e.what(), std::nullopt};
  }
  return {};
}

class ApiClientWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ports = trelvo::wintest::fake_service_ports("http.ports");
    if (!ports) GTEST_SKIP() << "no fake service: run through scripts/test-windows.sh";
    ports_ = *ports;
    control_.emplace(ports_.control);
    control_->call("POST", "/control/reset");
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(ports_.service); }
  json requests() { return control_->call("GET", "/control/requests"); }
  std::string token() { return control_->call("POST", "/control/tokens")["token"]; }

  trelvo::wintest::FakeServicePorts ports_;
  std::optional<trelvo::wintest::FakeServiceControl> control_;
};

// The user's proxy settings, as Internet Explorer's options page writes them (the binary value
// that WinHttpGetIEProxyConfigForCurrentUser reads), for the test's scope.
class UserProxySettings {
 public:
  UserProxySettings(const std::string& proxy, const std::string& bypass) {
    std::string blob;
    auto dword = [&](DWORD value) { blob.append(reinterpret_cast<const char*>(&value), 4); };
    auto text = [&](const std::string& value) {
      dword(static_cast<DWORD>(value.size()));
      blob += value;
    };
    dword(0x46);  // the settings' version
    dword(1);     // a change counter
    dword(0x1 | 0x2);  // direct, and through the proxy where the bypass list does not say
    text(proxy);
    text(bypass);
    text("");  // no PAC file
    blob.append(32, '\0');
    RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                    nullptr, &key_, nullptr);
    RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY,
                   reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
  }
  ~UserProxySettings() {
    RegDeleteValueW(key_, L"DefaultConnectionSettings");
    RegCloseKey(key_);
  }

 private:
  static constexpr const wchar_t* KEY =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  HKEY key_ = nullptr;
};

// The user's settings as Windows before 8.1 gets them. Wine's WinHTTP takes the automatic
// session of 8.1 and later but sends it direct, whatever the settings say; what that session
// does on Windows is checked by hand (docs/windows.md). First of the tests: Wine pools
// kept-alive connections across the sessions of a process, whatever their proxy, so an
// earlier test's connection would take the request.
TEST_F(ApiClientWindowsTest, RequestsTakeTheUsersProxy) {
  auto token = this->token();
  auto client_for = [&] {
    return TrelvoApiClient(base_url(), trelvo::api::DEFAULT_TIMEOUT_SECONDS,
                           trelvo::api::make_winhttp_transport(trelvo::api::WindowsProxy::user_settings));
  };
  control_->call("POST", "/control/requests/reset");
  const std::string nowhere = "127.0.0.1:" + std::to_string(trelvo::wintest::free_port());
  {
    // A proxy that is not there: the request goes to it, never around it to the service.
    UserProxySettings settings(nowhere, "");
    auto client = client_for();
    auto failure = failure_of([&] { client.me(token); });
    EXPECT_EQ(failure.kind, "ApiError");
    EXPECT_EQ(failure.message,
              "Ağ hatası: vekil sunucuya (proxy) bağlanılamadı ya da proxy isteği sunucuya "
              "iletmedi.");
    EXPECT_EQ(requests().size(), 0u);
  }
  {
    // The settings' bypass list leaves the service's host out.
    UserProxySettings settings(nowhere, "127.0.0.1");
    auto client = client_for();
    EXPECT_EQ(failure_of([&] { client.me(token); }).kind, "none");
  }
}

TEST_F(ApiClientWindowsTest, SignsInVerifiesPollsAndGetsALink) {
  TrelvoApiClient client(base_url());
  auto signed_in = client.login(DEMO_EMAIL, DEMO_PASSWORD, "Windows-masaüstü");
  ASSERT_TRUE(signed_in["token"].is_string());
  auto token = signed_in["token"].get<std::string>();
  EXPECT_EQ(client.me(token)["name"], "Demo Kullanıcı");

  control_->call("POST", "/control/notifications",
                 json::array({{{"id", 5}, {"title", "Beş"}},
                              {{"id", 3}, {"title", "Üç"}, {"data", {{"url", "/tasks/7"}}}}}));
  auto poll = client.poll_notifications(token, 1);
  ASSERT_EQ(poll.notifications.size(), 2u);
  EXPECT_EQ(poll.notifications[0].title, "Beş");
  EXPECT_EQ(poll.notifications[1].url, "/tasks/7");
  EXPECT_EQ(poll.last_id, 5);
  EXPECT_EQ(client.get_desktop_sso_url(token).rfind(base_url() + "/sso/", 0), 0u);

  auto record = requests();
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[0]["method"], "POST");
  EXPECT_EQ(record[0]["content_type"], "application/json");
  EXPECT_EQ(json::parse(record[0]["body"].get<std::string>())["device_name"], "Windows-masaüstü");
  EXPECT_EQ(record[2]["query"], "after_id=1");
  for (const auto& request : record) {
    EXPECT_EQ(request["user_agent"], trelvo::api::user_agent());
    EXPECT_EQ(request["accept"], "application/json");
  }
  EXPECT_EQ(record[1]["authorization"], "Bearer " + token);
  EXPECT_NE(trelvo::api::user_agent().find("(Windows)"), std::string::npos);
}

TEST_F(ApiClientWindowsTest, OneClientReusesItsConnection) {
  TrelvoApiClient client(base_url());
  auto token = this->token();
  control_->call("POST", "/control/requests/reset");
  client.me(token);
  client.poll_notifications(token, 0);
  client.me(token);
  // At most one: Wine's WinHTTP pools kept-alive connections across sessions of a process,
  // so an earlier test's connection may serve these requests too.
  EXPECT_LE(control_->call("GET", "/control/connections")["count"].get<int>(), 1);
}

// The service closes a kept-alive connection after its idle time, and a request can cross
// that close: it is reset unread. The request goes out again on a new connection.
TEST(WinHttpTransport, ARequestResetUnreadByAnIdleCloseIsSentAgain) {
  namespace net = trelvo::single_instance::net;
  std::uint16_t port = trelvo::wintest::free_port();
  net::Socket listener = net::listen_loopback(port, 4);
  ASSERT_TRUE(listener);
  std::atomic<int> answered{0};
  std::jthread server([&] {
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: keep-alive\r\n\r\n{}";
    std::error_code error;
    net::Socket first = net::accept_connection(listener);
    if (!first || !net::receive_once(first, 4096, std::chrono::seconds(20))) return;
    net::send_all(first, answer, error);
    ++answered;
    // The next request's first byte is in: the close resets the connection, or ends it where
    // the answer should begin when the rest was not in yet.
    if (!net::receive_once(first, 1, std::chrono::seconds(20))) return;
    first = net::Socket();
    net::Socket second = net::accept_connection(listener);
    if (!second || !net::receive_once(second, 4096, std::chrono::seconds(20))) return;
    net::send_all(second, answer, error);
    ++answered;
  });
  struct Stop {
    const net::Socket& listener;
    ~Stop() { net::interrupt_accept(listener); }
  } stop{listener};
  auto transport = trelvo::api::make_winhttp_transport();
  trelvo::api::HttpRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/me";
  EXPECT_EQ(transport->perform(request).status, 200);
  try {
    EXPECT_EQ(transport->perform(request).status, 200);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(answered, 2);
}

TEST_F(ApiClientWindowsTest, ALinkRequestNeverWaitsForAPollInFlight) {
  auto token = this->token();
  TrelvoApiClient client(base_url(), 10);
  control_->call("POST", "/control/hang",
                 {{"endpoint", "/api/notifications/poll"}, {"seconds", 60}});
  auto poll = std::async(std::launch::async, [&] { return client.poll_notifications(token, 0); });
  auto held = control_->call("GET", "/control/requests/wait?path=/api/notifications/poll");
  ASSERT_EQ(held["count"], 1);
  auto link = failure_of([&] { EXPECT_FALSE(client.get_desktop_sso_url(token).empty()); });
  // The link came while the service still held the poll.
  auto poll_state = poll.wait_for(std::chrono::seconds(0));
  control_->call("POST", "/control/release", json::object());
  EXPECT_EQ(link.kind, "none") << link.message;
  EXPECT_EQ(poll_state, std::future_status::timeout);
  EXPECT_EQ(failure_of([&] { poll.get(); }).kind, "none");
}

TEST_F(ApiClientWindowsTest, RefusedCredentialsAreAnAuthError) {
  TrelvoApiClient client(base_url());
  auto failure = failure_of([&] { client.login(DEMO_EMAIL, "yanlış", "d"); });
  EXPECT_EQ(failure.kind, "AuthError");
  EXPECT_EQ(failure.status, 401);
}

TEST_F(ApiClientWindowsTest, RedirectsAreNotFollowed) {
  TrelvoApiClient client(base_url());
  auto token = this->token();
  control_->call("POST", "/control/fail",
                 {{"endpoint", "/api/me"}, {"status", 302}, {"content_type", "text/html"},
                  {"headers", {{"Location", base_url() + "/api/notifications/poll?after_id=0"}}}});
  auto failure = failure_of([&] { client.me(token); });
  EXPECT_EQ(failure.kind, "ApiError");
  EXPECT_EQ(failure.status, 302);
  auto record = requests();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["path"], "/api/me");
}

TEST_F(ApiClientWindowsTest, NetworkFailuresBecomeAgHatasi) {
  TrelvoApiClient refused("http://127.0.0.1:" + std::to_string(trelvo::wintest::free_port()));
  auto failure = failure_of([&] { refused.me("t"); });
  EXPECT_EQ(failure.kind, "ApiError");
  EXPECT_EQ(failure.message.rfind("Ağ hatası: sunucuya bağlanılamadı", 0), 0u) << failure.message;
  EXPECT_FALSE(failure.status);

  TrelvoApiClient malformed("htp:/nowhere");
  EXPECT_EQ(failure_of([&] { malformed.me("t"); }).message.rfind("Ağ hatası: ", 0), 0u);
  // What WinHTTP cannot be given is a network failure too, never another kind of exception.
  TrelvoApiClient not_utf8("http://127.0.0.1:1/\xff");
  auto odd = failure_of([&] { not_utf8.me("t"); });
  EXPECT_EQ(odd.kind, "ApiError");
  EXPECT_EQ(odd.message.rfind("Ağ hatası: ", 0), 0u) << odd.message;
}

TEST_F(ApiClientWindowsTest, TheTimeOutBoundsTheWholeExchange) {
  auto token = this->token();
  TrelvoApiClient client(base_url(), 1);
  control_->call("POST", "/control/hang", {{"endpoint", "/api/me"}, {"seconds", 30}});
  auto failure = failure_of([&] { client.me(token); });
  control_->call("POST", "/control/release", json::object());
  EXPECT_EQ(failure.kind, "ApiError");
  EXPECT_EQ(failure.message.rfind("Ağ hatası: istek zaman aşımına uğradı", 0), 0u)
      << failure.message;
  EXPECT_FALSE(failure.status);
  // The client goes on working after a cancelled exchange.
  EXPECT_EQ(failure_of([&] { client.me(token); }).kind, "none");
}

TEST_F(ApiClientWindowsTest, AnUntrustedCertificateIsANetworkFailure) {
  auto tls = trelvo::wintest::fake_service_ports("https.ports");
  ASSERT_TRUE(tls);
  TrelvoApiClient client("https://127.0.0.1:" + std::to_string(tls->service));
  auto failure = failure_of([&] { client.login("a@b.example", "p", "d"); });
  EXPECT_EQ(failure.kind, "ApiError");
  EXPECT_EQ(failure.message.rfind("Ağ hatası: ", 0), 0u) << failure.message;
  EXPECT_FALSE(failure.status);
  trelvo::wintest::FakeServiceControl tls_control(tls->control);
  EXPECT_EQ(tls_control.call("GET", "/control/requests").size(), 0u);
}

}  // namespace
