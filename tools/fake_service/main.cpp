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
//                             "content_type","via","body","remote_port","time"} in arrival
//                             order ("via": the header a proxy adds).
//   GET  /control/requests/wait?path=/api/me&count=N&timeout=S
//                          waits until the record holds N requests to path (default 1; no path:
//                          any) or S seconds (default 10) pass -> {"count": how many it holds}.
//   POST /control/requests/reset   clear the record and the connection count.
//   GET  /control/connections -> {"count":N}: TCP connections accepted by the service port.
//   POST /control/reset    back to the start state (record, count, rules, notifications,
//                          tokens, codes, sessions, credentials as given on the command line).
// An endpoint in fail/delay/hang is a path, or a prefix followed by "*" ("*" alone: all).

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "service_state.hpp"

namespace fake_service {
namespace {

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

}  // namespace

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

}  // namespace fake_service

namespace {

using fake_service::Options;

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
    fake_service::FakeService service(std::move(*options));
    return service.run() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "trelvo-fake-service: " << e.what() << "\n";
    return 1;
  }
}
