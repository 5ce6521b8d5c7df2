// Cost of a notification poll against the fake service on loopback, over a kept-alive
// connection: the client's CPU time per poll and the wall time of 1000 polls.
//   build-dir/bench/poll_bench [polls]

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fake_service.hpp"
#include "trelvo_desktop/api_client.hpp"

namespace {

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Figures {
  double cpu_per_poll_us;
  double wall_ms;
};

Figures measure(trelvo::api::TrelvoApiClient& client, const std::string& token, int polls,
                std::int64_t after_id) {
  client.poll_notifications(token, after_id);  // sets up the connection outside the figures
  auto cpu_start = cpu_seconds();
  auto wall_start = std::chrono::steady_clock::now();
  for (int i = 0; i < polls; ++i) client.poll_notifications(token, after_id);
  auto wall = std::chrono::steady_clock::now() - wall_start;
  auto cpu = cpu_seconds() - cpu_start;
  return {cpu / polls * 1e6, std::chrono::duration<double, std::milli>(wall).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (polls <= 0) return 2;
  trelvo::test::FakeService service;
  auto token = service.issue_token();
  trelvo::api::TrelvoApiClient client(service.base_url());

  auto empty = measure(client, token, polls, 0);
  for (int i = 0; i < 20; ++i) {
    service.add_notification({{"type", "task.assigned"},
                              {"title", "Yeni görev atandı"},
                              {"body", "Raporu cuma gününe kadar hazırlayın."},
                              {"url", "/tasks/7"},
                              {"created_at", "2024-05-01T10:00:00Z"},
                              {"read_at", nullptr},
                              {"data", {{"title", "Görev: Rapor"}, {"url", "/tasks/7"}}}});
  }
  auto full = measure(client, token, polls, 0);

  std::printf("polls per run: %d, TCP connections opened: %ld\n", polls,
              service.connection_count());
  std::printf("empty poll:           CPU %.1f us per poll, wall %.1f ms for %d polls\n",
              empty.cpu_per_poll_us, empty.wall_ms, polls);
  std::printf("poll of 20 records:   CPU %.1f us per poll, wall %.1f ms for %d polls\n",
              full.cpu_per_poll_us, full.wall_ms, polls);
  return 0;
}
