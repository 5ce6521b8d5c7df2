// trelvo-fake-service: a local stand-in for the Trelvo service, used by the tests and the demo.
//
// Usage:
//   trelvo-fake-service [--port N] [--control-port N] [--tls-cert FILE --tls-key FILE]
//                       [--port-file FILE] [--email E --password P] [--name NAME]
// Listens on 127.0.0.1 only; port 0 (the default) picks a free port. Once both ports listen it
// writes "<service port>\n<control port>\n" to --port-file (atomically, by rename) and prints
//   trelvo-fake-service: port=<N> control_port=<M> url=<scheme>://127.0.0.1:<N>
// on standard output. Demo credentials: demo@trelvo.example / trelvo123, "Demo Kullanıcı".
//
// Service (HTTPS when --tls-cert/--tls-key are given):
//   POST /api/login            {"email","password","device_name"} -> 200 {"token","user"};
//                              wrong credentials 401 {"message"}; e-mail without "@" 422.
//   GET  /api/me               bearer token -> 200 user object; 401 otherwise.
//   GET  /api/notifications/poll?after_id=N
//                              -> {"notifications":[ids > N, in the order added], "last_id"};
//                              a record whose "id" is not a whole number comes every time.
//   POST /api/desktop/sso-link -> {"url":"<origin>/sso/<code>"}, single use, valid 90 s.
//   GET  /sso/<code>           sets the persistent cookie trelvo_session and redirects to "/"
//                              (or to ?next=/path); an unknown, used or old code gives 403.
//   GET  /login, POST /login   sign-in page ("Giriş yapın"); the form signs in by cookie.
//   GET  /, /tasks/<n>, /tickets/<n>, /projects/<n>, /groups/<n>, /messages/<n>,
//        /reminders/<n>        HTML saying "Giriş yapan: <email>" or "Giriş yapılmamış".
//   GET  /links, /download/<name>?suggested=<file name>, /permissions   pages for the window.
//
// Control (plain HTTP on --control-port, JSON in and out; its calls are not recorded):
//   POST /control/notifications   one object or an array; "id" is optional (auto: max + 1);
//                                 any other members ("data" too) are served as given.
//                                 -> {"ids":[...]}
//   DELETE /control/notifications remove all notifications.
//   POST /control/fail     {"endpoint":"/api/me","count":1,"status":500,"body":"...",
//                           "content_type":"text/html","headers":{"Location":"..."}}
//                          the next <count> answers of that endpoint are this one instead.
//   POST /control/delay    {"endpoint":..., "seconds":S}  answers wait S s (0 removes it).
//   POST /control/hang     {"endpoint":..., "seconds":S}  requests wait S s (default one hour)
//                          or until /control/release, then are answered normally.
//   POST /control/release  {"endpoint":...} or {} for every endpoint.
//   POST /control/revoke-token {"token":...} or {"all":true}; POST /control/expire-token alike.
//                          Both make the token give 401 ("Token iptal edildi." / "Token süresi
//                          doldu.").
//   POST /control/tokens   {} -> {"token":...}: a valid token without a sign-in.
//   GET  /control/credentials -> {"email","password","name"}; POST sets any of them.
//   GET  /control/requests -> array of {"method","path","query","params","has_authorization",
//                             "authorization","token","user_agent","cookie","accept",
//                             "content_type","body","remote_port","time"} in arrival order.
//   GET  /control/requests/wait?path=/api/me&count=N&timeout=S
//                          waits until the record holds N requests to path (default 1; no path:
//                          any) or S seconds (default 10) pass -> {"count": how many it holds}.
//   POST /control/requests/reset   clear the record and the connection count.
//   GET  /control/connections -> {"count":N}: TCP connections accepted by the service port.
//   POST /control/reset    back to the start state (record, count, rules, notifications,
//                          tokens, codes, sessions, credentials as given on the command line).
// An endpoint in fail/delay/hang is a path, or a prefix followed by "*" ("*" alone: all).

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* HOST = "127.0.0.1";
constexpr auto SSO_LIFETIME = std::chrono::seconds(90);
constexpr int SESSION_MAX_AGE_SECONDS = 30 * 24 * 3600;

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("body_hex has an odd length");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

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

