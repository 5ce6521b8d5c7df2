// The token store's memory fallback with a secret store that fails or recovers on demand, and
// the device name's length cut.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/auth.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "support/log_capture.hpp"

namespace auth = trelvo::auth;
using trelvo::log::Level;
using trelvo::log::ScopedCapture;

namespace {

const std::string ORIGIN = "https://trelvo.example";

// An in-memory secret store that fails every call while `failing` is set.
class SwitchableStore final : public auth::SecretStore {
 public:
  struct Shared {
    std::mutex mutex;
    std::optional<std::string> secret;
    bool failing = false;
    int calls = 0;
    // While set, a removal waits (as one waiting for a prompt does) until it is cleared.
    bool hold_removal = false;
    bool removal_waiting = false;
    std::condition_variable changed;
  };

  explicit SwitchableStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void store(const std::string& secret, const std::string&) override {
    std::lock_guard lock(check());
    shared_->secret = secret;
  }
  std::optional<std::string> lookup(const std::string&) override {
    std::lock_guard lock(check());
    return shared_->secret;
  }
  void remove(const std::optional<std::string>&) override {
    std::unique_lock lock(check());
    shared_->removal_waiting = true;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return !shared_->hold_removal; });
    shared_->removal_waiting = false;
    shared_->secret.reset();
  }

 private:
  std::mutex& check() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->calls;
    if (shared_->failing) throw auth::SecretStoreError("depo kapalı");
    return shared_->mutex;
  }

  std::shared_ptr<Shared> shared_;
};

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condition();
}

class TokenStoreFallbackTest : public ::testing::Test {
 protected:
  void set_failing(bool failing) {
    std::lock_guard lock(store_->mutex);
    store_->failing = failing;
  }
  void put(std::optional<std::string> secret) {
    std::lock_guard lock(store_->mutex);
    store_->secret = std::move(secret);
  }
  std::optional<std::string> stored() {
    std::lock_guard lock(store_->mutex);
    return store_->secret;
  }
  int calls() {
    std::lock_guard lock(store_->mutex);
    return store_->calls;
  }

  std::shared_ptr<SwitchableStore::Shared> store_ = std::make_shared<SwitchableStore::Shared>();
  auth::TokenStore tokens_{std::make_unique<SwitchableStore>(store_)};
};

