// The service API client against the fake service over real loopback sockets.

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "core/api_client.hpp"
#include "core/build_config.hpp"
#include "core/platform.hpp"

namespace trelvo::api {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::FakeService;

constexpr const char* AUTH_MESSAGE =
    "Kimlik doğrulama başarısız (401) - token geçersiz/süresi dolmuş.";
constexpr const char* MISSING_LINK = "Sunucu tek kullanımlık oturum linki döndürmedi.";
constexpr const char* SHAPE = "Sunucu yanıtı beklenen biçimde değil: ";
constexpr const char* PROXY_AUTH_MESSAGE =
    "Ağ hatası: vekil sunucu (proxy) kullanıcı adı ve şifre istiyor; sistemin proxy ayarlarında "
    "kullanıcı adı ve şifreyi girin.";

struct Failure {
  std::string kind;  // "none", "ApiError", "AuthError" or "other"
  std::string message;
  std::optional<int> status;
  std::string cause;  // what the log writes below the message, empty when nothing
};

std::string cause_of(const std::exception& error) {
  auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (!nested || !nested->nested_ptr()) return {};
  try {
    nested->rethrow_nested();
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return {};
}

Failure failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AuthError& error) {
    return {"AuthError", error.what(), error.status_code(), cause_of(error)};
  } catch (const ApiError& error) {
    return {"ApiError", error.what(), error.status_code(), cause_of(error)};
  } catch (...) {
    return {"other", "", std::nullopt, ""};
  }
  return {"none", "", std::nullopt, ""};
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class ApiClientTest : public test::SandboxedTest {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    SandboxedTest::SetUp();
    service().reset();
  }
  static FakeService& service() { return *service_; }

  // Fails the next answer of endpoint and returns what the call then raised.
  Failure answer(const std::string& endpoint, int status, const std::string& body,
                 const std::string& content_type, const std::function<void()>& call,
                 const json& headers = json::object()) {
    service().fail_next(endpoint, 1, status, body, content_type, headers);
    return failure_of(call);
  }

 private:
  static FakeService* service_;
};

FakeService* ApiClientTest::service_ = nullptr;

TEST_F(ApiClientTest, SignsInVerifiesPollsAndGetsALinkAgainstTheService) {
  TrelvoApiClient client(service().base_url());
  auto signed_in = client.login(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD, "masaüstü");
  ASSERT_TRUE(signed_in["token"].is_string());
  EXPECT_EQ(signed_in["user"]["email"], FakeService::DEMO_EMAIL);
  auto token = signed_in["token"].get<std::string>();

  EXPECT_EQ(client.me(token)["name"], FakeService::DEMO_NAME);

  service().add_notification({{"id", 5}, {"title", "Beş"}});
  service().add_notification({{"id", 3}, {"title", "Üç"}, {"data", {{"url", "/tasks/7"}}}});
  service().add_notification({{"id", 1}, {"title", "Bir"}});
  auto poll = client.poll_notifications(token, 1);
  ASSERT_EQ(poll.notifications.size(), 2u);
  EXPECT_EQ(poll.notifications[0].id, 5);  // the response's order: sorting is the caller's
  EXPECT_EQ(poll.notifications[1].url, "/tasks/7");
  EXPECT_EQ(poll.last_id, 5);

  auto link = client.get_desktop_sso_url(token);
  EXPECT_THAT(link, StartsWith(service().base_url() + "/sso/"));
}

TEST_F(ApiClientTest, NetworkFailuresAreApiErrorsWithoutStatusAndTheClientStaysUsable) {
  TrelvoApiClient refused("http://127.0.0.1:" + std::to_string(trelvo::test::free_loopback_port()));
  auto failure = failure_of([&] { refused.me("t"); });
  EXPECT_EQ(failure.kind, "ApiError");
  // The user reads Turkish; the library's own words stay below it for the log.
  EXPECT_EQ(failure.message, "Ağ hatası: sunucuya bağlanılamadı (bağlantı reddedildi).");
  EXPECT_THAT(failure.cause, HasSubstr("Couldn't connect to server"));
  EXPECT_FALSE(failure.status);

  TrelvoApiClient malformed("htp:/nowhere");
  EXPECT_EQ(failure_of([&] { malformed.me("t"); }).message, "Ağ hatası: sunucu adresi geçersiz.");
  TrelvoApiClient unknown("http://trelvo.invalid");
  failure = failure_of([&] { unknown.me("t"); });
  EXPECT_EQ(failure.message,
            "Ağ hatası: sunucu adı çözümlenemedi (adres yanlış ya da internet bağlantısı yok).");
  EXPECT_THAT(failure.cause, HasSubstr("trelvo.invalid"));

  // The time-out bounds the exchange: a service that never answers is a network failure.
  auto token = service().issue_token();
  TrelvoApiClient client(service().base_url(), 1);
  service().hang("/api/me", 30);
  failure = failure_of([&] { client.me(token); });
  EXPECT_EQ(service().wait_for_requests("/api/me", 1, 5), 1u);
  service().release();
  EXPECT_EQ(failure.kind, "ApiError");
  EXPECT_EQ(failure.message, "Ağ hatası: istek zaman aşımına uğradı (sunucu zamanında yanıt vermedi).");
  EXPECT_FALSE(failure.status);
  EXPECT_EQ(failure_of([&] { client.me(token); }).kind, "none");
}

