#include "core/single_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/program.hpp"
#include "support/sandbox.hpp"
#include "core/instance_socket.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"

extern char** environ;

namespace si = trelvo::single_instance;
namespace net = trelvo::single_instance::net;
using trelvo::log::Level;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* CHILD_PORT_VARIABLE = "TRELVO_INSTANCE_TEST_CHILD_PORT";
constexpr const char* CHILD_URL_VARIABLE = "TRELVO_INSTANCE_TEST_CHILD_URL";
constexpr const char* LOGGER = "trelvo_desktop.single_instance";

// Re-executed as a later start of the program: the same steps as the program entry.
int run_as_second_start_if_asked() {
  const char* port_text = std::getenv(CHILD_PORT_VARIABLE);
  if (!port_text) return 0;
  auto port = static_cast<std::uint16_t>(std::atoi(port_text));
  std::optional<std::string> url;
  if (const char* text = std::getenv(CHILD_URL_VARIABLE)) url = text;
  // Kept to the end, as the program keeps its own.
  auto& channel = *new si::Channel(port);
  if (channel.try_become_primary()) std::_Exit(10);
  std::_Exit(si::send_show(port, url) ? 0 : 11);
}
[[maybe_unused]] const int second_start = run_as_second_start_if_asked();
// The per-user channels of these tests lie here, never in the user's own directories; the later
// starts above inherit it.
const trelvo::test::ScopedRuntimeDir runtime_dir;

std::uint16_t free_port() { return trelvo::test::free_loopback_port(); }

// Sends bytes as another instance does and returns once the primary has closed the connection.
// The primary serves one connection at a time, so everything sent earlier has been handled.
void send_raw(std::uint16_t port, std::string_view bytes) {
  std::error_code error;
  net::Socket connection = net::connect_loopback(port, 5s, error);
  ASSERT_TRUE(connection) << error.message();
  ASSERT_TRUE(net::send_all(connection, bytes, error)) << error.message();
  net::finish_and_wait_for_close(connection, 20s);
}

void settle(std::uint16_t port) { send_raw(port, ""); }

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct Call {
  std::optional<std::string> url;
  std::thread::id thread;
  std::string thread_name;
};

class Recorder {
 public:
  si::ShowHandler handler() {
    return [this](const std::optional<std::string>& url) { record(url); };
  }
  void record(const std::optional<std::string>& url) {
    // Notified under the lock: a waiter that returns may destroy the recorder at once.
    std::lock_guard lock(mutex_);
    calls_.push_back({url, std::this_thread::get_id(), thread_name()});
    changed_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return calls_.size() >= count; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::optional<std::string>> urls() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& call : calls()) out.push_back(call.url);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

std::size_t records_of_this_part(const trelvo::log::ScopedCapture& capture) {
  std::size_t count = 0;
  for (const auto& record : capture.records()) count += record.logger == LOGGER;
  return count;
}

int run_process(const std::vector<std::string>& arguments,
                const std::vector<std::string>& extra_environment = {}) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  for (const auto& entry : extra_environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class SingleInstanceTest : public trelvo::test::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    port = free_port();
    channel.emplace(port);
    ASSERT_TRUE(channel->try_become_primary());
  }
  void TearDown() override {
    channel.reset();
    SandboxedTest::TearDown();
  }

  Recorder recorder;
  std::uint16_t port = 0;
  std::optional<si::Channel> channel;  // after the recorder: its listener goes first
};

struct WireCase {
  std::string bytes;
  std::optional<std::optional<std::string>> dispatched;  // absent: nothing dispatched
  std::string warning;                                   // the logged text, empty: no warning
};

