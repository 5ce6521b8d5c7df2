#include "support/fake_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace trelvo::test {
namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(15);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first line of the child's standard output, which it writes once both ports listen.
std::string read_first_line(int fd) {
  auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("fake service did not start in time");
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char c;
    auto got = ::read(fd, &c, 1);
    if (got <= 0) throw std::runtime_error("fake service ended before it listened");
    if (c == '\n') return line;
    line += c;
  }
}

// The body goes as hex: JSON cannot carry bytes that are not UTF-8.
std::string to_hex(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += DIGITS[b >> 4];
    hex += DIGITS[b & 0xF];
  }
  return hex;
}

int field(const std::string& line, const std::string& name) {
  auto at = line.find(" " + name + "=");
  if (at == std::string::npos) throw std::runtime_error("unexpected fake service line: " + line);
  return std::stoi(line.substr(at + name.size() + 2));
}

}  // namespace

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : tls_(options.tls) {
  dir_.emplace();
  std::vector<std::string> args = {TRELVO_FAKE_SERVICE, "--port", "0", "--control-port", "0",
                                   "--port-file", (dir_->path() / "ports").string()};
  if (tls_) {
    auto key = (dir_->path() / "key.pem").string();
    auto openssl = spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                          "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out",
                          certificate_file().string()},
                         -1);
    if (wait_exit(openssl) != 0) throw std::runtime_error("openssl could not make a certificate");
    args.insert(args.end(), {"--tls-cert", certificate_file().string(), "--tls-key", key});
  }
  if (options.email) args.insert(args.end(), {"--email", *options.email});
  if (options.password) args.insert(args.end(), {"--password", *options.password});

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Fd read_end(fds[0]);
  {
    Fd write_end(fds[1]);
    pid_ = spawn(args, write_end.get());
  }
  try {
    auto line = read_first_line(read_end.get());
    port_ = field(line, "port");
    control_port_ = field(line, "control_port");
  } catch (...) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_);
    throw;
  }
}

FakeService::~FakeService() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_exit(pid_);
  }
}

std::string FakeService::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path FakeService::certificate_file() const {
  return tls_ ? dir_->path() / "cert.pem" : std::filesystem::path();
}

nlohmann::json FakeService::control(const std::string& method, const std::string& path,
                                    const nlohmann::json& body) const {
  httplib::Client client("127.0.0.1", control_port_);
  client.set_read_timeout(120);
  auto result = method == "GET"      ? client.Get(path)
                : method == "DELETE" ? client.Delete(path)
                                     : client.Post(path, body.dump(), "application/json");
  if (!result) throw std::runtime_error("fake service control call failed: " + path);
  auto answer = nlohmann::json::parse(result->body, nullptr, false);
  if (result->status != 200 || answer.is_discarded()) {
    throw std::runtime_error("fake service refused " + path + ": " + result->body);
  }
  return answer;
}

std::int64_t FakeService::add_notification(const nlohmann::json& notification) const {
  return control("POST", "/control/notifications", notification)["ids"][0].get<std::int64_t>();
}

void FakeService::fail_next(const std::string& endpoint, int n, int status,
                            const std::string& body, const std::string& content_type,
                            const nlohmann::json& headers) const {
  control("POST", "/control/fail",
          {{"endpoint", endpoint},
           {"count", n},
           {"status", status},
           {"body_hex", to_hex(body)},
           {"content_type", content_type},
           {"headers", headers}});
}

void FakeService::delay(const std::string& endpoint, double seconds) const {
  control("POST", "/control/delay", {{"endpoint", endpoint}, {"seconds", seconds}});
}

void FakeService::hang(const std::string& endpoint, double seconds) const {
  control("POST", "/control/hang", {{"endpoint", endpoint}, {"seconds", seconds}});
}

void FakeService::release() const { control("POST", "/control/release"); }

std::string FakeService::issue_token() const {
  return control("POST", "/control/tokens")["token"].get<std::string>();
}

void FakeService::revoke_token(const std::string& token) const {
  control("POST", "/control/revoke-token", {{"token", token}});
}

void FakeService::expire_token(const std::string& token) const {
  control("POST", "/control/expire-token", {{"token", token}});
}

void FakeService::set_credentials(const std::string& email, const std::string& password) const {
  control("POST", "/control/credentials", {{"email", email}, {"password", password}});
}

nlohmann::json FakeService::requests() const { return control("GET", "/control/requests"); }

std::size_t FakeService::wait_for_requests(const std::string& endpoint, std::size_t count,
                                           double timeout_seconds) const {
  auto query = httplib::detail::params_to_query_str(
      {{"path", endpoint}, {"count", std::to_string(count)},
       {"timeout", std::to_string(timeout_seconds)}});
  return control("GET", "/control/requests/wait?" + query)["count"].get<std::size_t>();
}

long FakeService::connection_count() const {
  return control("GET", "/control/connections")["count"].get<long>();
}

void FakeService::reset_record() const { control("POST", "/control/requests/reset"); }

void FakeService::reset() const { control("POST", "/control/reset"); }

}  // namespace trelvo::test
