// Cost of a notification poll against the fake service on loopback, over a kept-alive
// connection: the client's CPU time per poll, the wall time of 1000 polls and the TCP
// connections that the service accepted per 100 polls; beside it the floor, a bare libcurl
// handle that sends the same request and parses the same JSON.
//   build-dir/bench/poll_bench [polls]
// The last lines ("table ...") are read by bench/run.sh.

#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_service.hpp"
#include "core/api_client.hpp"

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
  double connections_per_100;  // the first connection included
};

// The least a poll can cost here: one reused libcurl handle, the same request, the same parse.
class FloorClient {
 public:
  FloorClient(const std::string& base_url, const std::string& token) : base_(base_url) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &FloorClient::append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~FloorClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;

  void poll(std::int64_t after_id) {
    body_.clear();
    auto url = base_ + "/api/notifications/poll?after_id=" + std::to_string(after_id);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(curl_) != CURLE_OK) std::abort();
    auto parsed = nlohmann::json::parse(body_);
    if (!parsed.is_object()) std::abort();
  }

 private:
  static std::size_t append(char* data, std::size_t size, std::size_t count, void* out) noexcept {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }
  std::string base_;
  std::string body_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

template <typename Poll>
Figures measure(trelvo::test::FakeService& service, int polls, Poll poll) {
  service.reset_record();
  poll();  // sets up the connection outside the CPU figures
  auto cpu_start = cpu_seconds();
  auto wall_start = std::chrono::steady_clock::now();
  for (int i = 0; i < polls; ++i) poll();
  auto wall = std::chrono::steady_clock::now() - wall_start;
  auto cpu_end = cpu_seconds();
  return {(cpu_end.user - cpu_start.user) / polls * 1e6,
          (cpu_end.system - cpu_start.system) / polls * 1e6,
          std::chrono::duration<double, std::milli>(wall).count(),
          static_cast<double>(service.connection_count()) * 100.0 / (polls + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (polls <= 0) return 2;
  trelvo::test::FakeService service;
  auto token = service.issue_token();
  trelvo::api::TrelvoApiClient client(service.base_url());
  FloorClient floor(service.base_url(), token);
  auto program_poll = [&] { client.poll_notifications(token, 0); };
  auto floor_poll = [&] { floor.poll(0); };

  auto empty = measure(service, polls, program_poll);
  auto floor_empty = measure(service, polls, floor_poll);
  for (int i = 0; i < 20; ++i) {
    service.add_notification({{"type", "task.assigned"},
                              {"title", "Yeni görev atandı"},
                              {"body", "Raporu cuma gününe kadar hazırlayın."},
                              {"url", "/tasks/7"},
                              {"created_at", "2024-05-01T10:00:00Z"},
                              {"read_at", nullptr},
                              {"data", {{"title", "Görev: Rapor"}, {"url", "/tasks/7"}}}});
  }
  auto full = measure(service, polls, program_poll);
  auto floor_full = measure(service, polls, floor_poll);

  std::printf("polls per run: %d\n", polls);
  for (const auto& [name, figures] : {std::pair{"empty poll", empty}, {"floor empty poll", floor_empty},
                                      {"poll of 20 records", full}, {"floor poll of 20", floor_full}}) {
    std::printf("%-20s CPU per poll %.1f us (user %.1f + system %.1f), wall %.1f ms for %d polls, "
                "%.2f TCP connections per 100 polls\n",
                name, figures.user_per_poll_us + figures.system_per_poll_us,
                figures.user_per_poll_us, figures.system_per_poll_us, figures.wall_ms, polls,
                figures.connections_per_100);
  }
  auto cpu = [](const Figures& f) { return f.user_per_poll_us + f.system_per_poll_us; };
  std::printf("table cpu_empty_us %.1f %.1f\n", cpu(empty), cpu(floor_empty));
  std::printf("table cpu_full_us %.1f %.1f\n", cpu(full), cpu(floor_full));
  std::printf("table connections_per_100 %.2f %.2f\n", empty.connections_per_100,
              floor_empty.connections_per_100);
  return 0;
}