TEST_F(SingleInstanceTest, WireRules) {
  channel->set_show_handler(recorder.handler());
  const std::string long_url = std::string(4090, 'a') + "\xc5\x9f" + "tail";
  const std::vector<WireCase> cases = {
      {"SHOW", std::optional<std::string>{}, ""},
      {"SHOW:https://trelvo.example/tasks/7", "https://trelvo.example/tasks/7", ""},
      {"SHOW: https://trelvo.example/a b \t\r\n", " https://trelvo.example/a b", ""},
      {"SHOW:", std::optional<std::string>{}, ""},
      {"SHOW: \t\n", std::optional<std::string>{}, ""},
      {" \r\nSHOW\r\n  ", std::optional<std::string>{}, ""},
      {"\x1c\x1f\xc2\xa0SHOW\xe3\x80\x80\x0b", std::optional<std::string>{}, ""},
      {"SHOW:https://trelvo.example/ş?q=görev", "https://trelvo.example/ş?q=görev", ""},
      {"SHOW:" + long_url, std::string(4090, 'a') + "\xef\xbf\xbd", ""},
      {"SHOW:x\xff\xe2\x82y", "x\xef\xbf\xbd\xef\xbf\xbdy", ""},
      {"show", std::nullopt, "'show'"},
      {"SHOWX", std::nullopt, "'SHOWX'"},
      {"SHOW other", std::nullopt, "'SHOW other'"},
      {"Show:\ttab\x07", std::nullopt, R"('Show:\ttab\x07')"},
      {"", std::nullopt, ""},
      {" \n\t", std::nullopt, ""},
  };
  for (const auto& wire : cases) {
    SCOPED_TRACE(wire.bytes.substr(0, 60));
    trelvo::log::ScopedCapture capture;
    std::size_t before = recorder.calls().size();
    send_raw(port, wire.bytes);
    settle(port);
    auto urls = recorder.urls();
    ASSERT_EQ(urls.size(), before + (wire.dispatched ? 1 : 0));
    if (wire.dispatched) {
      EXPECT_EQ(urls.back(), *wire.dispatched);
      std::string shown = wire.dispatched->value_or("yok");
      EXPECT_EQ(capture.count(Level::info, "Başka bir kopyadan 'beni göster' sinyali alındı (url=" +
                                               shown + ")."),
                1u);
    }
    if (!wire.warning.empty()) {
      EXPECT_EQ(capture.count(Level::warning,
                              "Tanınmayan tek-kopya mesajı yok sayıldı: " + wire.warning),
                1u);
    }
    EXPECT_EQ(records_of_this_part(capture), wire.dispatched || !wire.warning.empty() ? 1u : 0u);
  }
}

class RequestRecorder {
 public:
  si::RequestHandler handler() {
    return [this](const si::Request& request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return requests_.size() >= count; });
  }
  std::vector<si::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<si::Request> requests_;
};