TEST_F(ApiClientTest, UntrustedCertificateIsANetworkFailure) {
  FakeService tls(FakeService::https());
  TrelvoApiClient client(tls.base_url());
  auto failure = failure_of([&] { client.login("a@b.example", "p", "d"); });
  EXPECT_EQ(failure.kind, "ApiError");
  EXPECT_EQ(failure.message,
            "Ağ hatası: güvenli bağlantı kurulamadı (sunucunun TLS sertifikası doğrulanamadı).");
  EXPECT_THAT(failure.cause, HasSubstr("certificate"));
  EXPECT_FALSE(failure.status);
  EXPECT_THAT(tls.requests(), ::testing::IsEmpty());
}

TEST_F(ApiClientTest, ErrorStatusesMapToMessagesAndStatuses) {
  TrelvoApiClient client(service().base_url());
  auto me = [&] { client.me("token"); };

  // 1000 code points, two bytes each for half of them: the cut counts characters.
  std::string text = repeat("ğa", 500);
  std::string page = "<!DOCTYPE html><html><body><h1>Internal Server Error</h1></body></html>";
  std::string array = "[" + repeat("12345,", 100) + "0]";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    std::string message;
    std::string cause = "";  // kept for the log when the body is not shown
  };
  const std::vector<Case> cases = {
      {"422 with message", 422, R"({"message":"E-posta adresi geçersiz."})", "application/json",
       "API hatası (422): E-posta adresi geçersiz."},
      {"500 text cut at 300", 500, text, "text/plain; charset=utf-8",
       "API hatası (500): " + repeat("ğa", 150)},
      // A page or bytes that are not text: the status in Turkish, the body only in the log.
      {"500 HTML page", 500, page, "text/html; charset=utf-8",
       "API hatası (500): Sunucuda bir hata oluştu.", page},
      {"502 HTML declared as text", 502, "\n  <html>Bad gateway</html>", "text/plain",
       "API hatası (502): Sunucunun önündeki ağ geçidi hatalı bir yanıt aldı.",
       "\n  <html>Bad gateway</html>"},
      {"503 HTML page", 503, page, "application/xhtml+xml",
       "API hatası (503): Sunucu şu anda hizmet veremiyor; biraz sonra yeniden deneyin.", page},
      {"404 binary", 404, std::string("\x01\x02PK"), "application/octet-stream",
       "API hatası (404): İstenen adres sunucuda bulunamadı.", std::string("\x01\x02PK")},
      {"503 empty", 503, "", "text/plain", "API hatası (503): "},
      {"500 JSON array", 500, array, "application/json", "API hatası (500): " + array.substr(0, 300)},
      {"message not a string", 500, R"({"message":{"kod":7}})", "application/json",
       R"(API hatası (500): {"kod":7})"},
      {"object without message", 404, R"({"error":"x"})", "application/json",
       R"(API hatası (404): {"error":"x"})"},
      {"short body whole", 502, "Bad Gateway", "text/plain", "API hatası (502): Bad Gateway"},
      {"Turkish charset", 500, "Sunucu hatas\xFD", "text/plain; charset=ISO-8859-9",
       "API hatası (500): Sunucu hatası"},
      {"invalid UTF-8", 500, "a\xFF\xC3(b", "text/plain", "API hatası (500): Sunucuda bir hata oluştu.",
       "a\uFFFD\uFFFD(b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = answer("/api/me", c.status, c.body, c.content_type, me);
    EXPECT_EQ(failure.kind, "ApiError");
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.status, c.status);
    EXPECT_EQ(failure.cause, c.cause);
  }

  // A 407 comes from a proxy, never from the service: a network failure, whose page the user
  // does not see.
  auto proxy = answer("/api/me", 407, page, "text/html", me);
  EXPECT_EQ(proxy.kind, "ApiError");
  EXPECT_EQ(proxy.message, PROXY_AUTH_MESSAGE);
  EXPECT_FALSE(proxy.status);
  EXPECT_THAT(proxy.cause, HasSubstr("Internal Server Error"));

  for (const std::string body : {R"({"message":"Başka bir metin"})", "<html>401</html>", ""}) {
    SCOPED_TRACE(body);
    auto failure = answer("/api/me", 401, body, "application/json", me);
    EXPECT_EQ(failure.kind, "AuthError");
    EXPECT_EQ(failure.message, AUTH_MESSAGE);
    EXPECT_EQ(failure.status, 401);
  }

  // The service's own answers: wrong credentials and a malformed address.
  auto wrong = failure_of([&] { client.login(FakeService::DEMO_EMAIL, "yanlış", "d"); });
  EXPECT_EQ(wrong.kind, "AuthError");
  auto malformed = failure_of([&] { client.login("demo", "x", "d"); });
  EXPECT_EQ(malformed.message, "API hatası (422): E-posta adresi geçersiz.");
  EXPECT_EQ(malformed.status, 422);
}

