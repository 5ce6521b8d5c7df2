#pragma once
// A company network in miniature: the test's programs reach the fake service only through
// tinyproxy. A network namespace of the test's own, joined to the test's by a veth pair, holds
// the program; the proxy listens on the test's end of the pair and forwards to the fake
// service on the test's loopback, which the program's own loopback does not have.
//
//   ProxyNetwork network(dir);                       // tinyproxy without a password
//   if (auto why = network.unavailable()) GTEST_SKIP() << *why;
//   launcher = network.enter();
//   start({}, {{"DISPLAY", network.display()}, {"http_proxy", network.proxy_url()}});
//
// Needs root (CAP_NET_ADMIN and /run/netns) and socat; unavailable() says why not otherwise.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/program.hpp"

namespace trelvo::test {

class ProxyNetwork {
 public:
  struct Options {
    // Basic authentication that tinyproxy asks for (user, password); none when absent.
    std::optional<std::pair<std::string, std::string>> basic_auth;
  };

  ProxyNetwork(const std::filesystem::path& directory, Options options);
  explicit ProxyNetwork(const std::filesystem::path& directory)
      : ProxyNetwork(directory, Options()) {}
  ~ProxyNetwork();
  ProxyNetwork(const ProxyNetwork&) = delete;
  ProxyNetwork& operator=(const ProxyNetwork&) = delete;

  // Why nothing was set up; no value once the proxy listens.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  // The command prefix that runs a program in the namespace (it execs, keeping the pid).
  std::vector<std::string> enter() const;
  std::string proxy_host() const { return host_ + ".1"; }
  int proxy_port() const { return port_; }
  // "http://10.x.y.1:port", with "user:password@" when `with_credentials`.
  std::string proxy_url(bool with_credentials = false) const;
  // The test's X display as the program in the namespace reaches it.
  const std::string& display() const { return display_; }
  // tinyproxy's log: a line per request with its method and URL.
  std::string log() const;

 private:
  std::optional<std::string> unavailable_;
  std::filesystem::path dir_;
  Options options_;
  std::string namespace_;
  std::string host_;  // the first three parts of the pair's addresses
  int port_ = 0;
  bool namespace_made_ = false;
  std::string display_;
  std::optional<ChildProcess> proxy_;
  std::optional<ChildProcess> relay_;  // the display's, into this network's abstract socket
};

}  // namespace trelvo::test