TEST_F(SingleInstanceTest, LauncherActionsAndTheActivationToken) {
  RequestRecorder requests;
  channel->set_request_handler(requests.handler());
  using Kind = si::Request::Kind;
  struct Case {
    std::string bytes;
    std::optional<Kind> dispatched;
    std::string log;  // the INFO line, or the quoted text of the WARNING
  };
  const std::vector<Case> cases = {
      {"CHECK", Kind::poll_now, "Başka bir kopyadan 'CHECK' isteği alındı."},
      {" LOGOUT\r\n", Kind::logout, "Başka bir kopyadan 'LOGOUT' isteği alındı."},
      {"QUIT", Kind::quit, "Başka bir kopyadan 'QUIT' isteği alındı."},
      {"quit", std::nullopt, "'quit'"},
      {"QUIT now", std::nullopt, "'QUIT now'"},
      {"ACTIVATION-TOKEN:", std::nullopt, "'ACTIVATION-TOKEN:'"},
  };
  for (const auto& wire : cases) {
    SCOPED_TRACE(wire.bytes);
    trelvo::log::ScopedCapture capture;
    std::size_t before = requests.requests().size();
    send_raw(port, wire.bytes);
    settle(port);
    auto got = requests.requests();
    ASSERT_EQ(got.size(), before + (wire.dispatched ? 1 : 0));
    if (wire.dispatched) {
      EXPECT_EQ(got.back().kind, *wire.dispatched);
      EXPECT_EQ(capture.count(Level::info, wire.log), 1u);
    } else {
      EXPECT_EQ(capture.count(Level::warning, "Tanınmayan tek-kopya mesajı yok sayıldı: " + wire.log),
                1u);
    }
  }

  // The token goes with the show request of its own connection only, and never into the log;
  // one sent alone, as an earlier launcher did, is no request and lends itself to no other.
  trelvo::log::ScopedCapture capture;
  std::size_t before = requests.requests().size();
  si::Request show;
  show.url = "https://trelvo.example/7";
  show.activation_token = "gizli-belirteç_TIME42";
  ASSERT_TRUE(si::send_request(port, show));
  ASSERT_TRUE(si::send_show(port, std::nullopt));
  send_raw(port, "ACTIVATION-TOKEN:gizli-eski");
  ASSERT_TRUE(si::send_show(port, "https://trelvo.example/8"));
  // The shows went through the user's channel, the raw lines go through the port: each has a
  // listener thread of its own, and a request of one can overtake a request of the other.
  ASSERT_TRUE(requests.wait_for(before + 3));
  send_raw(port, "ACTIVATION-TOKEN:gizli-satir\r\nQUIT");
  ASSERT_TRUE(requests.wait_for(before + 4));
  settle(port);
  auto got = requests.requests();
  ASSERT_EQ(got.size(), before + 4);
  EXPECT_EQ(got[before].kind, Kind::show);
  EXPECT_EQ(got[before].url, "https://trelvo.example/7");
  EXPECT_EQ(got[before].activation_token, "gizli-belirteç_TIME42");
  EXPECT_EQ(got[before + 1].activation_token, std::nullopt);
  EXPECT_EQ(got[before + 2].url, "https://trelvo.example/8");
  EXPECT_EQ(got[before + 2].activation_token, std::nullopt);
  EXPECT_EQ(got[before + 3].kind, Kind::quit);
  EXPECT_EQ(got[before + 3].activation_token, std::nullopt);
  for (const auto& record : capture.records())
    EXPECT_EQ(record.message.find("gizli"), std::string::npos) << record.message;
}

TEST(SingleInstanceOptions, EachHandOverLogsTheRequestItSends) {
  using Kind = si::Request::Kind;
  const std::string start =
      "Zaten çalışan bir Trelvo kopyası tespit edildi - yeni bir uygulama penceresi AÇILMIYOR, "
      "mevcut kopyaya ";
  const std::pair<Kind, std::string> table[] = {
      {Kind::show, "'beni göster' sinyali gönderiliyor."},
      {Kind::poll_now, "'CHECK' isteği gönderiliyor."},
      {Kind::logout, "'LOGOUT' isteği gönderiliyor."},
      {Kind::quit, "'QUIT' isteği gönderiliyor."},
  };
  for (const auto& [kind, end] : table) {
    si::Request request;
    request.kind = kind;
    EXPECT_EQ(si::hand_over_log_line(request), start + end);
  }
}

