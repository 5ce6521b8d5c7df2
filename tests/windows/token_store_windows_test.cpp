// The token store on the Windows Credential Manager, and the platform facts that the sign-in
// sends along.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincred.h>

#include "support.hpp"
#include "core/auth.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "support/log_capture.hpp"

namespace {

using trelvo::log::Level;
using trelvo::log::ScopedCapture;

const std::string ORIGIN = "https://trelvo.example";
const wchar_t* TARGET = L"api_token@TrelvoDesktop";

struct Credential {
  std::wstring user;
  std::string blob;
};

std::optional<Credential> read_credential() {
  CREDENTIALW* raw = nullptr;
  if (!CredReadW(TARGET, CRED_TYPE_GENERIC, 0, &raw)) return std::nullopt;
  Credential out{raw->UserName ? raw->UserName : L"",
                 std::string(reinterpret_cast<const char*>(raw->CredentialBlob),
                             raw->CredentialBlobSize)};
  CredFree(raw);
  return out;
}

class TokenStoreWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CredDeleteW(TARGET, CRED_TYPE_GENERIC, 0);
  }
  void TearDown() override { CredDeleteW(TARGET, CRED_TYPE_GENERIC, 0); }

  trelvo::auth::TokenStore tokens_{trelvo::auth::make_credential_manager_store()};
};

TEST_F(TokenStoreWindowsTest, RoundTripThroughOneGenericCredential) {
  ScopedCapture capture;
  EXPECT_EQ(tokens_.load_token(ORIGIN), std::nullopt);

  tokens_.save_token("1|abcDEF-ğüş", ORIGIN);
  auto stored = read_credential();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user, L"api_token");
  // UTF-16LE, as keyring and the system's tools read a generic password.
  EXPECT_EQ(stored->blob, std::string("1\0|\0a\0b\0c\0D\0E\0F\0-\0\x1f\x01\xfc\0\x5f\x01", 24));
  EXPECT_EQ(tokens_.load_token(ORIGIN), "1|abcDEF-ğüş");

  tokens_.save_token("2|replaced", ORIGIN);
  EXPECT_EQ(tokens_.load_token(ORIGIN), "2|replaced");

  tokens_.clear_token(ORIGIN);
  EXPECT_EQ(read_credential(), std::nullopt);
  EXPECT_EQ(tokens_.load_token(ORIGIN), std::nullopt);
  tokens_.clear_token(ORIGIN);  // nothing left to delete: no failure
  EXPECT_EQ(capture.count(Level::warning, ""), 0u);
}

TEST_F(TokenStoreWindowsTest, ATokenTheStoreCannotHoldStaysInMemoryWithTheWarning) {
  ScopedCapture capture;
  tokens_.save_token("bad\xff", ORIGIN);
  EXPECT_EQ(capture.count(Level::warning, "Sistem anahtarlığına (keyring) yazılamadı ("), 1u);
  EXPECT_EQ(tokens_.load_token(ORIGIN), "bad\xff");
  EXPECT_EQ(read_credential(), std::nullopt);
}

TEST(PlatformWindows, NamesTheSystemTheExecutableAndTheHost) {
  EXPECT_EQ(trelvo::platform::system_name(), "Windows");
  EXPECT_STREQ(trelvo::platform::line_end(), "\r\n");
  auto exe = trelvo::platform::executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), L"token_store_windows_test.exe");
  EXPECT_FALSE(trelvo::platform::host_name().empty());
  EXPECT_EQ(trelvo::auth::device_name(), "Windows-" + trelvo::platform::host_name());
  EXPECT_TRUE(trelvo::platform::home_dir().is_absolute());
}

}  // namespace
