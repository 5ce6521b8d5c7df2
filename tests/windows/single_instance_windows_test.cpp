// The instance lock and the show-request channel on Winsock, between two Windows processes.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "core/instance_socket.hpp"
#include "core/log.hpp"
#include "core/single_instance.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace trelvo::wintest;
using trelvo::log::Level;
using trelvo::log::ScopedCapture;
using trelvo::single_instance::Channel;

// Collects the show requests that reach a channel's handler.
class Requests {
 public:
  trelvo::single_instance::ShowHandler handler() {
    return [this](const std::optional<std::string>& url) {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
      changed_.notify_all();
    };
  }
  // The n-th request (from 1), waiting for it at most the time.
  std::optional<std::optional<std::string>> wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return urls_.size() >= n; })) return std::nullopt;
    return urls_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<std::string>> urls_;
};

std::wstring port_text(std::uint16_t port) { return std::to_wstring(port); }

namespace net = trelvo::single_instance::net;

// A show request from the helper process, accepted: the helper has written it and shut down
// its sending side, as every sender does, and waits for our close.
struct HelperConnection {
  HelperConnection(const net::Socket& listener, std::uint16_t port)
      : port_env(L"TRELVO_HELPER_PORT", port_text(port)),
        mode(L"TRELVO_HELPER_MODE", L"show"),
        helper(L"\"" + helper_path().wstring() + L"\" /tasks/5") {
    accepted = net::accept_connection(listener);
    if (!accepted) return;
    request = net::receive_once(accepted, 4096, 10s);
    finished = net::receive_once(accepted, 4096, 10s) == "";
  }
  ~HelperConnection() {
    accepted = net::Socket();  // our close ends the helper's wait
    helper.wait(20s);
  }

  ScopedEnv port_env;
  ScopedEnv mode;
  Process helper;
  net::Socket accepted;
  std::optional<std::string> request;
  bool finished = false;
};

// Whether the system tells the owner of another process's loopback socket, asked of the TCP
// table directly. Windows does; Wine 8 lists the sockets of the asking process with process id
// 0. Where no owner is told, a sender sends nothing to a listener on the port, and the channel
// refuses all but a show request there: the safe answers. Our own processes meet on the
// per-user pipe instead.
bool owners_reported() {
  static const bool reported = [] {
    std::uint16_t port = free_port();
    net::Socket listener = net::listen_loopback(port, 4);
    HelperConnection connection(listener, port);
    sockaddr_in theirs{};
    int length = sizeof theirs;
    if (getpeername(static_cast<SOCKET>(connection.accepted.handle()),
                    reinterpret_cast<sockaddr*>(&theirs), &length) != 0)
      return false;
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    std::vector<unsigned char> buffer(size + 64 * 1024);
    size = static_cast<DWORD>(buffer.size());
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) !=
        NO_ERROR)
      return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (static_cast<u_short>(row.dwLocalPort) == theirs.sin_port &&
          static_cast<u_short>(row.dwRemotePort) == htons(port) && row.dwOwningPid != 0)
        return true;
    }
    return false;
  }();
  return reported;
}

TEST(InstanceLockWindows, ASenderThatHasFinishedWritingIsSameUserWhereTheSystemTellsOwners) {
  std::uint16_t port = free_port();
  net::Socket listener = net::listen_loopback(port, 4);
  ASSERT_TRUE(listener);
  if (!owners_reported()) GTEST_SKIP() << "the system lists no socket owners: nothing is sent";
  HelperConnection connection(listener, port);
  ASSERT_TRUE(connection.accepted);
  EXPECT_EQ(connection.request, "SHOW:/tasks/5");
  EXPECT_TRUE(connection.finished);
  // Its socket is past ESTABLISHED now (FIN_WAIT), yet still the helper's.
  auto owner = net::peer_owner(connection.accepted);
  EXPECT_EQ(owner.verdict, net::PeerOwner::Verdict::same_user);
  ASSERT_TRUE(owner.uid);
  EXPECT_NE(*owner.uid, GetCurrentProcessId());
}