TEST_F(SingleInstanceTest, AShowOnlyHandlerServesTheShowAfterATokenAndNothingElse) {
  // What a primary that knows only "SHOW" sees of a newer launcher: the token connection and
  // the actions are words it does not act on.
  channel->set_show_handler(recorder.handler());
  si::Request show;
  show.activation_token = "belirteç";
  ASSERT_TRUE(si::send_request(port, show));
  for (auto kind : {si::Request::Kind::poll_now, si::Request::Kind::logout, si::Request::Kind::quit}) {
    si::Request action;
    action.kind = kind;
    ASSERT_TRUE(si::send_request(port, action));
  }
  settle(port);
  EXPECT_EQ(recorder.urls(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(SingleInstanceTest, ActionsWithoutASessionAreDroppedWhileShowsWait) {
  trelvo::log::ScopedCapture capture;
  send_raw(port, "QUIT");
  send_raw(port, "SHOW:https://trelvo.example/1");
  send_raw(port, "LOGOUT");
  settle(port);
  EXPECT_EQ(capture.count(Level::info, "Çalışan bir oturum yok; 'QUIT' isteği yok sayıldı."), 1u);
  EXPECT_EQ(capture.count(Level::info, "Çalışan bir oturum yok; 'LOGOUT' isteği yok sayıldı."), 1u);
  RequestRecorder requests;
  channel->set_request_handler(requests.handler());
  auto got = requests.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, si::Request::Kind::show);
  EXPECT_EQ(got[0].url, "https://trelvo.example/1");
}

TEST(SingleInstanceOptions, TheLauncherActionsOptions) {
  using Kind = si::Request::Kind;
  const std::vector<std::pair<std::vector<std::string>, Kind>> cases = {
      {{}, Kind::show},
      {{"--show"}, Kind::show},
      {{"--check-now"}, Kind::poll_now},
      {{"--logout"}, Kind::logout},
      {{"--quit"}, Kind::quit},
      {{"Trelvo:https%3A%2F%2Ftrelvo.example%2F"}, Kind::show},
  };
  for (const auto& [arguments, kind] : cases) EXPECT_EQ(si::requested_action(arguments), kind);

  trelvo::test::ScopedEnv no_wayland("XDG_ACTIVATION_TOKEN", std::nullopt);
  trelvo::test::ScopedEnv no_x11("DESKTOP_STARTUP_ID", std::nullopt);
  EXPECT_EQ(si::activation_token_from_environment(), std::nullopt);
  {
    trelvo::test::ScopedEnv x11("DESKTOP_STARTUP_ID", "openbox-1_TIME77");
    EXPECT_EQ(si::activation_token_from_environment(), "openbox-1_TIME77");
    trelvo::test::ScopedEnv wayland("XDG_ACTIVATION_TOKEN", "wl-token");
    EXPECT_EQ(si::activation_token_from_environment(), "wl-token");
  }
}

TEST(SingleInstanceDecoding, InvalidSequencesBecomeOneReplacementEach) {
  const std::string r = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\x80" "b", "a" + r + "b"},
      {"\xe2\x82", r},                      // cut three-byte character
      {"\xe2\x82z", r + "z"},
      {"\xe0\x80\x80", r + r + r},          // overlong
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},
      {"\xf8\x88\x80\x80\x80", r + r + r + r + r},
      {"\xe2(\xa1", r + "(" + r},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"ş€", "ş€"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(si::decode_utf8_lossy(bytes), expected);
}

TEST(SingleInstanceDecoding, QuotedLikePythonRepr) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x\ty\x07'z\\", R"("x\ty\x07'z\\")"},
      {"it's", R"("it's")"},
      {"a\"b'c", R"('a"b\'c')"},
      {"\x1b[31m\r\n", R"('\x1b[31m\r\n')"},
      {"SHOW\u202eX", R"('SHOW\u202eX')"},
      {"\u00a0\u0085ş", R"('\xa0\x85)" "ş'"},
      {"\ue000\U000f0000", R"('\ue000\U000f0000')"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(si::quoted_for_log(text), expected);
}

TEST_F(SingleInstanceTest, RequestsBeforeRegistrationArriveInOrderOnTheRegisteringThread) {
  send_raw(port, "SHOW:https://trelvo.example/1");
  send_raw(port, "SHOW");
  send_raw(port, "SHOW:https://trelvo.example/3");
  settle(port);
  EXPECT_TRUE(recorder.calls().empty());

  channel->set_show_handler(recorder.handler());
  auto queued = recorder.calls();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(recorder.urls(), (std::vector<std::optional<std::string>>{
                                 "https://trelvo.example/1", std::nullopt,
                                 "https://trelvo.example/3"}));
  for (const auto& call : queued) EXPECT_EQ(call.thread, std::this_thread::get_id());

  send_raw(port, "SHOW:https://trelvo.example/4");
  ASSERT_TRUE(recorder.wait_for(4));
  auto direct = recorder.calls().back();
  EXPECT_EQ(direct.url, "https://trelvo.example/4");
  EXPECT_NE(direct.thread, std::this_thread::get_id());
  EXPECT_EQ(direct.thread_name, std::string("trelvo-single-instance").substr(0, 15));
}

TEST_F(SingleInstanceTest, NoRequestLostOrDeliveredTwiceWhileRegistering) {
  constexpr int COUNT = 40;
  std::mutex mutex;
  std::condition_variable halfway;
  int sent = 0;
  std::thread sender([&] {
    for (int i = 0; i < COUNT; ++i) {
      send_raw(port, "SHOW:" + std::to_string(i));
      {
        std::lock_guard lock(mutex);
        ++sent;
      }
      halfway.notify_all();
    }
  });
  {
    std::unique_lock lock(mutex);
    halfway.wait_for(lock, 20s, [&] { return sent >= COUNT / 2; });
  }
  channel->set_show_handler(recorder.handler());
  sender.join();
  ASSERT_TRUE(recorder.wait_for(COUNT));
  settle(port);
  auto urls = recorder.urls();
  ASSERT_EQ(urls.size(), static_cast<std::size_t>(COUNT));
  std::vector<int> seen;
  for (const auto& url : urls) seen.push_back(std::stoi(url.value()));
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < COUNT; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST_F(SingleInstanceTest, FailingHandlerLogsOneErrorAndTheNextRequestIsServed) {
  trelvo::log::ScopedCapture capture;
  bool failed = false;
  channel->set_show_handler([&](const std::optional<std::string>& url) {
    if (!failed) {
      failed = true;
      throw std::runtime_error("pencere yok");
    }
    recorder.record(url);
  });
  send_raw(port, "SHOW:https://trelvo.example/first");
  send_raw(port, "SHOW:https://trelvo.example/second");
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.urls(), (std::vector<std::optional<std::string>>{"https://trelvo.example/second"}));
  auto records = capture.records();
  auto errors = std::count_if(records.begin(), records.end(), [](const auto& record) {
    return record.level == Level::error;
  });
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(capture.count(Level::error, "Tek-kopya 'beni göster' isteği işlenirken hata."), 1u);
  for (const auto& record : records) {
    if (record.level == Level::error) {
      EXPECT_NE(record.details.find("pencere yok"), std::string::npos);
    }
  }
}

TEST_F(SingleInstanceTest, HandlerMayRegisterAnotherHandler) {
  Recorder second;
  channel->set_show_handler([&](const std::optional<std::string>& url) {
    recorder.record(url);
    channel->set_show_handler(second.handler());
  });
  send_raw(port, "SHOW:1");
  send_raw(port, "SHOW:2");
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_EQ(recorder.urls(), (std::vector<std::optional<std::string>>{"1"}));
  EXPECT_EQ(second.urls(), (std::vector<std::optional<std::string>>{"2"}));
}

TEST_F(SingleInstanceTest, SilentClientDoesNotHoldTheListener) {
  channel->set_show_handler(recorder.handler());
  trelvo::log::ScopedCapture capture;
  std::error_code error;
  net::Socket silent = net::connect_loopback(port, 5s, error);
  ASSERT_TRUE(silent) << error.message();

  send_raw(port, "SHOW:https://trelvo.example/after");
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.urls().front(), "https://trelvo.example/after");

  // The primary gave up on the silent client and closed it, without a word in the log.
  pollfd entry{static_cast<int>(silent.handle()), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 20000), 1);
  char byte = 0;
  EXPECT_EQ(recv(static_cast<int>(silent.handle()), &byte, 1, 0), 0);
  EXPECT_EQ(capture.count(Level::warning, ""), 0u);
}

