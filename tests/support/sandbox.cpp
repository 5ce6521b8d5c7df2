#include "support/sandbox.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace trelvo::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    setenv(name_.c_str(), previous_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "trelvo-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void SandboxedTest::SetUp() {
  root_.emplace();
  auto set = [&](const std::string& name, const std::filesystem::path& value) {
    env_[name] = std::make_unique<ScopedEnv>(name, value.string());
  };
  set("HOME", home());
  set("XDG_CONFIG_HOME", config_home());
  set("XDG_DATA_HOME", data_home());
  set("XDG_STATE_HOME", state_home());
  set("XDG_CACHE_HOME", cache_home());
}

void SandboxedTest::TearDown() {
  env_.clear();
  root_.reset();
}

namespace {

// Whether the port can be bound on loopback now; with `port` 0, the kernel's pick, given back.
bool bindable(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (bound) port = ntohs(address.sin_port);
  return bound;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // Below the ephemeral range: a port that bind(0) gave would go back to that pool, where any
  // outgoing connection of a test running beside this one could take it before it is used.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  thread_local std::mt19937 random{std::random_device{}()};
  if (low > 12000) {
    std::uniform_int_distribution<int> below(10000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto port = static_cast<std::uint16_t>(below(random));
      if (bindable(port)) return port;
    }
  }
  std::uint16_t port = 0;
  if (!bindable(port)) throw std::runtime_error("no free loopback port");
  return port;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace trelvo::test
