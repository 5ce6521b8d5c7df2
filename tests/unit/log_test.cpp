#include "core/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/sandbox.hpp"
#include "core/platform.hpp"

namespace trelvo::log {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const std::regex RECORD_LINE(
    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO|WARNING|ERROR) [a-z_.]+: .*)");

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string local_now() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

class LogTest : public test::SandboxedTest {
 protected:
  void TearDown() override {
    reset_logging();
    SandboxedTest::TearDown();
  }
  fs::path log_file() const { return home() / LOG_FILE_NAME; }
};

TEST_F(LogTest, FileRecordHasTimestampLevelLoggerAndMessage) {
  setup_logging_in(home(), false);
  auto before = local_now();
  Logger("trelvo_desktop").info("Trelvo Desktop başlatıldı: ş ğ ı");
  auto after = local_now();
  reset_logging();

  auto text = read_file(log_file());
  ASSERT_EQ(text.size() - text.find('\n'), 1u) << "one record, one line feed at its end";
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      text, match,
      std::regex("(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}),\\d{3} "
                 "INFO trelvo_desktop: Trelvo Desktop başlatıldı: ş ğ ı\n")))
      << text;
  // Local time, to the second, between the clock readings around the call.
  EXPECT_LE(before, match[1].str());
  EXPECT_GE(after, match[1].str());
}

TEST_F(LogTest, LevelsAndFailureDetailsFollowTheMessage) {
  setup_logging_in(home(), false);
  constexpr Logger log{"trelvo_desktop.tray"};
  log.warning("Simge oluşturulamadı");
  try {
    throw std::runtime_error("bağlantı koptu");
  } catch (...) {
    log.error("Bildirimler alınamadı");
  }
  log.warning("Tekrar denenecek", std::make_exception_ptr(std::logic_error("kötü durum")));
  log.info("Devam");
  reset_logging();

  auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(std::regex_match(lines[0], RECORD_LINE));
  EXPECT_TRUE(lines[0].ends_with(" WARNING trelvo_desktop.tray: Simge oluşturulamadı"));
  EXPECT_TRUE(lines[1].ends_with(" ERROR trelvo_desktop.tray: Bildirimler alınamadı"));
  EXPECT_EQ(lines[2], "  std::runtime_error: bağlantı koptu");
  EXPECT_TRUE(lines[3].ends_with(" WARNING trelvo_desktop.tray: Tekrar denenecek"));
  EXPECT_EQ(lines[4], "  std::logic_error: kötü durum");
  EXPECT_TRUE(lines[5].ends_with(" INFO trelvo_desktop.tray: Devam"));
}

TEST_F(LogTest, ControlCharactersOfOutsideTextCannotForgeARecord) {
  setup_logging_in(home(), false);
  constexpr Logger log{"trelvo_desktop"};
  const std::string forged = "\n2026-01-01 00:00:00,000 INFO trelvo_desktop: sahte";
  log.warning("Hizmet adresi dışındaki hedef açılmadı: https://evil.test/a" + forged);
  log.warning("Bildirim yoklaması başarısız (geçici olabilir)",
              std::make_exception_ptr(std::runtime_error("API hatası (500): a\r\tb\x1b[31m\u0085c" + forged)));
  reset_logging();

  auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(
      ": https://evil.test/a\\n2026-01-01 00:00:00,000 INFO trelvo_desktop: sahte"));
  EXPECT_EQ(lines[2], "  std::runtime_error: API hatası (500): a\\r\\tb\\x1b[31m\\x85c\\n2026-01-01 "
                      "00:00:00,000 INFO trelvo_desktop: sahte");
}