TEST_F(SingleInstanceTest, RequestFromAnotherUserIsDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  RequestRecorder requests;
  channel->set_request_handler(requests.handler());
  trelvo::log::ScopedCapture capture;
  // The sender keeps its socket until the primary closes it, as our own sender does.
  for (const char* message : {"SHOW:evil", "QUIT", "ACTIVATION-TOKEN:evil"}) {
    int status = run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "bash", "-c",
                              "exec 3<>/dev/tcp/127.0.0.1/$0 && printf %s \"$1\" >&3 && "
                              "{ read -r -t 20 -u 3 || true; } && exit 0",
                              std::to_string(port), message});
    ASSERT_EQ(status, 0);
  }
  settle(port);
  EXPECT_TRUE(requests.requests().empty());
  EXPECT_EQ(capture.count(Level::warning,
                          "Başka bir kullanıcıdan gelen tek-kopya isteği reddedildi (uid=65534)."),
            3u);
  EXPECT_EQ(capture.count(Level::info, "alındı"), 0u);

  // Nor does the other user's token go with our own next request.
  send_raw(port, "SHOW:mine");
  ASSERT_TRUE(requests.wait_for(1));
  EXPECT_EQ(requests.requests()[0].url, "mine");
  EXPECT_EQ(requests.requests()[0].activation_token, std::nullopt);
}