// Every accepted connection becomes one task: counting tasks counts TCP connections. A thread
// per connection, because kept-alive and hung connections would starve a fixed pool.
class CountingTaskQueue : public httplib::TaskQueue {
 public:
  explicit CountingTaskQueue(std::atomic<long>& count) : count_(count) {}
  void enqueue(std::function<void()> fn) override {
    ++count_;
    std::thread(std::move(fn)).detach();
  }
  void shutdown() override {}

 private:
  std::atomic<long>& count_;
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

  void reset_locked() {
    email_ = options_.email;
    password_ = options_.password;
    name_ = options_.name;
    requests_ = json::array();
    connections_ = 0;
    fail_rules_.clear();
    delays_.clear();
    hangs_.clear();
    notifications_ = json::array();
    tokens_.clear();
    sso_codes_.clear();
    sessions_.clear();
    ++hang_generation_;
    changed_.notify_all();
  }

  std::string random_hex(std::size_t bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
      auto byte = static_cast<unsigned>(random_() & 0xff);
      out += DIGITS[byte >> 4];
      out += DIGITS[byte & 0xf];
    }
    return out;
  }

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

  void record(const httplib::Request& req) {
    json params = json::object();
    for (const auto& [key, value] : req.params) params[key] = value;
    auto header = [&](const char* name) -> json {
      return req.has_header(name) ? json(req.get_header_value(name)) : json(nullptr);
    };
    auto token = bearer_token(req);
    auto seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    json entry = {{"method", req.method},
                  {"path", req.path},
                  {"query", query_of(req)},
                  {"params", params},
                  {"has_authorization", req.has_header("Authorization")},
                  {"authorization", header("Authorization")},
                  {"token", token ? json(*token) : json(nullptr)},
                  {"user_agent", header("User-Agent")},
                  {"cookie", header("Cookie")},
                  {"accept", header("Accept")},
                  {"content_type", header("Content-Type")},
                  {"body", req.body},
                  {"remote_port", req.remote_port},
                  {"time", seconds}};
    requests_.push_back(std::move(entry));
    changed_.notify_all();
  }

  // Records the request and applies the hang, delay and fail rules; true when a rule answered.
  bool intercept(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    record(req);
    if (auto hang = find_rule(hangs_, req.path); hang != hangs_.end()) {
      auto deadline = hang->second;
      auto endpoint = hang->first;
      auto generation = hang_generation_;
      changed_.wait_until(lock, deadline, [&] {
        return hang_generation_ != generation || !hangs_.count(endpoint);
      });
    }
    if (auto delay = find_rule(delays_, req.path); delay != delays_.end()) {
      auto deadline = Clock::now() + delay->second;
      auto generation = hang_generation_;
      changed_.wait_until(lock, deadline, [&] { return hang_generation_ != generation; });
    }
    auto rule = find_rule(fail_rules_, req.path);
    if (rule == fail_rules_.end()) return false;
    res.status = rule->second.status;
    for (const auto& [name, value] : rule->second.headers) res.set_header(name, value);
    res.set_content(rule->second.body, rule->second.content_type);
    if (--rule->second.count <= 0) fail_rules_.erase(rule);
    return true;
  }

  void serve(const std::string& method, const std::string& pattern, Handler handler) {
    auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req,
                                                        httplib::Response& res) {
      if (!intercept(req, res)) handler(req, res);
    };
    if (method == "GET") {
      service_->Get(pattern, wrapped);
    } else {
      service_->Post(pattern, wrapped);
    }
  }

  static void send_json(httplib::Response& res, int status, const json& value) {
    res.status = status;
    res.set_content(value.dump(), "application/json");
  }

  static std::string escape_html(const std::string& text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
    return out;
  }

  static void send_page(httplib::Response& res, int status, const std::string& title,
                        const std::string& content) {
    res.status = status;
    // A plain look of the web application's own, so that the demo and screenshots read well.
    static const std::string STYLE =
        "<style>body{margin:0;font-family:Cantarell,'DejaVu Sans',sans-serif;background:#f4f5fb;"
        "color:#1f2333}header{background:#4f46e5;color:#fff;padding:14px 28px;font-size:20px;"
        "font-weight:600}main{padding:24px 28px;max-width:760px}h1{font-size:24px;margin:0 0 12px}"
        "#who{color:#5b6078}ul.cards{list-style:none;padding:0}ul.cards li{background:#fff;"
        "border-radius:10px;padding:14px 18px;margin:10px 0;box-shadow:0 1px 3px rgba(0,0,0,.08)}"
        "a{color:#4f46e5;text-decoration:none}</style>";
    res.set_content("<!DOCTYPE html>\n<html lang=\"tr\"><head><meta charset=\"utf-8\"><title>" +
                        escape_html(title) + "</title>" + STYLE +
                        "</head>\n<body>\n<header>Trelvo</header>\n<main>\n" + content +
                        "\n</main>\n</body></html>\n",
                    "text/html; charset=utf-8");
  }

  std::optional<std::string> signed_in_email(const httplib::Request& req) {
    auto cookies = req.get_header_value("Cookie");
    std::size_t at = 0;
    while (at < cookies.size()) {
      auto end = cookies.find(';', at);
      if (end == std::string::npos) end = cookies.size();
      auto item = cookies.substr(at, end - at);
      item.erase(0, item.find_first_not_of(' '));
      if (item.rfind("trelvo_session=", 0) == 0) {
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(item.substr(15)); it != sessions_.end()) return it->second;
      }
      at = end + 1;
    }
    return std::nullopt;
  }

  std::string who(const httplib::Request& req) {
    auto email = signed_in_email(req);
    return email ? "<p id=\"who\">Giriş yapan: " + escape_html(*email) + "</p>"
                 : std::string("<p id=\"who\">Giriş yapılmamış</p>");
  }

  std::string start_session(const std::string& email) {
    std::lock_guard lock(mutex_);
    auto id = random_hex(16);
    sessions_[id] = email;
    std::string cookie = "trelvo_session=" + id + "; Path=/; Max-Age=" +
                         std::to_string(SESSION_MAX_AGE_SECONDS) + "; HttpOnly; SameSite=Lax";
    if (tls()) cookie += "; Secure";
    return cookie;
  }

  json user_json() const { return {{"id", 1}, {"name", name_}, {"email", email_}}; }

  // Answers 401 itself and returns nothing when the request's token is not valid.
  bool check_token(const httplib::Request& req, httplib::Response& res) {
    auto token = bearer_token(req);
    std::lock_guard lock(mutex_);
    auto it = token ? tokens_.find(*token) : tokens_.end();
    if (it == tokens_.end()) {
      send_json(res, 401, {{"message", "Unauthenticated."}});
      return false;
    }
    if (it->second.refusal) {
      send_json(res, 401, {{"message", *it->second.refusal}});
      return false;
    }
    return true;
  }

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

