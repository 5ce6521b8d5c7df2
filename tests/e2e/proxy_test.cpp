// The real program behind a company proxy: a network of its own where the fake service is
// reachable only through tinyproxy, the proxy named by the environment, by GNOME's settings or
// by a PAC file, with and without a password. Every request of both halves, the API client's
// and the web window's, must take the proxy.

#include <gtest/gtest.h>

#include "core/auth.hpp"
#include "support/program_fixture.hpp"
#include "support/proxy_network.hpp"

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* PROXY_USER = "calisan";
constexpr const char* PROXY_PASSWORD = "Gizli-Vekil-42";
constexpr const char* PROXY_AUTH_MESSAGE =
    "Ağ hatası: vekil sunucu (proxy) kullanıcı adı ve şifre istiyor; sistemin proxy ayarlarında "
    "kullanıcı adı ve şifreyi girin.";

class ProxyTest : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    if (IsSkipped()) return;
    settings_profile_ = home() / "dconf-profile";
    write_file(settings_profile_, "user-db:user\n");
  }

  void TearDown() override {
    if (HasFailure() && network_) std::cerr << "--- proxy log ---\n" << network_->log() << "--- end ---\n";
    ProgramFixture::TearDown();
  }

  static ProxyNetwork::Options with_password() {
    ProxyNetwork::Options options;
    options.basic_auth = {{PROXY_USER, PROXY_PASSWORD}};
    return options;
  }

  // Sets up the network; false (and the test is skipped) where it cannot be.
  bool make_network(ProxyNetwork::Options options = {}) {
    network_.emplace(home() / "proxy", std::move(options));
    if (network_->unavailable()) return false;
    launcher = network_->enter();
    return true;
  }

  // No proxy of the test's own environment reaches the program, nor another desktop's.
  Env clean_env() const {
    Env env;
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY", "XDG_CURRENT_DESKTOP",
                             "GSETTINGS_BACKEND"})
      env[name] = std::nullopt;
    env["DCONF_PROFILE"] = settings_profile_.string();
    env["DISPLAY"] = network_->display();
    return env;
  }

  // GNOME's proxy settings of this test's own dconf database, written with gsettings through a
  // dconf service on a bus of its own, which writes into the test's configuration directory.
  void gnome_settings(const std::vector<std::string>& assignments) {
    std::string script;
    for (const auto& assignment : assignments) script += "gsettings set " + assignment + " && ";
    script += "true";
    run_output("DCONF_PROFILE='" + settings_profile_.string() +
               "' dbus-run-session -- sh -c \"" + script + "\" >/dev/null 2>&1");
    ASSERT_TRUE(std::filesystem::exists(config_home() / "dconf/user"));
  }

  Env gnome_env() const {
    Env env = clean_env();
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    return env;
  }

  // The direct way is shut: nothing listens on the program's loopback.
  void expect_direct_refused() {
    std::string probe = "/usr/bin/env ip netns exec " + network_->enter().back() +
                        " bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(service.port()) +
                        "' 2>/dev/null && echo open || echo shut";
    EXPECT_EQ(run_output(probe), "shut\n");
  }

  // Sign-in through the dialog, the one-time link, the web window's pages and a poll that
  // brings a notification: each through the proxy.
  void sign_in_and_use_the_session(const Env& env) {
    expect_direct_refused();
    service.add_notification({{"id", 3}, {"type", "task.assigned"}, {"title", "Vekil"}, {"body", "x"}});
    start({}, env);
    sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
    ASSERT_TRUE(log_has(std::string("Giriş başarılı: ") + FakeService::DEMO_EMAIL));
    ASSERT_TRUE(eventually([&] { return !requests_to("/sso/").empty(); }, 30s));
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : service.requests())
        if (r["path"] == "/" && r["cookie"].is_string() &&
            r["cookie"].get<std::string>().find("trelvo_session=") != std::string::npos)
          return true;
      return false;
    }, 30s));
    ASSERT_TRUE(eventually([&] { return !notify_send->calls().empty(); }, 30s));

    // Every request of the program carried the proxy's mark, the web window's (WebKit's user
    // agent) as well as the client's.
    bool web_window_seen = false;
    for (const auto& r : service.requests()) {
      SCOPED_TRACE(r.dump());
      EXPECT_TRUE(r["via"].is_string() && r["via"].get<std::string>().find("tinyproxy") !=
                                              std::string::npos);
      if (r["user_agent"].is_string() &&
          r["user_agent"].get<std::string>().find("AppleWebKit") != std::string::npos)
        web_window_seen = true;
    }
    EXPECT_TRUE(web_window_seen);
    for (const char* path : {"/api/login", "/api/desktop/sso-link", "/api/notifications/poll", "/sso/"})
      EXPECT_NE(network_->log().find(path), std::string::npos) << path << "\n" << network_->log();
    quit_through_tray();
  }

  std::filesystem::path settings_profile_;
  std::optional<ProxyNetwork> network_;
};