TEST_F(ApiClientTest, SuccessBodiesThatAreNotJsonOrNotTheExpectedShapeAreApiErrors) {
  TrelvoApiClient client(service().base_url());
  auto token = service().issue_token();
  auto poll = [&] { client.poll_notifications(token, 0); };

  auto invalid = answer("/api/me", 200, "<html>merhaba</html>", "text/html",
                        [&] { client.me(token); });
  EXPECT_EQ(invalid.kind, "ApiError");
  EXPECT_EQ(invalid.message, "Geçersiz JSON yanıtı: sunucunun yanıtı JSON olarak okunamadı (1. bayt).");
  EXPECT_THAT(invalid.cause, HasSubstr("parse error at line 1, column 1"));
  EXPECT_FALSE(invalid.status);

  const std::vector<std::string> bodies = {
      "[]",
      R"("metin")",
      R"({"notifications":{}})",
      R"({"notifications":[],"last_id":"7"})",
      R"({"notifications":[],"last_id":7.5})",
      R"({"notifications":[],"last_id":1e999})",
      repeat("[", 100000) + repeat("]", 100000),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    auto failure = answer("/api/notifications/poll", 200, body, "application/json", poll);
    EXPECT_EQ(failure.kind, "ApiError");
    EXPECT_FALSE(failure.status);
    EXPECT_TRUE(failure.message.rfind(SHAPE, 0) == 0 ||
                failure.message.rfind("Geçersiz JSON yanıtı: ", 0) == 0)
        << failure.message;
  }
  EXPECT_THAT(answer("/api/me", 200, "[1]", "application/json", [&] { client.me(token); }).message,
              StartsWith(SHAPE));
  EXPECT_THAT(answer("/api/login", 200, "true", "application/json",
                     [&] { client.login("a@b.example", "p", "d"); })
                  .message,
              StartsWith(SHAPE));

  // Absent members are not faults.
  for (const std::string body : {"{}", R"({"notifications":null,"last_id":null})", ""}) {
    SCOPED_TRACE(body);
    service().fail_next("/api/notifications/poll", 1, 200, body, "application/json");
    auto result = client.poll_notifications(token, 41);
    EXPECT_TRUE(result.notifications.empty());
    EXPECT_EQ(result.last_id, 41);
  }
}

