// The control port: what the tests set, read and reset.

#include <string>
#include <thread>

#include "service_state.hpp"

namespace fake_service {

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

}  // namespace fake_service