TEST_F(SingleInstanceTest, AWriteAndCloseSenderIsShownTheWindowAndNothingMore) {
  RequestRecorder requests;
  channel->set_request_handler(requests.handler());
  trelvo::log::ScopedCapture capture;
  // The listener reads a silent client meanwhile, so that the senders below have closed their
  // sockets, and their owners are gone, before it takes them up.
  std::error_code error;
  net::Socket silent = net::connect_loopback(port, 5s, error);
  ASSERT_TRUE(silent) << error.message();
  for (const char* message : {"ACTIVATION-TOKEN:t", "CHECK", "QUIT",
                              "ACTIVATION-TOKEN:t\nSHOW:https://trelvo.example/a", "SHOW"}) {
    net::Socket sender = net::connect_loopback(port, 5s, error);
    ASSERT_TRUE(sender) << error.message();
    ASSERT_TRUE(net::send_all(sender, message, error)) << error.message();
  }
  silent = net::Socket();
  ASSERT_TRUE(requests.wait_for(2));
  settle(port);
  auto served = requests.requests();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].kind, si::Request::Kind::show);
  EXPECT_EQ(served[0].url, "https://trelvo.example/a");
  EXPECT_EQ(served[0].activation_token, std::nullopt);
  EXPECT_EQ(served[1].url, std::nullopt);
  EXPECT_EQ(capture.count(Level::warning, "Tek-kopya isteğini gönderen kullanıcı belirlenemedi"),
            3u);
}

