// The service client against a service that misbehaves at the HTTP level: bodies far too large,
// answers that trickle, bursts of server errors. A small cpp-httplib server of the test's own
// streams what the fake service cannot.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "core/api_client.hpp"

namespace trelvo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// The sanitizers keep freed memory in quarantine and add their own: resident sizes say
// nothing about the program there, and LeakSanitizer checks the leaks instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_IS_MEASURABLE = false;
#else
constexpr bool MEMORY_IS_MEASURABLE = true;
#endif

constexpr std::size_t FIFTY_MB = 50u * 1024 * 1024;

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Serves /api/notifications/poll in the way the test chose.
class StreamingServer {
 public:
  enum class Mode { declared_length, chunked, trickle };

  explicit StreamingServer(Mode mode) {
    server_.Get("/api/notifications/poll", [this, mode](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // Only the opening bracket matters: the body is refused long before it could parse.
      auto piece = std::make_shared<std::string>(64 * 1024, ' ');
      (*piece)[0] = '[';
      if (mode == Mode::declared_length) {
        res.set_content_provider(
            FIFTY_MB, "application/json",
            [this, piece](std::size_t, std::size_t length, httplib::DataSink& sink) {
              if (stopping_) return false;
              return sink.write(piece->data(), std::min(length, piece->size()));
            });
      } else if (mode == Mode::chunked) {
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(
            "application/json", [this, piece, sent](std::size_t, httplib::DataSink& sink) {
              if (stopping_) return false;
              if (*sent >= FIFTY_MB) {
                sink.done();
                return true;
              }
              sink.write(piece->data(), piece->size());
              *sent += piece->size();
              return true;
            });
      } else {
        res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
          if (stopping_) return false;
          std::this_thread::sleep_for(200ms);
          return sink.write(" ", 1);
        });
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StreamingServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

std::string error_of(TrelvoApiClient& client) {
  try {
    client.poll_notifications("t", 0);
  } catch (const ApiError& error) {
    return error.what();
  }
  return "(no error)";
}

class ApiClientFaultsTest : public test::SandboxedTest,
                            public ::testing::WithParamInterface<StreamingServer::Mode> {};

// Fifty megabytes of an answer: refused once it passes the cap, with a Turkish message, without
// holding the whole body and without waiting for the rest of it.
TEST_P(ApiClientFaultsTest, AFiftyMegabyteBodyIsRefusedWithinBoundedMemory) {
  StreamingServer server(GetParam());
  TrelvoApiClient client(server.base_url(), 20);
  long peak_before = peak_resident_kib();
  auto started = std::chrono::steady_clock::now();
  auto message = error_of(client);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(message, "Ağ hatası: Yanıt çok büyük (16 MB sınırı aşıldı).");
  // The cap is 16 MB: the peak may grow by about that much, never by the whole body.
  if (MEMORY_IS_MEASURABLE) {
    EXPECT_LT(peak_resident_kib() - peak_before, 40 * 1024);
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, ApiClientFaultsTest,
                         ::testing::Values(StreamingServer::Mode::declared_length,
                                           StreamingServer::Mode::chunked));

TEST(ApiClientFaults, AnAnswerThatTricklesIsCutAtTheTimeOut) {
  StreamingServer server(StreamingServer::Mode::trickle);
  TrelvoApiClient client(server.base_url(), 2);
  auto started = std::chrono::steady_clock::now();
  auto message = error_of(client);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(message, StartsWith("Ağ hatası: "));
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
}

TEST(ApiClientFaults, AHangingServiceIsCutAtTheTimeOutAndTheSameClientRecovers) {
  test::FakeService service;
  auto token = service.issue_token();
  TrelvoApiClient client(service.base_url(), 2);
  service.hang("/api/notifications/poll", 60);
  auto started = std::chrono::steady_clock::now();
  try {
    client.poll_notifications(token, 0);
    ADD_FAILURE() << "a hanging poll returned";
  } catch (const ApiError& error) {
    EXPECT_THAT(error.what(), StartsWith("Ağ hatası: "));
    EXPECT_FALSE(error.status_code());
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  service.release();
  EXPECT_NO_THROW(client.poll_notifications(token, 0));
}

TEST(ApiClientFaults, ABurstOfServerErrorsThenInvalidJsonThenTheServiceIsBack) {
  test::FakeService service;
  auto token = service.issue_token();
  TrelvoApiClient client(service.base_url(), 5);
  service.fail_next("/api/notifications/poll", 20, 503, "<html>bakımda</html>", "text/html");
  for (int i = 0; i < 20; ++i) {
    try {
      client.poll_notifications(token, 0);
      ADD_FAILURE() << "answer " << i << " was not an error";
    } catch (const AuthError&) {
      ADD_FAILURE() << "a 503 is no sign-in failure";
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status_code(), std::optional<int>(503));
    }
  }
  const std::pair<const char*, const char*> bodies[] = {
      {"{\"notifications\": [", "Geçersiz JSON yanıtı: "},
      {"\xff\xfe{}", "Geçersiz JSON yanıtı: "},
      {"null", "Sunucu yanıtı beklenen biçimde değil: "},
      {"[]", "Sunucu yanıtı beklenen biçimde değil: "},
      {"{\"notifications\": 5}", "Sunucu yanıtı beklenen biçimde değil: "},
  };
  for (const auto& [body, expected] : bodies) {
    service.fail_next("/api/notifications/poll", 1, 200, body, "application/json");
    try {
      client.poll_notifications(token, 0);
      ADD_FAILURE() << "accepted " << body;
    } catch (const ApiError& error) {
      EXPECT_THAT(error.what(), StartsWith(expected)) << body;
    }
  }
  service.add_notification({{"id", 3}, {"title", "Geri döndü"}});
  auto result = client.poll_notifications(token, 0);
  ASSERT_EQ(result.notifications.size(), 1u);
  EXPECT_EQ(result.last_id, 3);
}

}  // namespace
}  // namespace trelvo::api