TEST_F(ProxyTest, TheEnvironmentsProxyServesBothHalves) {
  if (!make_network()) GTEST_SKIP() << *network_->unavailable();
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(name);
    service.reset_record();
    auth::clear_all_tokens();
    Env env = clean_env();
    env[name] = network_->proxy_url();
    sign_in_and_use_the_session(env);
  }
}

TEST_F(ProxyTest, GnomesProxySettingsServeBothHalves) {
  if (!make_network()) GTEST_SKIP() << *network_->unavailable();
  gnome_settings({"org.gnome.system.proxy mode manual",
                  "org.gnome.system.proxy.http host " + network_->proxy_host(),
                  "org.gnome.system.proxy.http port " + std::to_string(network_->proxy_port()),
                  "org.gnome.system.proxy ignore-hosts \\\"[]\\\""});
  sign_in_and_use_the_session(gnome_env());
}

TEST_F(ProxyTest, APacFileServesBothHalves) {
  if (!make_network()) GTEST_SKIP() << *network_->unavailable();
  auto pac = home() / "proxy.pac";
  write_file(pac, "function FindProxyForURL(url, host) {\n"
                  "  if (host == \"127.0.0.1\") return \"PROXY " + network_->proxy_host() + ":" +
                      std::to_string(network_->proxy_port()) + "\";\n"
                  "  return \"DIRECT\";\n}\n");
  // GNOME leaves out loopback addresses even from a PAC file's answer unless told otherwise.
  gnome_settings({"org.gnome.system.proxy mode auto",
                  "org.gnome.system.proxy autoconfig-url file://" + pac.string(),
                  "org.gnome.system.proxy ignore-hosts \\\"[]\\\""});
  sign_in_and_use_the_session(gnome_env());
}

TEST_F(ProxyTest, AProxysPasswordInItsSettingsServesBothHalvesAndIsNeverLogged) {
  if (!make_network(with_password())) GTEST_SKIP() << *network_->unavailable();
  {
    SCOPED_TRACE("in the proxy's address");
    Env env = clean_env();
    env["http_proxy"] = network_->proxy_url(true);
    sign_in_and_use_the_session(env);
  }
  {
    SCOPED_TRACE("in GNOME's settings");
    service.reset_record();
    auth::clear_all_tokens();
    gnome_settings({"org.gnome.system.proxy mode manual",
                    "org.gnome.system.proxy.http host " + network_->proxy_host(),
                    "org.gnome.system.proxy.http port " + std::to_string(network_->proxy_port()),
                    "org.gnome.system.proxy.http use-authentication true",
                    std::string("org.gnome.system.proxy.http authentication-user ") + PROXY_USER,
                    std::string("org.gnome.system.proxy.http authentication-password ") +
                        PROXY_PASSWORD,
                    "org.gnome.system.proxy ignore-hosts \\\"[]\\\""});
    sign_in_and_use_the_session(gnome_env());
  }
  EXPECT_EQ(log_text().find(PROXY_PASSWORD), std::string::npos) << log_text();
}

TEST_F(ProxyTest, AProxyThatWantsAPasswordWithoutOneGetsOneTurkishMessage) {
  if (!make_network(with_password())) GTEST_SKIP() << *network_->unavailable();
  Env env = clean_env();
  env["http_proxy"] = network_->proxy_url(false);

  // A stored token (tinyproxy resets a POST that it refuses before reading its body, so the
  // sign-in's own request cannot show its answer here): the token check and the poll log the
  // message with the proxy's answer below it, and the window gets a Turkish page of its own in
  // place of the proxy's.
  auth::save_token(service.issue_token(), service.base_url());
  start({}, env);
  EXPECT_TRUE(log_has("Token doğrulanamadı (ağ hatası olabilir): " + std::string(PROXY_AUTH_MESSAGE)));
  EXPECT_TRUE(log_has("Bildirim yoklaması başarısız (geçici olabilir): " +
                      std::string(PROXY_AUTH_MESSAGE)));
  EXPECT_TRUE(log_has("Web penceresinin vekil sunucusu (proxy) kullanıcı adı ve şifre istiyor"));
  EXPECT_NE(log_text().find("HTTP 407"), std::string::npos);
  EXPECT_FALSE(window_exists("Trelvo - Giriş Yap"));
  EXPECT_TRUE(service.requests().empty());
  quit_through_tray();
}

}  // namespace
}  // namespace trelvo::test
