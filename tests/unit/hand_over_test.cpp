// The entry's hand-over: one connection that is both the probe and the show request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "core/instance_socket.hpp"
#include "core/log.hpp"
#include "core/single_instance.hpp"

namespace si = trelvo::single_instance;
using namespace std::chrono_literals;

namespace {

// The per-user channels of these tests lie here, never in the user's own directories.
const trelvo::test::ScopedRuntimeDir runtime_dir;

std::uint16_t free_port() { return trelvo::test::free_loopback_port(); }

class HandOverTest : public trelvo::test::SandboxedTest {};

TEST_F(HandOverTest, NobodyListeningSendsAndLogsNothing) {
  trelvo::log::ScopedCapture capture;
  int connected = 0;
  EXPECT_FALSE(
      si::hand_over_if_primary_runs("https://trelvo.example/x", [&] { ++connected; }, free_port()));
  EXPECT_EQ(connected, 0);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(HandOverTest, ALivePrimaryGetsTheRequestOnce) {
  std::uint16_t port = free_port();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<std::string>> urls;
  si::Channel primary(port);
  ASSERT_TRUE(primary.try_become_primary());
  primary.set_show_handler([&](const std::optional<std::string>& url) {
    std::lock_guard lock(mutex);
    urls.push_back(url);
    changed.notify_all();
  });

  int connected = 0;
  EXPECT_TRUE(si::hand_over_if_primary_runs("https://trelvo.example/görevler/7",
                                            [&] { ++connected; }, port));
  EXPECT_TRUE(si::hand_over_if_primary_runs(std::nullopt, {}, port));
  EXPECT_EQ(connected, 1);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return urls.size() >= 2; }));
  EXPECT_EQ(urls, (std::vector<std::optional<std::string>>{"https://trelvo.example/görevler/7",
                                                           std::nullopt}));
}

}  // namespace