void FakeService::add_service_routes() {
  serve("POST", "/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      send_json(res, 422, {{"message", "İstek gövdesi geçersiz."}});
      return;
    }
    auto text = [&](const char* key) {
      return body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                         : std::string();
    };
    auto email = text("email");
    if (email.find('@') == std::string::npos) {
      send_json(res, 422, {{"message", "E-posta adresi geçersiz."}});
      return;
    }
    std::lock_guard lock(mutex_);
    if (email != email_ || text("password") != password_) {
      send_json(res, 401, {{"message", "E-posta veya şifre hatalı."}});
      return;
    }
    auto token = random_hex(20);
    tokens_[token] = {};
    send_json(res, 200, {{"token", token}, {"user", user_json()}});
  });

  serve("GET", "/api/me", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_token(req, res)) return;
    std::lock_guard lock(mutex_);
    send_json(res, 200, user_json());
  });

  serve("GET", "/api/notifications/poll",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!check_token(req, res)) return;
          std::int64_t after_id = 0;
          if (req.has_param("after_id")) {
            try {
              std::size_t used = 0;
              auto text = req.get_param_value("after_id");
              after_id = std::stoll(text, &used);
              if (used != text.size()) throw std::invalid_argument(text);
            } catch (const std::exception&) {
              send_json(res, 422, {{"message", "after_id geçersiz."}});
              return;
            }
          }
          std::lock_guard lock(mutex_);
          json found = json::array();
          std::int64_t last_id = after_id;
          for (const auto& item : notifications_) {
            // A record without a whole-number id is served on every poll, as a broken service would.
            auto id_member = item.find("id");
            if (id_member == item.end() || !id_member->is_number_integer()) {
              found.push_back(item);
              continue;
            }
            auto id = id_member->get<std::int64_t>();
            if (id > after_id) {
              found.push_back(item);
              last_id = std::max(last_id, id);
            }
          }
          send_json(res, 200, {{"notifications", found}, {"last_id", last_id}});
        });

  serve("POST", "/api/desktop/sso-link",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!check_token(req, res)) return;
          std::lock_guard lock(mutex_);
          auto code = random_hex(24);
          sso_codes_[code] = {Clock::now(), email_};
          send_json(res, 200, {{"url", origin() + "/sso/" + code}});
        });
}