TEST_F(LogTest, WindowsRecordsEndInCarriageReturnLineFeed) {
  setup_logging_in(home(), false, "\r\n");
  Logger("trelvo_desktop").error("Hata", std::make_exception_ptr(std::runtime_error("x")));
  Logger("trelvo_desktop").info("Son");
  reset_logging();
  auto text = read_file(log_file());
  EXPECT_NE(text.find(" ERROR trelvo_desktop: Hata\r\n  std::runtime_error: x\r\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(" INFO trelvo_desktop: Son\r\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
}

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct NotAnException {};

TEST(FailureDetails, NameTheDemangledTypeTheMessageAndNestedCauses) {
  std::exception_ptr failure;
  try {
    try {
      try {
        throw std::system_error(std::make_error_code(std::errc::connection_refused), "bağlan");
      } catch (...) {
        std::throw_with_nested(Refused("sunucu yanıt vermedi"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("oturum açılamadı"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  EXPECT_EQ(failure_details(failure),
            "  std::runtime_error: oturum açılamadı\n"
            "    nedeni: trelvo::log::(anonymous namespace)::Refused: sunucu yanıt vermedi\n"
            "      nedeni: std::system_error: bağlan: " +
                std::make_error_code(std::errc::connection_refused).message());
  EXPECT_EQ(failure_message(failure), "oturum açılamadı");

  EXPECT_EQ(failure_details(std::make_exception_ptr(NotAnException{})), "  bilinmeyen hata");
  EXPECT_EQ(failure_message(std::make_exception_ptr(NotAnException{})), "bilinmeyen hata");
  EXPECT_EQ(failure_details(nullptr), "");
}

TEST_F(LogTest, SetupLoggingCreatesTheLogDirectoryAndAppendsOnReopen) {
  auto file = state_home() / "TrelvoDesktop/log/trelvo-desktop.log";
  ASSERT_FALSE(fs::exists(file.parent_path()));
  setup_logging();
  Logger("trelvo_desktop").info("birinci çalışma");
  reset_logging();
  setup_logging();
  Logger("trelvo_desktop").info("ikinci çalışma");
  reset_logging();

  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("INFO trelvo_desktop: birinci çalışma"));
  EXPECT_TRUE(lines[1].ends_with("INFO trelvo_desktop: ikinci çalışma"));
}

// Runs the body with standard output on a fresh terminal, and returns what reached it.
template <typename Body>
std::string on_terminal(Body body) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    throw std::system_error(errno, std::generic_category(), "posix_openpt");
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(slave, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(slave);
  std::string out;
  pollfd ready{master, POLLIN, 0};
  char buffer[4096];
  while (poll(&ready, 1, 200) == 1 && (ready.revents & POLLIN)) {
    auto got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  close(master);
  return out;
}

TEST_F(LogTest, OnATerminalRecordsAlsoGoToStandardOutputWithoutTimestamp) {
  auto out = on_terminal([] {
    setup_logging();
    Logger("trelvo_desktop").info("Konsolda ş");
    reset_logging();
  });
  // The terminal turns each line feed into CR LF.
  EXPECT_EQ(out, "INFO trelvo_desktop: Konsolda ş\r\n");
  EXPECT_EQ(lines_of(read_file(state_home() / "TrelvoDesktop/log/trelvo-desktop.log")).size(), 1u);
}

TEST_F(LogTest, WithoutATerminalNothingGoesToStandardOutput) {
  test::TempDir dir;
  auto capture_path = dir.path() / "stdout";
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int file = open(capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, STDOUT_FILENO);
  close(file);
  setup_logging();
  Logger("trelvo_desktop").info("yalnızca dosyaya");
  reset_logging();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(read_file(capture_path), "");
}

TEST_F(LogTest, ALogThatCannotBeOpenedLeavesTheConsoleAndSaysSo) {
  write_file(state_home(), "a file where the directory belongs");
  auto out = on_terminal([] {
    EXPECT_NO_THROW(setup_logging());
    Logger("trelvo_desktop").info("yine de çalışıyor");
    reset_logging();
  });
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_TRUE(lines[0].starts_with("WARNING trelvo_desktop: Günlük dosyası açılamadı")) << out;
  EXPECT_EQ(lines[1], "INFO trelvo_desktop: yine de çalışıyor\r");
}

TEST_F(LogTest, AWriterThatCannotWriteNeverThrows) {
  EXPECT_THROW(RotatingFileWriter(home() / "missing/dir/x.log"), fs::filesystem_error);
  RotatingFileWriter full("/dev/full");
  EXPECT_NO_THROW(full.write("kayıt\n"));
}

class RotationTest : public LogTest {
 protected:
  fs::path numbered(int n) const { return log_file().string() + "." + std::to_string(n); }
};

TEST_F(RotationTest, RotatesBeforeTheRecordThatReachesTheLimit) {
  RotatingFileWriter writer(log_file(), 100);
  writer.write(std::string(60, 'a'));
  writer.write(std::string(39, 'b'));  // 99 bytes: still below
  EXPECT_EQ(fs::file_size(log_file()), 99u);
  EXPECT_FALSE(fs::exists(numbered(1)));

  writer.write("c");  // 99 + 1 reaches 100
  EXPECT_EQ(read_file(numbered(1)), std::string(60, 'a') + std::string(39, 'b'));
  EXPECT_EQ(read_file(log_file()), "c");
}

TEST_F(RotationTest, KeepsThreeOldFilesAndDropsTheOldest) {
  RotatingFileWriter writer(log_file(), 10);
  for (const char* record : {"first\n", "second\n", "third\n", "fourth\n", "fifth\n"})
    writer.write(record);
  EXPECT_EQ(read_file(log_file()), "fifth\n");
  EXPECT_EQ(read_file(numbered(1)), "fourth\n");
  EXPECT_EQ(read_file(numbered(2)), "third\n");
  EXPECT_EQ(read_file(numbered(3)), "second\n");
  EXPECT_FALSE(fs::exists(numbered(4)));
  std::size_t files = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(home()))
    if (entry.path().filename().string().starts_with(LOG_FILE_NAME)) ++files;
  EXPECT_EQ(files, 4u);
}

TEST_F(RotationTest, AfterAnotherWriterRotatedRecordsGoToTheNewFile) {
  // The second writer stands for a secondary instance writing to the same file.
  RotatingFileWriter primary(log_file(), 100);
  RotatingFileWriter secondary(log_file(), 100);
  primary.write(std::string(60, 'a'));
  secondary.write(std::string(50, 'b'));  // rotates
  primary.write(std::string(30, 'c'));
  EXPECT_EQ(read_file(numbered(1)), std::string(60, 'a'));
  EXPECT_EQ(read_file(log_file()), std::string(50, 'b') + std::string(30, 'c'));
  primary.write(std::string(30, 'd'));  // 80 + 30: the primary rotates in its turn
  EXPECT_EQ(read_file(numbered(2)), std::string(60, 'a'));
  EXPECT_EQ(read_file(log_file()), std::string(30, 'd'));
}

TEST_F(RotationTest, AnOversizedRecordInAnEmptyFileIsWrittenWhole) {
  RotatingFileWriter writer(log_file(), 10);
  writer.write(std::string(25, 'x'));
  EXPECT_EQ(fs::file_size(log_file()), 25u);
  EXPECT_FALSE(fs::exists(numbered(1)));
}

TEST_F(RotationTest, RealTwoMebibyteBorderAcrossAReopen) {
  // A file left by an earlier run, just under the limit.
  write_file(log_file(), std::string(MAX_LOG_BYTES - 2, 'o'));
  write_file(numbered(1), "one");
  write_file(numbered(2), "two");
  write_file(numbered(3), "three");

  RotatingFileWriter writer(log_file());
  writer.write("x");  // MAX - 1 in all
  EXPECT_EQ(fs::file_size(log_file()), MAX_LOG_BYTES - 1);
  EXPECT_EQ(read_file(numbered(3)), "three");
  writer.write("y");  // would make exactly 2097152: rotates first
  EXPECT_EQ(fs::file_size(numbered(1)), MAX_LOG_BYTES - 1);
  EXPECT_EQ(read_file(log_file()), "y");
  EXPECT_EQ(read_file(numbered(2)), "one");
  EXPECT_EQ(read_file(numbered(3)), "two");
}

TEST_F(LogTest, RecordsFromManyThreadsNeverMixWithinALine) {
  setup_logging_in(home(), false);
  constexpr int THREADS = 8, RECORDS = 300;
  const std::string padding(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      constexpr Logger log{"trelvo_desktop.poll"};
      for (int i = 0; i < RECORDS; ++i)
        log.info("iş parçacığı " + std::to_string(t) + " kayıt " + std::to_string(i) + " " +
                 padding);
    });
  for (auto& thread : threads) thread.join();
  reset_logging();

  std::set<std::string> seen;
  for (auto& line : lines_of(read_file(log_file()))) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        line, match,
        std::regex(R"(.{23} INFO trelvo_desktop\.poll: iş parçacığı (\d+) kayıt (\d+) (p+))")))
        << line.substr(0, 120);
    EXPECT_EQ(match[3].length(), 300);
    seen.insert(match[1].str() + "/" + match[2].str());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * RECORDS));
}

TEST_F(LogTest, TwoProcessesAppendWholeRecordsToOneFile) {
  constexpr int RECORDS = 500;
  const std::string padding(200, 'q');
  auto write_records = [&](const char* who) {
    setup_logging_in(home(), false);
    for (int i = 0; i < RECORDS; ++i)
      Logger("trelvo_desktop").info(std::string(who) + " " + std::to_string(i) + " " + padding);
    reset_logging();
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_records("ikincil");
    _exit(0);
  }
  write_records("birincil");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 2u * RECORDS);
  for (auto& line : lines)
    ASSERT_TRUE(std::regex_match(
        line, std::regex(".{23} INFO trelvo_desktop: (birincil|ikincil) \\d+ q{200}")))
        << line.substr(0, 120);
}

}  // namespace
}  // namespace trelvo::log
