// The instance channel under abuse: floods, silent and oversized clients, garbage, and two
// starts racing for the lock.

#include "core/single_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"
#include "core/instance_socket.hpp"
#include "core/platform.hpp"

extern char** environ;

namespace si = trelvo::single_instance;
namespace net = trelvo::single_instance::net;
using namespace std::chrono_literals;

namespace {

// The per-user channels of these tests lie here, never in the user's own directories.
const trelvo::test::ScopedRuntimeDir runtime_dir;

// The sanitizers keep freed memory in quarantine and add their own: resident sizes say
// nothing about the program there, and LeakSanitizer checks the leaks instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_IS_MEASURABLE = false;
#else
constexpr bool MEMORY_IS_MEASURABLE = true;
#endif

constexpr const char* RACE_PORT_VARIABLE = "TRELVO_INSTANCE_FAULTS_RACE_PORT";
constexpr const char* RACE_GATE_VARIABLE = "TRELVO_INSTANCE_FAULTS_RACE_GATE";

// Re-executed as one of two starts racing for the lock. Both wait for the gate file to appear,
// so that they reach the lock together; the exit status says which role each took.
int race_if_asked() {
  const char* port = std::getenv(RACE_PORT_VARIABLE);
  const char* gate = std::getenv(RACE_GATE_VARIABLE);
  if (!port || !gate) return 0;
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (access(gate, F_OK) != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  si::Channel channel(static_cast<std::uint16_t>(std::atoi(port)));
  if (channel.try_become_primary()) {
    // Stays primary until the test has seen the other start lose and ends this one.
    std::this_thread::sleep_for(60s);
    std::_Exit(10);
  }
  std::_Exit(20);
}
[[maybe_unused]] const int race_child = race_if_asked();

std::uint16_t free_port() { return trelvo::test::free_loopback_port(); }

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

class Recorder {
 public:
  si::ShowHandler handler() {
    return [this](const std::optional<std::string>& url) {
      std::lock_guard lock(mutex_);
      // The flood's oversized requests are counted only: kept, they would read as a leak.
      ++count_;
      if (!url || url->size() < 256) urls_.push_back(url);
      changed_.notify_all();
    };
  }
  bool wait_for_url(const std::string& url, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& u : urls_)
        if (u == url) return true;
      return false;
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<std::string>> urls_;
  std::size_t count_ = 0;
};

class InstanceFaultsTest : public trelvo::test::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    port = free_port();
    channel.emplace(port);
    ASSERT_TRUE(channel->try_become_primary());
    channel->set_show_handler(recorder.handler());
  }
  void TearDown() override {
    channel.reset();
    SandboxedTest::TearDown();
  }

  // A real request, sent as the program sends it, arrives.
  void expect_served(const std::string& tag) {
    std::string url = "https://trelvo.example/" + tag;
    bool sent = false;
    for (int attempt = 0; attempt < 5 && !sent; ++attempt) sent = si::send_show(port, url);
    EXPECT_TRUE(sent) << tag;
    EXPECT_TRUE(recorder.wait_for_url(url)) << tag;
  }

  Recorder recorder;
  std::uint16_t port = 0;
  std::optional<si::Channel> channel;
};

// One abusive client: connects and then does one of several bad things. It waits for the
// primary to close, as the program's own sender does, so that the flood is as fast as the
// listener and not paced by the kernel's SYN retries on a full backlog.
void abuse(std::uint16_t port, int kind, std::mt19937& random) {
  std::error_code error;
  net::Socket connection = net::connect_loopback(port, 5s, error);
  if (!connection) return;  // a full backlog refuses some of the flood; that is the point
  switch (kind % 4) {
    case 0:  // connects and leaves at once
      break;
    case 1: {  // garbage bytes, not UTF-8
      std::string garbage(1 + random() % 64, '\0');
      for (auto& c : garbage) c = static_cast<char>(random());
      net::send_all(connection, garbage, error);
      break;
    }
    case 2: {  // far more than one message may hold
      std::string big(64 * 1024, 'A');
      net::send_all(connection, "SHOW:https://trelvo.example/" + big, error);
      break;
    }
    case 3:  // a message that is no request
      net::send_all(connection, "HELLO\r\n\r\n", error);
      break;
  }
  net::finish_and_wait_for_close(connection, 5s);
}