TEST_F(ApiClientTest, UnreadableRecordsAreLeftOutAndNamedWhileTheRestIsRead) {
  TrelvoApiClient client(service().base_url());
  auto token = service().issue_token();
  const std::vector<std::pair<std::string, std::string>> records = {
      {"1", "id yok): " + std::string(SHAPE) + "bildirim bir nesne değil."},
      {R"({"title":"kimliksiz"})", "id yok): " + std::string(SHAPE) + "bildirimde \"id\" yok."},
      {R"({"id":"1"})", "id \"1\"): " + std::string(SHAPE) + "bildirimin \"id\" değeri"},
      {R"({"id":1.5})", "id 1.5): "},
      {R"({"id":18446744073709551615})", "id 18446744073709551615): "},
      {R"({"id":3,"title":5})", "id 3): " + std::string(SHAPE) + "bildirimde \"title\" metin değil."},
      {R"({"id":3,"created_at":1700000000})", "id 3): " + std::string(SHAPE) + "bildirimde \"created_at\""},
      {R"({"id":3,"url":["/x"]})", "id 3): " + std::string(SHAPE) + "bildirimde \"url\""},
      {R"({"id":3,"data":"metin"})", "id 3): " + std::string(SHAPE) + "bildirimin \"data\""},
      {R"({"id":3,"data":true})", "id 3): "},
      {R"({"id":3,"data":{"body":false}})", "id 3): " + std::string(SHAPE) + "bildirim verisinde \"body\""},
  };
  for (const auto& [record, named] : records) {
    SCOPED_TRACE(record);
    auto body = R"({"notifications":[)" + record + R"(,{"id":9,"title":"iyi"}],"last_id":9})";
    service().fail_next("/api/notifications/poll", 1, 200, body, "application/json");
    auto result = client.poll_notifications(token, 0);
    ASSERT_EQ(result.notifications.size(), 1u);
    EXPECT_EQ(result.notifications[0].id, 9);
    EXPECT_EQ(result.last_id, 9);
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_THAT(result.skipped[0], StartsWith("Okunamayan bildirim atlandı (" + named));
  }
}

TEST_F(ApiClientTest, LinkRequestNeedsANonEmptyUrl) {
  TrelvoApiClient client(service().base_url());
  auto token = service().issue_token();
  auto link = [&] { client.get_desktop_sso_url(token); };
  struct Case {
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{200, ""}, {204, ""}, {200, "{}"},
                                         {200, R"({"url":null})"}, {200, R"({"url":""})"}}) {
    SCOPED_TRACE(c.body);
    auto failure = answer("/api/desktop/sso-link", c.status, c.body, "application/json", link);
    EXPECT_EQ(failure.kind, "ApiError");
    EXPECT_EQ(failure.message, MISSING_LINK);
    EXPECT_FALSE(failure.status);
  }
  EXPECT_THAT(answer("/api/desktop/sso-link", 200, R"({"url":5})", "application/json", link).message,
              StartsWith(SHAPE));
  service().fail_next("/api/desktop/sso-link", 1, 201, R"({"url":"https://x.example/sso/k"})",
                      "application/json");
  EXPECT_EQ(client.get_desktop_sso_url(token), "https://x.example/sso/k");
}

TEST_F(ApiClientTest, RedirectsAreNotFollowed) {
  TrelvoApiClient client(service().base_url());
  auto token = service().issue_token();
  auto failure = answer("/api/me", 302, "", "text/html", [&] { client.me(token); },
                        {{"Location", service().base_url() + "/elsewhere"}});
  EXPECT_EQ(failure.kind, "ApiError");
  EXPECT_EQ(failure.status, 302);
  auto record = service().requests();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["path"], "/api/me");
}

TEST_F(ApiClientTest, NoSecretAppearsInAnyMessage) {
  TrelvoApiClient client(service().base_url());
  const std::string token = "gizli-token-0123";
  std::vector<Failure> failures = {
      answer("/api/desktop/sso-link", 200, R"({"url":"https://x.example/sso/gizli-link)",
             "application/json", [&] { client.get_desktop_sso_url(token); }),
      answer("/api/login", 200, R"({"token":"gizli-token-0123")", "application/json",
             [&] { client.login("a@b.example", "gizli-parola", "d"); }),
      answer("/api/me", 401, token, "text/plain", [&] { client.me(token); }),
  };
  TrelvoApiClient refused("http://127.0.0.1:" + std::to_string(trelvo::test::free_loopback_port()));
  failures.push_back(failure_of([&] { refused.login("a@b.example", "gizli-parola", "d"); }));
  for (const auto& failure : failures) {
    EXPECT_NE(failure.kind, "none");
    EXPECT_THAT(failure.message, Not(HasSubstr("gizli")));
  }
}

