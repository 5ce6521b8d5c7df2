#include "service_state.hpp"

#include <stdexcept>

namespace fake_service {

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("body_hex has an odd length");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

void FakeService::reset_locked() {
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

std::string FakeService::random_hex(std::size_t bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto byte = static_cast<unsigned>(random_() & 0xff);
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0xf];
  }
  return out;
}

void FakeService::record(const httplib::Request& req) {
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
                {"via", header("Via")},
                {"body", req.body},
                {"remote_port", req.remote_port},
                {"time", seconds}};
  requests_.push_back(std::move(entry));
  changed_.notify_all();
}

bool FakeService::intercept(const httplib::Request& req, httplib::Response& res) {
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

void FakeService::serve(const std::string& method, const std::string& pattern, Handler handler) {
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

std::string FakeService::escape_html(const std::string& text) {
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

void FakeService::send_page(httplib::Response& res, int status, const std::string& title,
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

std::optional<std::string> FakeService::signed_in_email(const httplib::Request& req) {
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

std::string FakeService::who(const httplib::Request& req) {
  auto email = signed_in_email(req);
  return email ? "<p id=\"who\">Giriş yapan: " + escape_html(*email) + "</p>"
               : std::string("<p id=\"who\">Giriş yapılmamış</p>");
}

std::string FakeService::start_session(const std::string& email) {
  std::lock_guard lock(mutex_);
  auto id = random_hex(16);
  sessions_[id] = email;
  std::string cookie = "trelvo_session=" + id + "; Path=/; Max-Age=" +
                       std::to_string(SESSION_MAX_AGE_SECONDS) + "; HttpOnly; SameSite=Lax";
  if (tls()) cookie += "; Secure";
  return cookie;
}

bool FakeService::check_token(const httplib::Request& req, httplib::Response& res) {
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

}  // namespace fake_service