TEST_F(SingleInstanceTest, ThePrimaryListensOnItsUsersOwnChannelToo) {
  channel->set_show_handler(recorder.handler());
  std::string name = net::user_channel_name(port);
  ASSERT_EQ(fs::path(name).parent_path(), runtime_dir.path());
  struct stat status{};
  ASSERT_EQ(stat(name.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  std::error_code error;
  net::Socket connection = net::connect_user_channel(name, 5s, error);
  ASSERT_TRUE(connection) << error.message();
  ASSERT_TRUE(net::send_all(connection, "SHOW:https://trelvo.example/kanal", error));
  net::finish_and_wait_for_close(connection, 20s);
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.urls().front(), "https://trelvo.example/kanal");

  // A later start finds it there first; a channel file left by an ended primary is taken over.
  si::Channel second(port);
  EXPECT_FALSE(second.try_become_primary());
  channel.reset();
  ASSERT_TRUE(fs::exists(name));
  si::Channel after(port);
  EXPECT_TRUE(after.try_become_primary());
}

// Starts of one user at the same moment, with the port not theirs to take (another user's
// program holds it): one listener on the channel, whose file none of the others unlinks.
TEST_F(SingleInstanceTest, StartsAtTheSameMomentMakeOneListenerOnTheChannel) {
  std::string name = net::user_channel_name(free_port());
  ASSERT_FALSE(name.empty());
  for (int round = 0; round < 20; ++round) {
    constexpr int STARTS = 8;
    std::vector<net::Socket> listeners(STARTS);
    std::latch ready(STARTS);
    {
      std::vector<std::jthread> starts;
      for (auto& listener : listeners)
        starts.emplace_back([&] {
          ready.arrive_and_wait();
          listener = net::listen_user_channel(name, 4);
        });
    }
    auto live = std::count_if(listeners.begin(), listeners.end(),
                              [](const net::Socket& listener) { return bool(listener); });
    ASSERT_EQ(live, 1) << "round " << round;
    EXPECT_TRUE(net::user_channel_answers(name, 5s)) << "its file is still in place";
  }
}

// Another user's program on the port: nothing is sent to it, and this user gets a primary of
// its own on the per-user channel.
TEST(SingleInstanceUsers, APortHeldByAnotherUserLeavesThisUsersPrimaryOnItsOwnChannel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  trelvo::test::TempDir dir;
  std::uint16_t port = free_port();
  auto received = dir.path() / "received";
  trelvo::test::ChildProcess other(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
       "import socket, sys\n"
       "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
       "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(16); print('ready', flush=True)\n"
       "while True:\n"
       "    c, _ = s.accept(); data = c.recv(4096)\n"
       "    if data: print('received', data, flush=True)\n"
       "    c.close()\n",
       std::to_string(port)},
      {}, received);
  ASSERT_TRUE(trelvo::test::eventually(
      [&] { return trelvo::test::read_file(received).starts_with("ready"); }));
  EXPECT_EQ(net::listener_owner(port).verdict, net::PeerOwner::Verdict::other_user);
  EXPECT_EQ(net::listener_owner(port).uid, 65534u);

  trelvo::log::ScopedCapture capture;
  si::Request quit;
  quit.kind = si::Request::Kind::quit;
  EXPECT_FALSE(si::hand_over_if_primary_runs("https://trelvo.example/x", {}, port));
  EXPECT_FALSE(si::send_request(port, quit));
  EXPECT_EQ(capture.count(Level::warning,
                          "Çalışan kopyaya sinyal gönderilemedi: port başka bir kullanıcının "
                          "programında (uid=65534)"),
            1u);

  Recorder recorder;
  si::Channel channel(port);
  ASSERT_TRUE(channel.try_become_primary());
  EXPECT_EQ(capture.count(Level::info, "Port " + std::to_string(port) +
                                           " başka bir kullanıcının programında (uid=65534); bu "
                                           "süreç bu kullanıcının birincil kopyası olarak yalnızca "
                                           "kullanıcıya özel kanalda kuruldu."),
            1u);
  channel.set_show_handler(recorder.handler());
  si::Request show;
  show.url = "https://trelvo.example/kendi";
  show.activation_token = "belirteç";
  EXPECT_TRUE(si::hand_over_if_primary_runs(show, {}, port));
  EXPECT_TRUE(si::send_show(port, std::nullopt));
  ASSERT_TRUE(recorder.wait_for(2));
  EXPECT_EQ(recorder.urls(),
            (std::vector<std::optional<std::string>>{"https://trelvo.example/kendi", std::nullopt}));
  si::Channel second(port);
  EXPECT_FALSE(second.try_become_primary()) << "this user's primary answers on its channel";

  other.kill_now();
  EXPECT_EQ(trelvo::test::read_file(received), "ready\n") << "the other user got nothing";
}

TEST(SingleInstanceOwner, OnlyALiveSocketWithBothEndsMatchingNamesItsOwner) {
  // Their end 127.0.0.1:40000 (9C40), ours 127.0.0.1:51342 (C88E).
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const std::string ours =
      "   0: 0100007F:C88E 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        "
      "0 5551 1 0000000000000000 20 4 30 10 -1\n";
  const std::string theirs =
      "   1: 0100007F:9C40 0100007F:C88E 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 5552 1 0000000000000000 20 4 30 10 -1\n";
  const std::string time_wait =
      "   1: 0100007F:9C40 0100007F:C88E 06 00000000:00000000 03:00001278 00000000     0        "
      "0 0 3 0000000000000000\n";
  net::Endpoint their_end{htonl(INADDR_LOOPBACK), 40000};
  net::Endpoint our_end{htonl(INADDR_LOOPBACK), 51342};
  EXPECT_EQ(net::find_tcp_owner(header + ours + theirs, their_end, our_end), 1000u);
  EXPECT_EQ(net::find_tcp_owner(header + ours, their_end, our_end), std::nullopt);
  EXPECT_EQ(net::find_tcp_owner(header + ours + time_wait, their_end, our_end), std::nullopt);
}

