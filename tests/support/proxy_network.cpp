#include "support/proxy_network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/program_fixture.hpp"
#include "support/sandbox.hpp"

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;

// A command's exit status (tests only: their own fixed commands).
int run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool listens(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

ProxyNetwork::ProxyNetwork(const std::filesystem::path& directory, Options options)
    : dir_(directory), options_(std::move(options)) {
  if (::geteuid() != 0) {
    unavailable_ = "needs root for a network namespace of the test's own";
    return;
  }
  if (run("command -v ip") != 0 || run("command -v tinyproxy") != 0 ||
      run("command -v socat") != 0) {
    unavailable_ = "needs ip (iproute2), tinyproxy and socat";
    return;
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') {
    unavailable_ = "needs a local X display";
    return;
  }
  const std::string display_number(display + 1, std::strcspn(display + 1, "."));
  // Unique on the machine (namespace names are global) and within the test's network.
  const auto pid = static_cast<unsigned>(::getpid());
  namespace_ = "trelvo-proxy-" + std::to_string(pid);
  host_ = "10." + std::to_string(100 + (pid >> 8) % 100) + "." + std::to_string(pid % 256);
  const std::string outer = "tpx" + std::to_string(pid % 1000000) + "a";
  const std::string inner = "tpx" + std::to_string(pid % 1000000) + "b";
  if (run("ip netns add " + namespace_) != 0) {
    unavailable_ = "ip netns add is not allowed here";
    return;
  }
  namespace_made_ = true;
  const std::string in_ns = "ip netns exec " + namespace_ + " ";
  if (run("ip link add " + outer + " type veth peer name " + inner + " netns " + namespace_) != 0 ||
      run("ip addr add " + host_ + ".1/30 dev " + outer) != 0 ||
      run("ip link set " + outer + " up") != 0 ||
      run(in_ns + "ip addr add " + host_ + ".2/30 dev " + inner) != 0 ||
      run(in_ns + "ip link set " + inner + " up") != 0 ||
      run(in_ns + "ip link set lo up") != 0) {
    unavailable_ = "the veth pair could not be set up";
    return;
  }

  std::filesystem::create_directories(dir_);
  port_ = free_loopback_port();
  std::string config = "Port " + std::to_string(port_) + "\n" +
                       "Listen " + proxy_host() + "\n" +
                       "Timeout 60\n"
                       "LogFile \"" + (dir_ / "tinyproxy.log").string() + "\"\n"
                       "LogLevel Info\n"
                       "MaxClients 50\n";
  if (options_.basic_auth)
    config += "BasicAuth " + options_.basic_auth->first + " " + options_.basic_auth->second + "\n";
  write_file(dir_ / "tinyproxy.conf", config);
  proxy_.emplace(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c",
                                          (dir_ / "tinyproxy.conf").string()},
                 std::map<std::string, std::optional<std::string>>{}, dir_ / "tinyproxy.out");
  if (!eventually([&] { return listens(proxy_host(), port_); }, 20s)) {
    unavailable_ = "tinyproxy did not start: " + read_file(dir_ / "tinyproxy.out");
    return;
  }

  // The display's socket in /tmp is shared by every X server of the machine and may be
  // another's; the abstract one is this network's alone, so the program's X connection goes
  // over TCP on the pair to a relay into it.
  int relay_port = 0;
  do relay_port = free_loopback_port(); while (relay_port <= 6000 || relay_port > 6000 + 60000);
  display_ = proxy_host() + ":" + std::to_string(relay_port - 6000);
  relay_.emplace(std::vector<std::string>{"/usr/bin/socat",
                                          "TCP-LISTEN:" + std::to_string(relay_port) +
                                              ",bind=" + proxy_host() + ",fork,reuseaddr",
                                          "ABSTRACT-CONNECT:/tmp/.X11-unix/X" + display_number},
                 std::map<std::string, std::optional<std::string>>{}, dir_ / "relay.out");
  if (!eventually([&] { return listens(proxy_host(), relay_port); }, 20s))
    unavailable_ = "the display relay did not start: " + read_file(dir_ / "relay.out");
}

ProxyNetwork::~ProxyNetwork() {
  relay_.reset();
  proxy_.reset();
  // The pair goes with the namespace.
  if (namespace_made_) run("ip netns del " + namespace_);
}

std::vector<std::string> ProxyNetwork::enter() const {
  return {"/usr/bin/env", "ip", "netns", "exec", namespace_};
}

std::string ProxyNetwork::proxy_url(bool with_credentials) const {
  std::string credentials;
  if (with_credentials && options_.basic_auth)
    credentials = options_.basic_auth->first + ":" + options_.basic_auth->second + "@";
  return "http://" + credentials + proxy_host() + ":" + std::to_string(port_);
}

std::string ProxyNetwork::log() const {
  std::error_code error;
  auto file = dir_ / "tinyproxy.log";
  return std::filesystem::exists(file, error) ? read_file(file) : std::string();
}

}  // namespace trelvo::test