// Returns how long the burst took.
std::chrono::milliseconds burst(std::uint16_t port) {
  constexpr int TOTAL = 10000;
  constexpr int THREADS = 4;  // fewer than the listen backlog
  std::atomic<int> next{0};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < THREADS; ++t)
    clients.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = next++; i < TOTAL; i = next++) abuse(port, i, random);
    });
  for (auto& client : clients) client.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                started);
}

TEST_F(InstanceFaultsTest, BurstsOfTenThousandBadConnectionsLeaveTheListenerServing) {
  expect_served("before");
  long before = resident_kib();
  auto first = burst(port);
  expect_served("after-first-burst");
  long after_first = resident_kib();
  auto second = burst(port);
  expect_served("after-second-burst");
  long after_second = resident_kib();
  std::cout << "[ MEASURED ] 10000 connections in " << first.count() << " ms and "
            << second.count() << " ms; VmRSS " << before << " -> " << after_first << " -> "
            << after_second << " KiB\n";
  // Flat: the first burst may grow the client threads' arenas; the second keeps nothing more.
  if (MEMORY_IS_MEASURABLE) {
    EXPECT_LT(after_first - before, 32 * 1024);
    EXPECT_LT(after_second - after_first, 4 * 1024);
  }
}

TEST_F(InstanceFaultsTest, SilentClientsDelayButDoNotStopRealRequests) {
  // As many clients that connect and never send as the backlog holds, ahead of a real request.
  std::vector<net::Socket> silent;
  for (int i = 0; i < 5; ++i) {
    std::error_code error;
    silent.push_back(net::connect_loopback(port, 5s, error));
    ASSERT_TRUE(silent.back()) << error.message();
  }
  std::thread real([&] { expect_served("behind-silent"); });
  real.join();
  // The silent ones were closed by the primary, not kept.
  for (auto& s : silent) {
    char byte = 0;
    timeval wait{30, 0};
    setsockopt(static_cast<int>(s.handle()), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(recv(static_cast<int>(s.handle()), &byte, 1, 0), 0);
  }
}

TEST_F(InstanceFaultsTest, AnOversizedMessageIsCutAndTheNextRequestIsWhole) {
  std::string long_url = "https://trelvo.example/" + std::string(100 * 1024, 'x');
  si::send_show(port, long_url, 10.0);
  expect_served("after-oversized");
  // Whatever the long one gave, it is at most one message's worth.
  EXPECT_LE(recorder.count(), 2u);
}

int spawn_racer(const std::string& self, const std::vector<std::string>& extra) {
  std::vector<char*> argv{const_cast<char*>(self.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  for (const auto& entry : extra) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

TEST(InstanceRace, TwoStartsAtTheSameInstantGiveExactlyOnePrimary) {
  std::string self = trelvo::platform::executable_path().string();
  trelvo::test::TempDir dir;
  for (int round = 0; round < 50; ++round) {
    std::uint16_t port = free_port();
    auto gate = dir.path() / ("gate-" + std::to_string(round));
    std::vector<std::string> extra{std::string(RACE_PORT_VARIABLE) + "=" + std::to_string(port),
                                   std::string(RACE_GATE_VARIABLE) + "=" + gate.string()};
    pid_t first = spawn_racer(self, extra);
    pid_t second = spawn_racer(self, extra);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // Both are past their start-up and spinning on the gate before it opens.
    std::this_thread::sleep_for(100ms);
    trelvo::test::write_file(gate, "");

    // The loser ends at once; the winner still listens then.
    int status = 0;
    pid_t ended = waitpid(-1, &status, 0);
    ASSERT_TRUE(ended == first || ended == second) << "round " << round;
    pid_t other = ended == first ? second : first;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 20) << "round " << round;
    std::error_code error;
    EXPECT_TRUE(net::connect_loopback(port, 2s, error)) << "round " << round << ": no primary";
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "round " << round << ": both ended";
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
  }
}

}  // namespace
