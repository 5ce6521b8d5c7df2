#pragma once
// Helpers of the Windows tests: temporary folders, the registry under HKEY_CURRENT_USER, a
// second Windows process, and the Linux fake service of the fake_service CTest fixture.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api_client.hpp"

namespace trelvo::wintest {

// A fresh folder under the temporary folder, removed with its content at the end.
class TempDir {
 public:
  explicit TempDir(const std::wstring& name_part = L"trelvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, without a value, removes) a variable of the process environment for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::wstring name, const std::optional<std::wstring>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> previous_;
};

// A REG_SZ value (null name: the default value) under HKEY_CURRENT_USER; absent when the key
// or the value is missing.
std::optional<std::wstring> read_string(const std::wstring& key, const wchar_t* name);
bool key_exists(const std::wstring& key);
void delete_tree(const std::wstring& key);
void create_key(const std::wstring& key);

std::string read_file(const std::filesystem::path& path);

// The folder of the running test program.
std::filesystem::path program_path();  // the running test program
std::filesystem::path program_dir();
// The helper program beside the tests.
std::filesystem::path helper_path();

// Starts a program with this command line (program path first, quoted as it must be), its
// standard output on a pipe to us.
class Process {
 public:
  explicit Process(const std::wstring& command_line);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // The next line of its output without the line end; absent at the end of the output. The
  // helper bounds each of its own waits, so its output always ends.
  std::optional<std::string> read_line();
  // The exit code, or absent when it is still running after the time.
  std::optional<DWORD> wait(std::chrono::milliseconds limit);
  // Ends it now and waits for its end.
  void kill();

 private:
  PROCESS_INFORMATION info_{};
  HANDLE output_ = nullptr;
};

// Runs the helper with these arguments (appended to its quoted path as they are) to its end;
// its output.
std::string run_helper(const std::wstring& arguments,
                       const std::filesystem::path& helper = helper_path());

// A function the library exports; throws when it has none of the name.
template <typename Function>
Function exported(HMODULE module, const char* name) {
  auto found = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (!found) throw std::runtime_error(name);
  return found;
}

// The stand-in WebView2 runtime (trelvo-fake-webview2.dll beside the tests) installed as the
// Evergreen runtime of this version is: a version folder holding it as
// EBWebView\x64\EmbeddedBrowserWebView.dll, named by the EBWebView value under HKCU (user) or
// HKLM's 32-bit view (machine); or only the folder, as a fixed-version runtime is (fixed).
// Without its library, the folder is there and the library is not.
enum class RuntimeScope { user, machine, fixed };
class InstalledRuntime {
 public:
  explicit InstalledRuntime(const std::wstring& version, RuntimeScope scope = RuntimeScope::user,
                            bool with_library = true);
  ~InstalledRuntime();
  InstalledRuntime(const InstalledRuntime&) = delete;
  InstalledRuntime& operator=(const InstalledRuntime&) = delete;
  // Removes the registry values of both scopes.
  static void remove();
  std::filesystem::path folder() const { return folder_; }
  std::filesystem::path library() const;

 private:
  TempDir root_{L"trelvo-wv2"};
  std::filesystem::path folder_;
  RuntimeScope scope_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

struct FakeServicePorts {
  int service = 0;
  int control = 0;
};

// The ports of the fixture's fake service, from `file_name` ("http.ports", "https.ports") in
// TRELVO_FAKE_SERVICE_DIR; absent outside the fixture.
std::optional<FakeServicePorts> fake_service_ports(const char* file_name);

// The control interface of one fake service, reached through the WinHTTP transport.
class FakeServiceControl {
 public:
  explicit FakeServiceControl(int port);
  // Throws std::runtime_error unless the service answers 200.
  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nlohmann::json::object());

 private:
  std::string base_;
  std::unique_ptr<api::HttpTransport> transport_ = api::make_winhttp_transport();
};

}  // namespace trelvo::wintest
