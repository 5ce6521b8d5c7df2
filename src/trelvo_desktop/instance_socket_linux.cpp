// The parts of the instance channel's sockets that only Linux has: the owner of a loopback
// peer (from /proc/net/tcp) and thread names.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "trelvo_desktop/instance_socket.hpp"

namespace trelvo::single_instance::net {
namespace {

std::optional<std::uint32_t> parse_hex(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:C8B6": the address as the kernel prints the in-memory word, the port in hex.
bool matches(std::string_view field, Endpoint endpoint) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  auto address = parse_hex(field.substr(0, colon));
  auto port = parse_hex(field.substr(colon + 1));
  return address && port && *address == endpoint.address && *port == endpoint.port;
}

std::optional<Endpoint> endpoint_of(int handle, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  int result = peer ? ::getpeername(handle, raw, &length) : ::getsockname(handle, raw, &length);
  if (result != 0 || address.sin_family != AF_INET) return std::nullopt;
  return Endpoint{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

}  // namespace

std::optional<std::uint32_t> find_tcp_owner(std::string_view table, Endpoint local,
                                            Endpoint remote) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; fields.size() < 10 && words >> word;) fields.push_back(word);
    if (fields.size() < 10 || !matches(fields[1], local) || !matches(fields[2], remote)) continue;
    // A socket whose process has let go of it (TIME_WAIT) shows uid 0 and inode 0.
    auto inode = parse_decimal(fields[9]);
    if (!inode || *inode == 0) return std::nullopt;
    return parse_decimal(fields[7]);
  }
  return std::nullopt;
}

PeerOwner peer_owner(const Socket& connection) {
  int handle = static_cast<int>(connection.handle());
  auto theirs = endpoint_of(handle, true);
  auto ours = endpoint_of(handle, false);
  if (!theirs || !ours) return {};
  std::ifstream file("/proc/net/tcp", std::ios::binary);
  if (!file.is_open()) return {};
  std::ostringstream table;
  table << file.rdbuf();
  // Their socket lists their end as local and ours as remote.
  auto uid = find_tcp_owner(table.str(), *theirs, *ours);
  if (!uid) return {};
  auto verdict = *uid == ::geteuid() ? PeerOwner::Verdict::same_user
                                     : PeerOwner::Verdict::other_user;
  return {verdict, uid};
}

void name_current_thread(std::string_view name) {
  // Linux keeps at most 15 bytes of a thread's name.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace trelvo::single_instance::net