TEST_F(TokenStoreFallbackTest, FailingStoreGivesWarningsThenMemoryForTheRun) {
  set_failing(true);
  ScopedCapture capture;

  EXPECT_EQ(tokens_.load_token(ORIGIN), std::nullopt);
  EXPECT_EQ(capture.count(Level::warning, "Sistem anahtarlığı okunamadı (depo kapalı)"), 1u);

  tokens_.save_token("bellekteki", ORIGIN);
  EXPECT_EQ(capture.count(Level::warning,
                          "Sistem anahtarlığına (keyring) yazılamadı (depo kapalı). Token sadece "
                          "bu oturum için bellekte tutulacak, bir dahaki açılışta tekrar giriş "
                          "istenecek."),
            1u);

  // Meanwhile the store recovers and holds another token: memory still answers, unasked.
  set_failing(false);
  put("depodaki");
  int before = calls();
  EXPECT_EQ(tokens_.load_token(ORIGIN), "bellekteki");
  EXPECT_EQ(tokens_.load_token(ORIGIN), "bellekteki");
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST_F(TokenStoreFallbackTest, SignOutInFallbackForgetsAndNextSaveReturnsToTheStore) {
  set_failing(true);
  tokens_.save_token("bellekteki", ORIGIN);
  ScopedCapture capture;

  tokens_.clear_token(ORIGIN);
  EXPECT_EQ(tokens_.load_token(ORIGIN), std::nullopt) << "still the memory fallback, now empty";
  EXPECT_EQ(capture.count(Level::warning, "Token sistem anahtarlığından (keyring) silinemedi (depo "
                                          "kapalı). Bir dahaki açılışta bu token ile yeniden giriş "
                                          "yapılabilir."),
            1u);

  set_failing(false);
  tokens_.save_token("yeni", ORIGIN);
  put("depoda değişti");
  EXPECT_EQ(tokens_.load_token(ORIGIN), "depoda değişti") << "reads go to the store again";
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST_F(TokenStoreFallbackTest, ClearWithoutEntryLogsNothingAndAFailedRemovalWarns) {
  ScopedCapture capture;
  tokens_.clear_token(ORIGIN);
  EXPECT_TRUE(capture.records().empty());

  // A sign-out that leaves the token in the store must say so.
  put("kalan");
  set_failing(true);
  tokens_.clear_token(ORIGIN);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::warning);
  EXPECT_EQ(records[0].logger, "trelvo_desktop.auth");
  EXPECT_EQ(records[0].message,
            "Token sistem anahtarlığından (keyring) silinemedi (depo kapalı). Bir dahaki "
            "açılışta bu token ile yeniden giriş yapılabilir.");
}

// The sign-out's removal may wait for a prompt: meanwhile the signed-out user has no token, and
// a new sign-in's write neither waits for it nor is deleted by it, however late it ends.
TEST_F(TokenStoreFallbackTest, BackgroundRemovalAnswersNoTokenAndTheNextWriteFollowsIt) {
  put("eski");
  auto hold = [&](bool held) {
    {
      std::lock_guard lock(store_->mutex);
      store_->hold_removal = held;
    }
    store_->changed.notify_all();
  };
  auto wait_for_removal = [&] {
    std::unique_lock lock(store_->mutex);
    return store_->changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return store_->removal_waiting; });
  };
  hold(true);
  ScopedCapture capture;
  tokens_.clear_token_in_background(ORIGIN);
  ASSERT_TRUE(wait_for_removal());
  EXPECT_EQ(tokens_.load_token(ORIGIN), std::nullopt);

  auto saved = std::async(std::launch::async, [this] { tokens_.save_token("yeni", ORIGIN); });
  ASSERT_EQ(saved.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(tokens_.load_token(ORIGIN), "yeni");
  {
    std::lock_guard lock(store_->mutex);
    EXPECT_EQ(store_->secret, "eski") << "the write waits for the removal";
  }
  hold(false);
  ASSERT_TRUE(eventually([&] { return stored() == "yeni"; }));
  EXPECT_EQ(tokens_.load_token(ORIGIN), "yeni");
  EXPECT_EQ(capture.count(Level::info, "Token sistem anahtarlığından silindi."), 1u);

  // Signed out again before the write could be made: nothing is written.
  hold(true);
  tokens_.clear_token_in_background(ORIGIN);
  ASSERT_TRUE(wait_for_removal());
  tokens_.save_token("daha-yeni", ORIGIN);
  tokens_.clear_token_in_background(ORIGIN);
  hold(false);
  ASSERT_TRUE(eventually(
      [&] { return capture.count(Level::info, "Token sistem anahtarlığından silindi.") == 3; }));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(tokens_.load_token(ORIGIN), std::nullopt);
}

// The account loop on the main thread and a sign-out on the tray thread at once.
TEST_F(TokenStoreFallbackTest, MainAndTrayThreadsShareTheFallbackSafely) {
  set_failing(true);
  std::atomic<bool> stop = false;
  std::thread tray([&] {
    while (!stop) tokens_.clear_token(ORIGIN);
  });
  for (int i = 0; i < 200; ++i) {
    tokens_.save_token("t" + std::to_string(i), ORIGIN);
    auto loaded = tokens_.load_token(ORIGIN);
    if (loaded) {
      EXPECT_EQ(loaded->front(), 't');
    }
  }
  stop = true;
  tray.join();
  tokens_.clear_token(ORIGIN);
  EXPECT_EQ(tokens_.load_token(ORIGIN), std::nullopt);
}

TEST(DeviceName, IsPlatformHyphenHostCutTo255CodePoints) {
  EXPECT_EQ(auth::device_name_for("Linux", "masa"), "Linux-masa");
  EXPECT_EQ(auth::device_name_for("", ""), "-");

  auto cut = auth::device_name_for("Linux", std::string(300, 'h'));
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut, "Linux-" + std::string(249, 'h'));

  // Characters, not bytes: a two-byte letter is never split.
  std::string host;
  for (int i = 0; i < 300; ++i) host += "ş";
  auto letters = auth::device_name_for("Linux", host);
  std::string expected = "Linux-";
  for (int i = 0; i < 249; ++i) expected += "ş";
  EXPECT_EQ(letters, expected);

  EXPECT_EQ(auth::device_name().rfind(trelvo::platform::system_name() + "-", 0), 0u);
}

}  // namespace