TEST(SingleInstanceOwner, OnWindowsASenderThatHasShutDownItsSideIsStillItsOwners) {
  // MIB_TCP_STATE numbering; a sender's socket is mostly in FIN_WAIT when the primary looks.
  const std::pair<unsigned long, bool> states[] = {
      {0, false},  {1, false},  {2, false}, {3, true},   {4, true},  {5, true},  {6, true},
      {7, true},   {8, true},   {9, true},  {10, true},  {11, false}, {12, false}, {13, false},
  };
  for (auto [state, owned] : states) EXPECT_EQ(net::windows_tcp_state_has_owner(state), owned) << state;
}

TEST(SingleInstanceLock, BecomesPrimaryWhileThePortIsInTimeWait) {
  std::uint16_t port = free_port();
  {
    // A previous primary that served a connection and closed it first, as it does.
    net::Socket listener = net::listen_loopback(port, 5);
    ASSERT_TRUE(listener);
    std::error_code error;
    net::Socket client = net::connect_loopback(port, 5s, error);
    ASSERT_TRUE(client) << error.message();
    net::Socket served = net::accept_connection(listener);
    ASSERT_TRUE(served);
    served = net::Socket();
    char byte = 0;
    pollfd entry{static_cast<int>(client.handle()), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 20000), 1);
    ASSERT_EQ(recv(static_cast<int>(client.handle()), &byte, 1, 0), 0);
  }
  // The server end now lingers: a bind without address reuse is refused.
  net::Socket plain(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_NE(bind(static_cast<int>(plain.handle()), reinterpret_cast<sockaddr*>(&address),
                 sizeof address),
            0);
  ASSERT_EQ(errno, EADDRINUSE);

  Recorder recorder;
  trelvo::log::ScopedCapture capture;
  si::Channel channel(port);
  ASSERT_TRUE(channel.try_become_primary());
  EXPECT_EQ(capture.count(Level::info, "Bu süreç birincil (tek çalışan) kopya olarak kuruldu (port " +
                                           std::to_string(port) + ")."),
            1u);
  channel.set_show_handler(recorder.handler());
  EXPECT_TRUE(si::send_show(port, std::nullopt));
  ASSERT_TRUE(recorder.wait_for(1));

  // A live primary answers the probe: a second channel on the port stays secondary.
  si::Channel second(port);
  EXPECT_FALSE(second.try_become_primary());
}

TEST(SingleInstanceLock, SendingWithNobodyListeningFailsWithAWarning) {
  trelvo::log::ScopedCapture capture;
  EXPECT_FALSE(si::send_show(free_port(), "https://trelvo.example/x"));
  EXPECT_EQ(capture.count(Level::warning, "Çalışan kopyaya sinyal gönderilemedi: "), 1u);
}

// Both the primary (this process, with a channel kept as the program keeps its own) and the
// later starts are real processes.
TEST(SingleInstanceProcesses, SecondStartHandsOverToTheFirst) {
  // The channel keeps its port and handler until the process ends.
  static Recorder& recorder = *new Recorder;
  static const std::uint16_t port = free_port();
  static si::Channel& channel = *[] {
    auto* made = new si::Channel(port);
    EXPECT_TRUE(made->try_become_primary());
    made->set_show_handler(recorder.handler());
    return made;
  }();
  ASSERT_EQ(channel.port(), port);
  std::size_t before = recorder.calls().size();

  std::string self = trelvo::platform::executable_path().string();
  std::string port_entry = std::string(CHILD_PORT_VARIABLE) + "=" + std::to_string(port);
  EXPECT_EQ(run_process({self}, {port_entry}), 0);
  EXPECT_EQ(run_process({self}, {port_entry, std::string(CHILD_URL_VARIABLE) +
                                                 "=https://trelvo.example/görevler/7"}),
            0);
  ASSERT_TRUE(recorder.wait_for(before + 2));
  settle(port);
  auto urls = recorder.urls();
  EXPECT_EQ(std::vector(urls.begin() + static_cast<std::ptrdiff_t>(before), urls.end()),
            (std::vector<std::optional<std::string>>{std::nullopt,
                                                     "https://trelvo.example/görevler/7"}));
}

}  // namespace
