// Cost of a notification poll against the fake service on loopback, over a kept-alive
// connection: the client's CPU time per poll and the wall time of 1000 polls.
//   build-dir/bench/poll_bench [polls]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fake_service.hpp"
#include "trelvo_desktop/api_client.hpp"

namespace {

struct Cpu {
  double user;
  double system;  // in the client's process: mostly the loopback TCP stack
};

Cpu cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

struct Figures {
  double user_per_poll_us;
  double system_per_poll_us;
  double wall_ms;
};

Figures measure(trelvo::api::TrelvoApiClient& client, const std::string& token, int polls,
                std::int64_t after_id) {
  client.poll_notifications(token, after_id);  // sets up the connection outside the figures
  auto cpu_start = cpu_seconds();
  auto wall_start = std::chrono::steady_clock::now();
  for (int i = 0; i < polls; ++i) client.poll_notifications(token, after_id);
  auto wall = std::chrono::steady_clock::now() - wall_start;
  auto cpu_end = cpu_seconds();
  return {(cpu_end.user - cpu_start.user) / polls * 1e6,
          (cpu_end.system - cpu_start.system) / polls * 1e6,
          std::chrono::duration<double, std::milli>(wall).count()};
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
  for (const auto& [name, figures] : {std::pair{"empty poll", empty}, {"poll of 20 records", full}}) {
    std::printf("%-20s CPU per poll %.1f us (user %.1f + system %.1f), wall %.1f ms for %d polls\n",
                name, figures.user_per_poll_us + figures.system_per_poll_us,
                figures.user_per_poll_us, figures.system_per_poll_us, figures.wall_ms, polls);
  }
  return 0;
}