void FakeService::add_page_routes() {
  serve("GET", R"(/sso/([0-9A-Za-z]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::optional<std::string> email;
          {
            std::lock_guard lock(mutex_);
            if (auto it = sso_codes_.find(req.matches[1]); it != sso_codes_.end()) {
              if (Clock::now() - it->second.issued <= SSO_LIFETIME) email = it->second.email;
              sso_codes_.erase(it);
            }
          }
          if (!email) {
            send_page(res, 403, "Trelvo - Bağlantı geçersiz",
                      "<h1>Bağlantı geçersiz veya süresi dolmuş.</h1>");
            return;
          }
          auto next = req.get_param_value("next");
          if (next.empty() || next[0] != '/' || next.rfind("//", 0) == 0) next = "/";
          res.set_header("Set-Cookie", start_session(*email));
          res.set_redirect(next, 302);
        });

  auto login_page = [this](const httplib::Request& req, httplib::Response& res,
                           const std::string& notice) {
    send_page(res, 200, "Trelvo - Giriş yapın",
              "<h1>Giriş yapın</h1>\n" + notice + who(req) +
                  "\n<form method=\"post\" action=\"/login\">"
                  "<input name=\"email\" type=\"email\"> <input name=\"password\" "
                  "type=\"password\"> <button type=\"submit\">Giriş</button></form>");
  };
  serve("GET", "/login", [login_page](const httplib::Request& req, httplib::Response& res) {
    login_page(req, res, "");
  });
  serve("POST", "/login", [this, login_page](const httplib::Request& req,
                                             httplib::Response& res) {
    bool right;
    {
      std::lock_guard lock(mutex_);
      right = req.get_param_value("email") == email_ &&
              req.get_param_value("password") == password_;
    }
    if (!right) {
      login_page(req, res, "<p id=\"error\">E-posta veya şifre hatalı.</p>\n");
      return;
    }
    res.set_header("Set-Cookie", start_session(req.get_param_value("email")));
    res.set_redirect("/", 302);
  });

  serve("GET", "/", [this](const httplib::Request& req, httplib::Response& res) {
    send_page(res, 200, "Trelvo - Ana sayfa",
              "<h1>Ana sayfa</h1>\n" + who(req) +
                  "<ul class=\"cards\">\n"
                  "<li><a href=\"/tasks/7\">Görev 7: Sürüm notlarını hazırla</a></li>\n"
                  "<li><a href=\"/projects/2\">Proje 2: Masaüstü uygulaması</a></li>\n"
                  "<li><a href=\"/tickets/3\">Destek talebi 3: Bildirimler gecikiyor</a></li>\n"
                  "</ul>");
  });

  static const std::map<std::string, std::string> KINDS = {
      {"tasks", "Görev"},     {"tickets", "Destek talebi"}, {"projects", "Proje"},
      {"groups", "Grup"},     {"messages", "Mesaj"},        {"reminders", "Hatırlatıcı"}};
  serve("GET", R"(/(tasks|tickets|projects|groups|messages|reminders)/([0-9]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          auto title = KINDS.at(req.matches[1]) + " " + std::string(req.matches[2]);
          send_page(res, 200, "Trelvo - " + title,
                    "<h1>" + escape_html(title) + "</h1>\n<p id=\"path\">" +
                        escape_html(req.path) + "</p>\n" + who(req));
        });

  serve("GET", "/links", [](const httplib::Request&, httplib::Response& res) {
    send_page(res, 200, "Trelvo - Bağlantılar",
              "<a id=\"blank\" target=\"_blank\" href=\"https://example.invalid/x\">Yeni "
              "pencere</a>\n"
              "<button id=\"open\" onclick=\"window.open('https://example.invalid/"
              "popup')\">Aç</button>\n"
              "<a id=\"mail\" href=\"mailto:destek@trelvo.example\">E-posta</a>\n"
              "<a id=\"task\" href=\"/tasks/7\">Görev 7</a>");
  });

  serve("GET", R"(/download/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    auto name = req.has_param("suggested") ? req.get_param_value("suggested")
                                           : std::string(req.matches[1]);
    std::string safe;
    for (char c : name) {
      if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) safe += c;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"" + safe + "\"");
    res.set_content("Trelvo indirme dosyası: " + safe + "\n", "application/octet-stream");
  });

  serve("GET", "/permissions", [](const httplib::Request&, httplib::Response& res) {
    send_page(res, 200, "Trelvo - İzinler",
              "<p id=\"result\">bekleniyor</p>\n<script>\n"
              "const out = document.getElementById('result');\n"
              "if (window.Notification) Notification.requestPermission().then("
              "p => { out.textContent = 'notification:' + p; });\n"
              "if (navigator.geolocation) navigator.geolocation.getCurrentPosition("
              "() => { out.textContent += ' geolocation:granted'; },"
              " () => { out.textContent += ' geolocation:denied'; });\n"
              "</script>");
  });

  // Anything else is recorded too, so that a test sees where a stray request went.
  auto not_found = [](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) == 0) {
      send_json(res, 404, {{"message", "Bulunamadı."}});
    } else {
      send_page(res, 404, "Trelvo - Bulunamadı", "<h1>Sayfa bulunamadı</h1>");
    }
  };
  serve("GET", ".*", not_found);
  serve("POST", ".*", not_found);
}

