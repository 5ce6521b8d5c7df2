#pragma once
// The fake service's state (credentials, tokens, sign-in codes, sessions, notifications, the
// request record and the fail, delay and hang rules) and the routes that serve it.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace fake_service {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr auto SSO_LIFETIME = std::chrono::seconds(90);
inline constexpr int SESSION_MAX_AGE_SECONDS = 30 * 24 * 3600;

std::string from_hex(const std::string& hex);

struct Options {
  int port = 0;
  int control_port = 0;
  std::string tls_cert;
  std::string tls_key;
  std::string port_file;
  std::string email = "demo@trelvo.example";
  std::string password = "trelvo123";
  std::string name = "Demo Kullanıcı";
};

struct FailRule {
  int count = 0;
  int status = 500;
  std::string body;
  std::string content_type = "text/plain";
  std::map<std::string, std::string> headers;
};

struct TokenState {
  std::optional<std::string> refusal;  // set once revoked or expired
};

struct SsoCode {
  Clock::time_point issued;
  std::string email;
};

class FakeService {
 public:
  explicit FakeService(Options options) : options_(std::move(options)) { reset_locked(); }

  bool run();

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  void reset_locked();

  std::string random_hex(std::size_t bytes);

  static bool endpoint_matches(const std::string& endpoint, const std::string& path) {
    if (!endpoint.empty() && endpoint.back() == '*') {
      return path.compare(0, endpoint.size() - 1, endpoint, 0, endpoint.size() - 1) == 0;
    }
    return endpoint == path;
  }

  template <typename Map>
  static typename Map::iterator find_rule(Map& rules, const std::string& path) {
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if (endpoint_matches(it->first, path)) return it;
    }
    return rules.end();
  }

  std::string origin() const {
    return std::string(tls() ? "https" : "http") + "://" + HOST + ":" + std::to_string(port_);
  }
  bool tls() const { return !options_.tls_cert.empty(); }

  static std::optional<std::string> bearer_token(const httplib::Request& req) {
    if (!req.has_header("Authorization")) return std::nullopt;
    auto value = req.get_header_value("Authorization");
    if (value.rfind("Bearer ", 0) != 0) return std::nullopt;
    return value.substr(7);
  }

  static std::string query_of(const httplib::Request& req) {
    auto at = req.target.find('?');
    return at == std::string::npos ? std::string() : req.target.substr(at + 1);
  }

  void record(const httplib::Request& req);

  // Records the request and applies the hang, delay and fail rules; true when a rule answered.
  bool intercept(const httplib::Request& req, httplib::Response& res);

  void serve(const std::string& method, const std::string& pattern, Handler handler);

  static void send_json(httplib::Response& res, int status, const json& value) {
    res.status = status;
    res.set_content(value.dump(), "application/json");
  }

  static std::string escape_html(const std::string& text);

  static void send_page(httplib::Response& res, int status, const std::string& title,
                        const std::string& content);

  std::optional<std::string> signed_in_email(const httplib::Request& req);

  std::string who(const httplib::Request& req);

  std::string start_session(const std::string& email);

  json user_json() const { return {{"id", 1}, {"name", name_}, {"email", email_}}; }

  // Answers 401 itself and returns nothing when the request's token is not valid.
  bool check_token(const httplib::Request& req, httplib::Response& res);

  void add_service_routes();
  void add_page_routes();
  void add_control_routes();

  Options options_;
  std::unique_ptr<httplib::Server> service_;
  httplib::Server control_;
  int port_ = 0;
  Clock::time_point started_ = Clock::now();
  std::atomic<long> connections_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::mt19937_64 random_{std::random_device{}()};
  std::string email_, password_, name_;
  json requests_;
  json notifications_;
  std::map<std::string, FailRule> fail_rules_;
  std::map<std::string, std::chrono::duration<double>> delays_;
  std::map<std::string, Clock::time_point> hangs_;
  std::uint64_t hang_generation_ = 0;
  std::map<std::string, TokenState> tokens_;
  std::map<std::string, SsoCode> sso_codes_;
  std::map<std::string, std::string> sessions_;
};

}  // namespace fake_service
