// The fake service that the other tests and the demo rely on: its sign-in link, pages and
// control calls behave as documented in tools/fake_service/README.md.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "core/api_client.hpp"

namespace trelvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class FakeServiceTest : public SandboxedTest {
 protected:
  FakeService service_;
  httplib::Client browser_{"127.0.0.1", service_.port()};
};

TEST_F(FakeServiceTest, SingleSignOnLinkSetsAPersistentCookieOnce) {
  api::TrelvoApiClient client(service_.base_url());
  auto token = client.login(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD, "d")["token"];
  auto link = client.get_desktop_sso_url(token.get<std::string>());
  auto path = link.substr(service_.base_url().size());

  auto first = browser_.Get(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  auto cookie = first->get_header_value("Set-Cookie");
  EXPECT_THAT(cookie, StartsWith("trelvo_session="));
  EXPECT_THAT(cookie, HasSubstr("Max-Age="));
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));

  auto page = browser_.Get("/tasks/7", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("<title>Trelvo - Görev 7</title>"));
  EXPECT_THAT(page->body, HasSubstr(std::string("Giriş yapan: ") + FakeService::DEMO_EMAIL));
  EXPECT_THAT(browser_.Get("/tickets/3")->body, HasSubstr("Giriş yapılmamış"));

  EXPECT_EQ(browser_.Get(path)->status, 403);  // single use
  EXPECT_EQ(browser_.Get("/login")->status, 200);
}

TEST_F(FakeServiceTest, TokensCanBeRevokedOrExpired) {
  api::TrelvoApiClient client(service_.base_url());
  auto revoked = service_.issue_token();
  auto expired = service_.issue_token();
  EXPECT_NO_THROW(client.me(revoked));
  service_.revoke_token(revoked);
  service_.expire_token(expired);
  EXPECT_THROW(client.me(revoked), api::AuthError);
  EXPECT_THROW(client.me(expired), api::AuthError);
  service_.set_credentials("yeni@trelvo.example", "parola");
  EXPECT_THROW(client.login(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD, "d"),
               api::AuthError);
  EXPECT_NO_THROW(client.login("yeni@trelvo.example", "parola", "d"));
}

TEST_F(FakeServiceTest, DelaysAndFailuresApplyToTheNamedEndpointOnly) {
  api::TrelvoApiClient client(service_.base_url());
  auto token = service_.issue_token();
  service_.delay("/api/me", 0.5);
  service_.fail_next("/api/notifications/*", 2, 500, "", "text/plain");
  auto start = std::chrono::steady_clock::now();
  client.me(token);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_THROW(client.poll_notifications(token, 0), api::ApiError);
  EXPECT_THROW(client.poll_notifications(token, 0), api::ApiError);
  EXPECT_NO_THROW(client.poll_notifications(token, 0));
  EXPECT_EQ(service_.requests().size(), 4u);
  service_.reset();
  EXPECT_EQ(service_.requests().size(), 0u);
  EXPECT_EQ(service_.connection_count(), 0);
}

TEST_F(FakeServiceTest, WindowPagesServeTheirLinksAndDownloads) {
  auto links = browser_.Get("/links");
  ASSERT_TRUE(links);
  EXPECT_THAT(links->body, HasSubstr(R"(target="_blank" href="https://example.invalid/x")"));
  EXPECT_THAT(links->body, HasSubstr("window.open"));
  EXPECT_THAT(links->body, HasSubstr("mailto:"));
  auto download = browser_.Get("/download/a.bin?suggested=rapor%20%22son%22.pdf");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->get_header_value("Content-Disposition"),
            R"(attachment; filename="rapor son.pdf")");
  EXPECT_THAT(browser_.Get("/permissions")->body, HasSubstr("Notification.requestPermission"));
}

}  // namespace
}  // namespace trelvo::test