TEST_F(ApiClientTest, RequestsFollowTheWireRules) {
  for (const std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE("base URL suffix '" + suffix + "'");
    service().reset();
    service().set_credentials(FakeService::DEMO_EMAIL, "şifre\"1");
    TrelvoApiClient client(service().base_url() + suffix);
    EXPECT_EQ(client.base_url(), service().base_url());
    auto token = service().issue_token();
    client.login(FakeService::DEMO_EMAIL, "şifre\"1", "Masaüstü ağı");
    EXPECT_EQ(failure_of([&] { client.me(""); }).kind, "AuthError");
    client.me(token);
    client.poll_notifications(token, 1234567890123);
    client.get_desktop_sso_url(token);

    auto record = service().requests();
    ASSERT_EQ(record.size(), 5u);
    std::vector<std::string> paths;
    for (const auto& request : record) {
      paths.push_back(request["method"].get<std::string>() + " " +
                      request["path"].get<std::string>() + "?" +
                      request["query"].get<std::string>());
      EXPECT_EQ(request["accept"], "application/json");
      EXPECT_EQ(request["user_agent"], user_agent());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "POST /api/login?", "GET /api/me?", "GET /api/me?",
                         "GET /api/notifications/poll?after_id=1234567890123",
                         "POST /api/desktop/sso-link?"}));
    EXPECT_EQ(record[0]["body"],
              R"({"email":"demo@trelvo.example","password":"şifre\"1","device_name":"Masaüstü ağı"})");
    EXPECT_EQ(record[0]["content_type"], "application/json");
    EXPECT_FALSE(record[0]["has_authorization"].get<bool>());
    EXPECT_FALSE(record[1]["has_authorization"].get<bool>());  // empty token: no header
    for (int i : {2, 3, 4}) EXPECT_EQ(record[i]["authorization"], "Bearer " + token);
    EXPECT_EQ(record[4]["body"], "");
    EXPECT_TRUE(record[4]["content_type"].is_null());
  }
  EXPECT_EQ(user_agent(), std::string("TrelvoDesktop/") + build::VERSION + " (" +
                              platform::system_name() + ")");
  EXPECT_EQ(user_agent("Windows"), std::string("TrelvoDesktop/") + build::VERSION + " (Windows)");
}

TEST_F(ApiClientTest, OneConnectionServesManyRequestsAlsoFromTwoThreads) {
  TrelvoApiClient client(service().base_url());
  auto token = service().issue_token();
  service().add_notification({{"title", "Tek"}});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(client.poll_notifications(token, 0).last_id, 1);
  EXPECT_EQ(service().connection_count(), 1);

  service().reset_record();
  TrelvoApiClient shared(service().base_url());
  std::atomic<int> links{0};
  std::thread linker([&] {
    for (int i = 0; i < 20; ++i) {
      if (!shared.get_desktop_sso_url(token).empty()) ++links;
    }
  });
  int polls = 0;
  for (int i = 0; i < 100; ++i) polls += shared.poll_notifications(token, 0).last_id;
  linker.join();
  EXPECT_EQ(polls, 100);
  EXPECT_EQ(links, 20);
  EXPECT_EQ(service().requests().size(), 120u);
  // One kept-alive connection for each calling thread.
  EXPECT_EQ(service().connection_count(), 2);
}

