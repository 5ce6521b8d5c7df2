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
// An earlier version's credential, bound to no origin, and the ones bound to an origin.
const wchar_t* UNBOUND = L"api_token@TrelvoDesktop";
const wchar_t* BOUND = L"api_token@TrelvoDesktop:https://trelvo.example";
const wchar_t* OTHER = L"api_token@TrelvoDesktop:http://127.0.0.1:8080";

struct Credential {
  std::wstring user;
  std::string blob;
};

std::optional<Credential> read_credential(const wchar_t* target = BOUND) {
  CREDENTIALW* raw = nullptr;
  if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &raw)) return std::nullopt;
  Credential out{raw->UserName ? raw->UserName : L"",
                 std::string(reinterpret_cast<const char*>(raw->CredentialBlob),
                             raw->CredentialBlobSize)};
  CredFree(raw);
  return out;
}

// As an earlier version wrote it.
void write_unbound(const std::wstring& token) {
  std::wstring user = L"api_token";
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(UNBOUND);
  credential.UserName = user.data();
  credential.CredentialBlobSize = static_cast<DWORD>(token.size() * sizeof(wchar_t));
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<wchar_t*>(token.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&credential, 0));
}

class TokenStoreWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const wchar_t* target : {UNBOUND, BOUND, OTHER}) CredDeleteW(target, CRED_TYPE_GENERIC, 0);
  }

  trelvo::auth::TokenStore tokens_{trelvo::auth::make_credential_manager_store()};
};

TEST_F(TokenStoreWindowsTest, RoundTripThroughOneGenericCredential) {
  ScopedCapture capture;
  EXPECT_EQ(tokens_.load_token(ORIGIN), std::nullopt);

  tokens_.save_token("1|abcDEF-ğüş", ORIGIN + "/");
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

TEST_F(TokenStoreWindowsTest, ATokenIsBoundToItsOriginAndAnUnboundOneServesUntilTheNextStore) {
  ScopedCapture capture;
  tokens_.save_token("ilk", ORIGIN);
  EXPECT_EQ(tokens_.load_token("http://127.0.0.1:8080"), std::nullopt);
  tokens_.clear_token("http://127.0.0.1:8080");
  EXPECT_EQ(tokens_.load_token(ORIGIN), "ilk") << "not removed for another origin";
  tokens_.save_token("ikinci", "http://127.0.0.1:8080");
  EXPECT_TRUE(read_credential(OTHER));
  tokens_.clear_all_tokens();
  EXPECT_EQ(read_credential(), std::nullopt);
  EXPECT_EQ(read_credential(OTHER), std::nullopt);

  write_unbound(L"eski");
  EXPECT_EQ(tokens_.load_token("http://127.0.0.1:8080"), "eski");
  tokens_.save_token("bağlı", ORIGIN);
  EXPECT_EQ(read_credential(UNBOUND), std::nullopt) << "replaced by the bound one";
  EXPECT_EQ(tokens_.load_token("http://127.0.0.1:8080"), std::nullopt);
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
