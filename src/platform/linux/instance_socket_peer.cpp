// The parts of the instance channel's sockets that only Linux has: the owner of a loopback
// peer or listener (from the kernel's socket diagnostics, else /proc/net/tcp), the owner of a
// per-user channel's peer (its credentials) and thread names.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/instance_socket.hpp"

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

struct FdCloser {
  int handle;
  ~FdCloser() {
    if (handle >= 0) ::close(handle);
  }
};

enum class Lookup { found, absent, unavailable };

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest tcp_diag_request(std::uint16_t flags, std::uint32_t states) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  return message;
}

// Sends the request to the kernel and bounds the wait for its answer at one second.
bool send_diag_request(int handle, const DiagRequest& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(handle, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return false;
  timeval wait{1, 0};
  ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return true;
}

// Asks the kernel for the one socket with these ends. Its cost does not grow with the number of
// sockets on the machine, as reading /proc/net/tcp does: a flood of connections, each leaving a
// TIME_WAIT entry behind, would otherwise make every later check slower.
Lookup diag_owner(Endpoint local, Endpoint remote, std::uint32_t& uid) {
  FdCloser diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.handle < 0) return Lookup::unavailable;
  DiagRequest message = tcp_diag_request(NLM_F_REQUEST, ~0u);
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  message.request.id.idiag_src[0] = local.address;
  message.request.id.idiag_dst[0] = remote.address;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!send_diag_request(diag.handle, message)) return Lookup::unavailable;
  alignas(nlmsghdr) char answer[1024];
  ssize_t got = ::recv(diag.handle, answer, sizeof answer, 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return Lookup::unavailable;
  auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<unsigned>(got))) return Lookup::unavailable;
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::unavailable;
    auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    return error->error == -ENOENT ? Lookup::absent : Lookup::unavailable;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return Lookup::unavailable;
  auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // A socket whose process has let go of it (TIME_WAIT) has no inode, as in /proc/net/tcp.
  if (found->idiag_inode == 0) return Lookup::absent;
  uid = found->idiag_uid;
  return Lookup::found;
}

std::optional<std::uint32_t> proc_owner(Endpoint local, Endpoint remote);

std::optional<std::string> proc_tcp_table() {
  std::ifstream file("/proc/net/tcp", std::ios::binary);
  if (!file.is_open()) return std::nullopt;
  std::ostringstream table;
  table << file.rdbuf();
  return table.str();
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

namespace {

PeerOwner owner_of_uid(std::optional<std::uint32_t> uid) {
  if (!uid) return {};
  auto verdict = *uid == ::geteuid() ? PeerOwner::Verdict::same_user
                                     : PeerOwner::Verdict::other_user;
  return {verdict, uid};
}

bool is_unix_socket(int handle) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.ss_family == AF_UNIX;
}

// The listening socket on the port, from a dump of the listening TCP sockets: few, so the cost
// does not grow with the connections on the machine.
Lookup diag_listener_owner(std::uint16_t port, std::uint32_t& uid) {
  FdCloser diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.handle < 0) return Lookup::unavailable;
  const DiagRequest message = tcp_diag_request(NLM_F_REQUEST | NLM_F_DUMP, 1u << 10);  // TCP_LISTEN
  if (!send_diag_request(diag.handle, message)) return Lookup::unavailable;
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  alignas(nlmsghdr) char answer[16384];
  Lookup outcome = Lookup::absent;
  for (;;) {
    ssize_t got = ::recv(diag.handle, answer, sizeof answer, 0);
    if (got <= 0) return Lookup::unavailable;
    for (auto* header = reinterpret_cast<const nlmsghdr*>(answer);
         NLMSG_OK(header, static_cast<unsigned>(got)); header = NLMSG_NEXT(header, got)) {
      if (header->nlmsg_type == NLMSG_DONE) return outcome;
      if (header->nlmsg_type == NLMSG_ERROR) return Lookup::unavailable;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      std::uint32_t address = found->id.idiag_src[0];
      if (ntohs(found->id.idiag_sport) != port || (address != loopback && address != 0) ||
          found->idiag_inode == 0 || outcome == Lookup::found)
        continue;
      uid = found->idiag_uid;
      outcome = Lookup::found;
    }
  }
}

}  // namespace

PeerOwner listener_owner(std::uint16_t port) {
  std::uint32_t uid = 0;
  switch (diag_listener_owner(port, uid)) {
    case Lookup::found: return owner_of_uid(uid);
    case Lookup::absent: return {};
    case Lookup::unavailable: break;
  }
  auto table = proc_tcp_table();
  if (!table) return {};
  // A listener's remote end is all zeros.
  for (std::uint32_t address : {std::uint32_t(htonl(INADDR_LOOPBACK)), std::uint32_t(0)})
    if (auto found = find_tcp_owner(*table, {address, port}, {0, 0})) return owner_of_uid(found);
  return {};
}

PeerOwner peer_owner(const Socket& connection) {
  int handle = static_cast<int>(connection.handle());
  // The sender's credentials are taken at its connect and stay after it has closed.
  if (is_unix_socket(handle)) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return {};
    return owner_of_uid(credentials.uid);
  }
  auto theirs = endpoint_of(handle, true);
  auto ours = endpoint_of(handle, false);
  if (!theirs || !ours) return {};
  // Their socket has their end as local and ours as remote.
  std::optional<std::uint32_t> uid;
  std::uint32_t diag_uid = 0;
  switch (diag_owner(*theirs, *ours, diag_uid)) {
    case Lookup::found: uid = diag_uid; break;
    case Lookup::absent: break;
    case Lookup::unavailable: uid = proc_owner(*theirs, *ours); break;
  }
  return owner_of_uid(uid);
}

namespace {

std::optional<std::uint32_t> proc_owner(Endpoint local, Endpoint remote) {
  auto table = proc_tcp_table();
  if (!table) return std::nullopt;
  return find_tcp_owner(*table, local, remote);
}

}  // namespace

void name_current_thread(std::string_view name) {
  // Linux keeps at most 15 bytes of a thread's name.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace trelvo::single_instance::net
