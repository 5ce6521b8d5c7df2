#pragma once
// Runs the project's fake Trelvo service (tools/fake_service) as a child process for one test.
//
//   trelvo::test::FakeService service;                 // plain HTTP on free loopback ports
//   trelvo::api::TrelvoApiClient client(service.base_url());
//   auto token = service.issue_token();                // or log in with DEMO_EMAIL/DEMO_PASSWORD
//   service.add_notification({{"title", "Yeni görev"}, {"data", {{"url", "/tasks/7"}}}});
//   service.fail_next("/api/me", 1, 503, "", "text/plain");
//   auto record = service.requests();                  // every request the service received
//
// HTTPS: FakeService service(FakeService::https()); its certificate is self-signed
// (generated with openssl per service) and trusted by nobody; certificate_file() gives its path.
// The control calls throw std::runtime_error when the service does not answer. The destructor
// stops the service. See tools/fake_service/README.md for the whole control interface.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"

namespace trelvo::test {

class FakeService {
 public:
  static constexpr const char* DEMO_EMAIL = "demo@trelvo.example";
  static constexpr const char* DEMO_PASSWORD = "trelvo123";
  static constexpr const char* DEMO_NAME = "Demo Kullanıcı";

  struct Options {
    bool tls = false;
    std::optional<std::string> email;     // default DEMO_EMAIL
    std::optional<std::string> password;  // default DEMO_PASSWORD
  };

  FakeService();
  explicit FakeService(Options options);
  // Options for a service on HTTPS (designated initializers warn under -Wextra).
  static Options https() {
    Options options;
    options.tls = true;
    return options;
  }
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>" or "https://…", without a trailing slash.
  std::string base_url() const;
  int port() const { return port_; }
  int control_port() const { return control_port_; }
  // The self-signed certificate of a TLS service; empty otherwise.
  std::filesystem::path certificate_file() const;

  // Any control call: method "GET", "POST" or "DELETE", path such as "/control/connections".
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) const;

  // Adds one notification object (any members; "id" is given one when missing); returns its id.
  std::int64_t add_notification(const nlohmann::json& notification) const;
  // The next n answers of endpoint (a path such as "/api/me", or a prefix ending in "*").
  void fail_next(const std::string& endpoint, int n, int status, const std::string& body = "",
                 const std::string& content_type = "text/plain",
                 const nlohmann::json& headers = nlohmann::json::object()) const;
  // Every answer of endpoint waits this long (0 removes the delay).
  void delay(const std::string& endpoint, double seconds) const;
  // Requests to endpoint get no answer for this long, or until release().
  void hang(const std::string& endpoint, double seconds = 3600) const;
  void release() const;
  // A valid token without a sign-in request.
  std::string issue_token() const;
  void revoke_token(const std::string& token) const;
  void expire_token(const std::string& token) const;
  void set_credentials(const std::string& email, const std::string& password) const;
  // The record of every service request since the start or the last reset, oldest first.
  nlohmann::json requests() const;
  // Waits (in the service) until the record holds `count` requests to endpoint, or the time
  // passes; returns how many it holds. A test asserts on the result.
  std::size_t wait_for_requests(const std::string& endpoint, std::size_t count = 1,
                                double timeout_seconds = 10) const;
  // TCP connections accepted by the service port since the start or the last reset.
  long connection_count() const;
  // Clears the request record and the connection count only.
  void reset_record() const;
  // Everything back to the start state.
  void reset() const;

 private:
  std::optional<TempDir> dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  bool tls_ = false;
};

}  // namespace trelvo::test
