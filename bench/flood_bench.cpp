// A poll that brings 1,000 queued notifications, against the fake service on loopback and the
// recording notification server on the session bus: the wall time until the next poll may start
// and the CPU time of the poll, for the program's poll_once (20 shown, one summary) and for
// floors of a bare loop (one libcurl request, the same parse, each record handed to the same
// server by one Notify call): the same 21 notifications, and all 1,000 one by one.
//   build-dir/bench/flood_bench
// Needs a session bus with no notification server on it (bench/run.sh has one). The last lines
// ("table ...") are read by bench/run.sh.

#include <curl/curl.h>
#include <gio/gio.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/api_client.hpp"
#include "core/notifier.hpp"
#include "core/poll_loop.hpp"
#include "support/fake_service.hpp"
#include "support/program.hpp"
#include "support/sandbox.hpp"

namespace {

constexpr int QUEUED = 1000;

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) * 1e-3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Figures {
  double wall_ms;
  double cpu_ms;
};

template <typename Run>
Figures measure(Run run) {
  auto cpu = cpu_ms();
  auto started = std::chrono::steady_clock::now();
  run();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
          cpu_ms() - cpu};
}

std::string fetch(const std::string& url, const std::string& token) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t size, std::size_t count, void* out) noexcept {
                     static_cast<std::string*>(out)->append(data, size * count);
                     return size * count;
                   });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return body;
}

// The floor: the request, the parse, and each of the first `shown` records straight to the
// server, with no label, no escaping, no id saved.
void floor_poll(const std::string& base_url, const std::string& token, GDBusConnection* bus,
                std::size_t shown) {
  auto parsed = nlohmann::json::parse(fetch(base_url + "/api/notifications/poll?after_id=0", token));
  const auto& records = parsed.at("notifications");
  for (std::size_t i = 0; i < records.size() && i < shown; ++i) {
    std::string summary = records[i].value("title", "");
    std::string body = records[i].value("body", "");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Trelvo", 0u, "", summary.c_str(), body.c_str(), nullptr,
                      nullptr, -1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) std::abort();
    g_variant_unref(reply);
  }
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path work = fs::temp_directory_path() / ("flood-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  trelvo::test::ChildProcess server({TRELVO_RECORDING_NOTIFICATION_SERVER, (work / "shown").string(), "--actions"},
                                    {}, work / "server.out");
  if (!trelvo::test::eventually([&] {
        return fs::exists(work / "server.out") &&
               trelvo::test::read_file(work / "server.out").find("ready") != std::string::npos;
      })) {
    std::fprintf(stderr, "flood_bench: the notification server did not start\n");
    return 1;
  }

  trelvo::test::FakeService service;
  auto token = service.issue_token();
  for (int i = 0; i < QUEUED; ++i)
    service.add_notification({{"type", "task.assigned"},
                              {"title", "Yeni görev atandı"},
                              {"body", "Raporu cuma gününe kadar hazırlayın."},
                              {"url", service.base_url() + "/tasks/7"}});

  trelvo::session::PollContext context;
  context.config = trelvo::config::AppConfig::load(trelvo::config::ConfigFile{work / "config.json", "\n"});
  context.token = token;
  context.min_checking_visible = std::chrono::milliseconds(0);
  trelvo::api::TrelvoApiClient client(service.base_url());
  context.poll = [&](const std::string& t, std::int64_t after) { return client.poll_notifications(t, after); };
  context.notify = [](const trelvo::api::Notification& n) { trelvo::notifier::notify(n); };
  context.set_checking = [](bool) {};

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  // Warm: the connection, the bus and the server's first answers outside the figures.
  floor_poll(service.base_url(), token, bus, 1);
  auto program = measure([&] { trelvo::session::poll_once(context); });
  auto floor = measure([&] { floor_poll(service.base_url(), token, bus, trelvo::session::MAX_SHOWN_PER_POLL + 1); });
  auto floor_all = measure([&] { floor_poll(service.base_url(), token, bus, QUEUED); });

  std::printf("poll of %d queued, program (20 shown, 1 summary): next poll after %.0f ms, CPU %.0f ms\n",
              QUEUED, program.wall_ms, program.cpu_ms);
  std::printf("floor, the same 21 handed over: %.0f ms, CPU %.0f ms\n", floor.wall_ms, floor.cpu_ms);
  std::printf("floor, all %d handed over one by one: %.0f ms, CPU %.0f ms\n", QUEUED, floor_all.wall_ms,
              floor_all.cpu_ms);
  std::printf("table flood_wall_ms %.0f %.0f %.0f\n", program.wall_ms, floor.wall_ms, floor_all.wall_ms);
  std::printf("table flood_cpu_ms %.0f %.0f %.0f\n", program.cpu_ms, floor.cpu_ms, floor_all.cpu_ms);
  g_object_unref(bus);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
