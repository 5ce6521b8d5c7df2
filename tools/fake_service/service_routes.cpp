// The service's API and its pages, as the program and its web window see them.

#include <string>

#include "service_state.hpp"

namespace fake_service {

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

}  // namespace fake_service