void FakeService::add_control_routes() {
  auto handle = [this](const std::string& method, const std::string& path,
                       std::function<json(const json&)> fn) {
    auto wrapped = [fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
      auto body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
      if (body.is_discarded()) {
        send_json(res, 400, {{"error", "invalid JSON"}});
        return;
      }
      try {
        send_json(res, 200, fn(body));
      } catch (const std::exception& e) {
        send_json(res, 400, {{"error", e.what()}});
      }
    };
    if (method == "GET") {
      control_.Get(path, wrapped);
    } else if (method == "DELETE") {
      control_.Delete(path, wrapped);
    } else {
      control_.Post(path, wrapped);
    }
  };

  handle("POST", "/control/notifications", [this](const json& body) {
    std::lock_guard lock(mutex_);
    json items = body.is_array() ? body : json::array({body});
    json ids = json::array();
    for (auto item : items) {
      if (!item.is_object()) throw std::invalid_argument("notification must be an object");
      if (!item.contains("id")) {
        std::int64_t next = 1;
        for (const auto& existing : notifications_) {
          if (existing.contains("id") && existing["id"].is_number_integer())
            next = std::max(next, existing["id"].get<std::int64_t>() + 1);
        }
        item["id"] = next;
      }
      ids.push_back(item["id"]);
      notifications_.push_back(std::move(item));
    }
    return json{{"ids", ids}};
  });
  handle("DELETE", "/control/notifications", [this](const json&) {
    std::lock_guard lock(mutex_);
    notifications_ = json::array();
    return json::object();
  });

  handle("POST", "/control/fail", [this](const json& body) {
    FailRule rule;
    rule.count = body.value("count", 1);
    rule.status = body.value("status", 500);
    rule.body = body.contains("body_hex") ? from_hex(body["body_hex"].get<std::string>())
                                          : body.value("body", std::string());
    rule.content_type = body.value("content_type", std::string("text/plain"));
    if (body.contains("headers")) {
      for (const auto& [name, value] : body["headers"].items())
        rule.headers[name] = value.get<std::string>();
    }
    std::lock_guard lock(mutex_);
    fail_rules_[body.at("endpoint").get<std::string>()] = rule;
    return json::object();
  });
  handle("POST", "/control/delay", [this](const json& body) {
    auto endpoint = body.at("endpoint").get<std::string>();
    auto seconds = body.value("seconds", 0.0);
    std::lock_guard lock(mutex_);
    if (seconds > 0) {
      delays_[endpoint] = std::chrono::duration<double>(seconds);
    } else {
      delays_.erase(endpoint);
    }
    return json::object();
  });
  handle("POST", "/control/hang", [this](const json& body) {
    auto seconds = body.value("seconds", 3600.0);
    std::lock_guard lock(mutex_);
    hangs_[body.at("endpoint").get<std::string>()] =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(seconds));
    return json::object();
  });
  handle("POST", "/control/release", [this](const json& body) {
    std::lock_guard lock(mutex_);
    if (body.contains("endpoint")) {
      hangs_.erase(body["endpoint"].get<std::string>());
    } else {
      hangs_.clear();
    }
    changed_.notify_all();
    return json::object();
  });

  auto refuse = [this](const json& body, const std::string& refusal) {
    std::lock_guard lock(mutex_);
    if (body.value("all", false)) {
      for (auto& [token, state] : tokens_) state.refusal = refusal;
    } else {
      tokens_[body.at("token").get<std::string>()].refusal = refusal;
    }
    return json::object();
  };
  handle("POST", "/control/revoke-token",
         [refuse](const json& body) { return refuse(body, "Token iptal edildi."); });
  handle("POST", "/control/expire-token",
         [refuse](const json& body) { return refuse(body, "Token süresi doldu."); });
  handle("POST", "/control/tokens", [this](const json&) {
    std::lock_guard lock(mutex_);
    auto token = random_hex(20);
    tokens_[token] = {};
    return json{{"token", token}};
  });

  handle("GET", "/control/credentials", [this](const json&) {
    std::lock_guard lock(mutex_);
    return json{{"email", email_}, {"password", password_}, {"name", name_}};
  });
  handle("POST", "/control/credentials", [this](const json& body) {
    std::lock_guard lock(mutex_);
    email_ = body.value("email", email_);
    password_ = body.value("password", password_);
    name_ = body.value("name", name_);
    return json{{"email", email_}, {"password", password_}, {"name", name_}};
  });

  handle("GET", "/control/requests", [this](const json&) {
    std::lock_guard lock(mutex_);
    return requests_;
  });
  // Waits for the requests on the server side, so a test needs no polling loop of its own.
  control_.Get("/control/requests/wait", [this](const httplib::Request& req,
                                                httplib::Response& res) {
    std::size_t count = 1;
    double seconds = 10;
    try {
      if (req.has_param("count")) count = std::stoul(req.get_param_value("count"));
      if (req.has_param("timeout")) seconds = std::stod(req.get_param_value("timeout"));
    } catch (const std::exception&) {
      send_json(res, 400, {{"error", "count and timeout must be numbers"}});
      return;
    }
    auto path = req.get_param_value("path");
    auto matching = [&] {
      return static_cast<std::size_t>(
          std::count_if(requests_.begin(), requests_.end(), [&](const json& entry) {
            return path.empty() || endpoint_matches(path, entry["path"].get<std::string>());
          }));
    };
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return matching() >= count; });
    send_json(res, 200, {{"count", matching()}});
  });
  handle("POST", "/control/requests/reset", [this](const json&) {
    std::lock_guard lock(mutex_);
    requests_ = json::array();
    connections_ = 0;
    return json::object();
  });
  handle("GET", "/control/connections", [this](const json&) {
    return json{{"count", connections_.load()}};
  });
  handle("POST", "/control/reset", [this](const json&) {
    std::lock_guard lock(mutex_);
    reset_locked();
    return json::object();
  });
}