TEST(InstanceLockWindows, NoSocketIsInheritedByAChildProcess) {
  std::uint16_t port = free_port();
  net::Socket listener = net::listen_loopback(port, 4);
  std::error_code error;
  net::Socket client = net::connect_loopback(port, 2000ms, error);
  net::Socket accepted = net::accept_connection(listener);
  for (const net::Socket* socket : {&listener, &client, &accepted}) {
    ASSERT_TRUE(*socket);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket->handle()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
}

TEST(InstanceLockWindows, TheLockHoldsBetweenTwoProcesses) {
  std::uint16_t port = free_port();
  ScopedEnv port_env(L"TRELVO_HELPER_PORT", port_text(port));
  ScopedEnv mode(L"TRELVO_HELPER_MODE", L"primary");
  {
    Process primary(L"\"" + helper_path().wstring() + L"\"");
    ASSERT_EQ(primary.read_line(), "primary=1");
    Channel ours(port);
    EXPECT_FALSE(ours.try_become_primary());
    EXPECT_FALSE(ours.try_become_primary());  // asking again changes nothing
    primary.kill();  // it would wait for a show request
  }
  Channel ours(port);
  ASSERT_TRUE(ours.try_become_primary());
  EXPECT_EQ(run_helper(L""), "primary=0\n");
}

// The sender asks the TCP table who listens on the port before it sends anything there: a
// listener it cannot tell as its own user's gets nothing.
TEST(InstanceLockWindows, AnotherProcessSendsExactlyItsMessageOnlyToAListenerOfItsOwnUser) {
  std::uint16_t port = free_port();
  net::Socket listener = net::listen_loopback(port, 4);
  ASSERT_TRUE(listener);
  ScopedEnv port_env(L"TRELVO_HELPER_PORT", port_text(port));
  ScopedEnv mode(L"TRELVO_HELPER_MODE", L"show");
  Process sender(L"\"" + helper_path().wstring() + L"\" /tasks/8?a=%C3%BC");
  net::Socket accepted = net::accept_connection(listener);
  ASSERT_TRUE(accepted);
  if (!owners_reported()) {
    EXPECT_EQ(net::receive_once(accepted, 4096, 10s), "");  // its probe, left without a word
    accepted = net::Socket();
    EXPECT_EQ(sender.read_line(), "sent=0");
    return;
  }
  EXPECT_EQ(net::receive_once(accepted, 4096, 10s), "SHOW:/tasks/8?a=%C3%BC");
  EXPECT_EQ(net::receive_once(accepted, 4096, 10s), "");  // the sender's side is finished
  accepted = net::Socket();  // our close ends the sender's wait
  EXPECT_EQ(sender.read_line(), "sent=1");
}

// A port whose listener is not this user's (here: one the system cannot tell) leaves the start
// its own primary on the per-user pipe, which the next start of the user reaches.
TEST(InstanceLockWindows, APortNotKnownAsThisUsersLeavesThePrimaryOnThePipe) {
  if (owners_reported()) GTEST_SKIP() << "the system tells this user's listener as its own";
  std::uint16_t port = free_port();
  net::Socket listener = net::listen_loopback(port, 4);
  ASSERT_TRUE(listener);
  ScopedEnv port_env(L"TRELVO_HELPER_PORT", port_text(port));
  ScopedEnv mode(L"TRELVO_HELPER_MODE", L"primary");
  Process primary(L"\"" + helper_path().wstring() + L"\"");
  net::Socket probe = net::accept_connection(listener);
  ASSERT_TRUE(probe);
  EXPECT_EQ(net::receive_once(probe, 4096, 10s), "");
  probe = net::Socket();
  ASSERT_EQ(primary.read_line(), "primary=1");

  std::string pipe = net::user_channel_name(port);
  EXPECT_EQ(pipe.rfind("\\\\.\\pipe\\TrelvoDesktop-", 0), 0u) << pipe;
  EXPECT_NE(pipe.find("-S-1-"), std::string::npos) << "the user's SID: " << pipe;
  EXPECT_FALSE(net::listen_user_channel(pipe, 4)) << "the name is taken";
  EXPECT_TRUE(trelvo::single_instance::send_show(port, "/kendi"));
  EXPECT_EQ(primary.read_line(), "show=/kendi");
}

TEST(InstanceLockWindows, ASilentClientGetsNothingReadPastTheBound) {
  std::uint16_t port = free_port();
  net::Socket listener = net::listen_loopback(port, 4);
  std::error_code error;
  net::Socket silent = net::connect_loopback(port, 2000ms, error);
  net::Socket accepted = net::accept_connection(listener);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(net::receive_once(accepted, 4096, 2000ms), std::nullopt);
}

TEST(InstanceLockWindows, RequestsFromAnotherProcessReachTheHandler) {
  std::uint16_t port = free_port();
  Requests requests;
  ScopedCapture capture;
  Channel ours(port);
  ASSERT_TRUE(ours.try_become_primary());
  ours.set_show_handler(requests.handler());

  ScopedEnv port_env(L"TRELVO_HELPER_PORT", port_text(port));
  ScopedEnv mode(L"TRELVO_HELPER_MODE", L"show");
  // Through the per-user pipe, which only this user can open.
  EXPECT_EQ(run_helper(L"/tasks/8"), "sent=1\n");
  EXPECT_EQ(requests.wait_for(1, 10s), std::optional<std::optional<std::string>>("/tasks/8"));
  EXPECT_EQ(run_helper(L""), "sent=1\n");
  // A request without a URL: present, with no URL in it.
  EXPECT_EQ(requests.wait_for(2, 10s), std::optional<std::optional<std::string>>(std::in_place));
  EXPECT_EQ(capture.count(Level::warning, ""), 0u);
}

TEST(InstanceLockWindows, AStoppedChannelFreesThePortAndASecondListenerIsRefused) {
  std::uint16_t port = free_port();
  {
    Channel first(port);
    ASSERT_TRUE(first.try_become_primary());
    // Without any probe, the port itself refuses a second listener (exclusive address use).
    EXPECT_FALSE(net::listen_loopback(port, 4));
  }  // the destructor wakes the blocked accept and closes the listener
  Channel again(port);
  EXPECT_TRUE(again.try_become_primary());
}

}  // namespace