TEST_F(ApiClientTest, ALinkRequestNeverWaitsForAPollInFlight) {
  TrelvoApiClient client(service().base_url());
  auto token = service().issue_token();
  service().delay("/api/notifications/poll", 3);
  auto poll = std::async(std::launch::async, [&] { return client.poll_notifications(token, 0); });
  ASSERT_EQ(service().wait_for_requests("/api/notifications/poll"), 1u);
  EXPECT_FALSE(client.get_desktop_sso_url(token).empty());
  // The link came while the poll was still held by the service.
  EXPECT_EQ(poll.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_NO_THROW(poll.get());
}

struct FromDictCase {
  const char* name;
  json wire;
  std::string title;
  std::string body;
  std::optional<std::string> url;
};

TEST(NotificationFromDict, TakesDataMembersBeforeTopLevelOnes) {
  const std::vector<FromDictCase> cases = {
      {"data title wins", {{"id", 1}, {"title", "Üst"}, {"data", {{"title", "Veri"}}}}, "Veri", "",
       std::nullopt},
      {"both titles empty", {{"id", 1}, {"title", ""}, {"data", {{"title", ""}}}}, "Trelvo", "",
       std::nullopt},
      {"no title at all", {{"id", 1}}, "Trelvo", "", std::nullopt},
      {"data null", {{"id", 1}, {"title", "Üst"}, {"body", "Gövde"}, {"url", "/u"}, {"data", nullptr}},
       "Üst", "Gövde", "/u"},
      {"data false", {{"id", 1}, {"title", "Üst"}, {"data", false}}, "Üst", "", std::nullopt},
      {"data zero", {{"id", 1}, {"title", "Üst"}, {"data", 0}}, "Üst", "", std::nullopt},
      {"data empty text", {{"id", 1}, {"title", "Üst"}, {"data", ""}}, "Üst", "", std::nullopt},
      {"data empty array", {{"id", 1}, {"title", "Üst"}, {"data", json::array()}}, "Üst", "",
       std::nullopt},
      {"data empty object", {{"id", 1}, {"title", "Üst"}, {"data", json::object()}}, "Üst", "",
       std::nullopt},
      {"empty data body falls back", {{"id", 1}, {"body", "Üst"}, {"data", {{"body", ""}}}}, "Trelvo",
       "Üst", std::nullopt},
      {"data url wins", {{"id", 1}, {"url", "/t"}, {"data", {{"url", "/d"}}}}, "Trelvo", "", "/d"},
      {"data url empty, top absent", {{"id", 1}, {"data", {{"url", ""}}}}, "Trelvo", "",
       std::nullopt},
      {"data url absent, top empty", {{"id", 1}, {"url", ""}, {"data", {{"title", "x"}}}}, "x", "",
       ""},
      {"top url null", {{"id", 1}, {"url", nullptr}}, "Trelvo", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto notification = Notification::from_dict(c.wire);
    EXPECT_EQ(notification.title, c.title);
    EXPECT_EQ(notification.body, c.body);
    EXPECT_EQ(notification.url, c.url);
  }
}

TEST(NotificationFromDict, FillsTheOtherFieldsAsSent) {
  auto full = Notification::from_dict({{"id", 9007199254740993LL},
                                       {"type", "task.assigned"},
                                       {"created_at", "2024-05-01T10:00:00Z"},
                                       {"read_at", "2024-05-02T10:00:00Z"},
                                       {"extra", {1, 2}}});
  EXPECT_EQ(full.id, 9007199254740993LL);
  EXPECT_EQ(full.type, "task.assigned");
  EXPECT_EQ(full.created_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(full.read_at, "2024-05-02T10:00:00Z");

  auto bare = Notification::from_dict({{"id", -3}, {"type", nullptr}, {"created_at", nullptr},
                                       {"read_at", nullptr}});
  EXPECT_EQ(bare.id, -3);
  EXPECT_EQ(bare.type, "");
  EXPECT_EQ(bare.created_at, "");
  EXPECT_FALSE(bare.read_at);
}

TEST(InterpretResponse, DecodesTheDeclaredCharacterSet) {
  struct Case {
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"application/json", "\"\xC4\x9F\"", "ğ"},
      {"application/json; charset=ISO-8859-1", "\"caf\xE9\"", "café"},
      {"application/json;charset=\"latin1\"", "\"\xFC\"", "ü"},
      {"application/json; charset=windows-1252", "\"\x80 \x81\"", "€ \uFFFD"},
      {"application/json; charset=iso-8859-9", "\"\xFD\xFE\xF0\xDD\"", "ışğİ"},
      {"application/json; charset=windows-1254", "\"\xFD\x80\"", "ı€"},
      {"application/json; charset=us-ascii", "\"a\xE9\"", "a\uFFFD"},
      {"application/json; charset=x-unknown", "\"\xC3\xA7\"", "ç"},
      {"", "\"\xED\xA0\x80\xF4\x90\x80\x80\xC0\xAF\"", repeat("\uFFFD", 3 + 4 + 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto value = interpret_response({200, c.bytes, c.content_type});
    EXPECT_EQ(value, c.text);
  }
}

// The parser reports a number beyond a double as out_of_range, not as a parse error.
TEST(InterpretResponse, ANumberBeyondADoubleIsInvalidJson) {
  for (const std::string body : {"1e999", R"({"last_id": -2E620})"}) {
    SCOPED_TRACE(body);
    try {
      interpret_response({200, body, "application/json"});
      ADD_FAILURE() << "no failure";
    } catch (const ApiError& error) {
      EXPECT_THAT(error.what(), StartsWith("Geçersiz JSON yanıtı: "));
      EXPECT_FALSE(error.status_code());
    }
  }
}

}  // namespace
}  // namespace trelvo::api