bool FakeService::run() {
  if (tls()) {
    service_ = std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(),
                                                    options_.tls_key.c_str());
  } else {
    service_ = std::make_unique<httplib::Server>();
  }
  if (!service_->is_valid()) {
    std::cerr << "trelvo-fake-service: TLS certificate or key unusable\n";
    return false;
  }
  service_->new_task_queue = [this] { return new CountingTaskQueue(connections_); };
  // The client under test keeps its connection for a whole test run.
  service_->set_keep_alive_max_count(1000000);
  service_->set_keep_alive_timeout(300);
  // Headers and body go out in separate writes; Nagle would hold the body for a delayed ACK.
  service_->set_tcp_nodelay(true);
  add_service_routes();
  add_page_routes();
  add_control_routes();

  port_ = options_.port == 0 ? service_->bind_to_any_port(HOST)
                             : (service_->bind_to_port(HOST, options_.port) ? options_.port : -1);
  int control_port = options_.control_port == 0
                         ? control_.bind_to_any_port(HOST)
                         : (control_.bind_to_port(HOST, options_.control_port)
                                ? options_.control_port
                                : -1);
  if (port_ <= 0 || control_port <= 0) {
    std::cerr << "trelvo-fake-service: cannot listen on " << HOST << "\n";
    return false;
  }
  if (!options_.port_file.empty()) {
    auto temporary = options_.port_file + ".tmp";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << port_ << "\n" << control_port << "\n";
    }
    std::filesystem::rename(temporary, options_.port_file);
  }
  std::cout << "trelvo-fake-service: port=" << port_ << " control_port=" << control_port
            << " url=" << origin() << std::endl;

  std::thread control_thread([this] { control_.listen_after_bind(); });
  bool ok = service_->listen_after_bind();
  control_.stop();
  control_thread.join();
  return ok;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    try {
      if (arg == "--port") {
        options.port = std::stoi(value);
      } else if (arg == "--control-port") {
        options.control_port = std::stoi(value);
      } else if (arg == "--tls-cert") {
        options.tls_cert = value;
      } else if (arg == "--tls-key") {
        options.tls_key = value;
      } else if (arg == "--port-file") {
        options.port_file = value;
      } else if (arg == "--email") {
        options.email = value;
      } else if (arg == "--password") {
        options.password = value;
      } else if (arg == "--name") {
        options.name = value;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (options.tls_cert.empty() != options.tls_key.empty()) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: trelvo-fake-service [--port N] [--control-port N] [--tls-cert FILE "
                 "--tls-key FILE] [--port-file FILE] [--email E --password P] [--name NAME]\n";
    return 2;
  }
  try {
    FakeService service(std::move(*options));
    return service.run() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "trelvo-fake-service: " << e.what() << "\n";
    return 1;
  }
}
