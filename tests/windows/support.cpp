#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <winsock2.h>

#include "ui/win32/wv2_loader.hpp"

namespace trelvo::wintest {

TempDir::TempDir(const std::wstring& name_part) {
  std::random_device random;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / (name_part + L"-" + std::to_wstring(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {
std::optional<std::wstring> get_env(const std::wstring& name) {
  DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), size));
  return value;
}
// Both the Win32 environment and the C runtime's copy, which std::getenv reads.
void set_env(const std::wstring& name, const std::optional<std::wstring>& value) {
  SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  _wputenv_s(name.c_str(), value ? value->c_str() : L"");
}
}  // namespace

ScopedEnv::ScopedEnv(std::wstring name, const std::optional<std::wstring>& value)
    : name_(std::move(name)), previous_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

std::optional<std::wstring> read_string(const std::wstring& key, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(),
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

bool key_exists(const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return false;
  RegCloseKey(handle);
  return true;
}

void delete_tree(const std::wstring& key) {
  LONG status = RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    throw std::runtime_error("RegDeleteTreeW failed: " + std::to_string(status));
}

void create_key(const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("RegCreateKeyExW failed");
  RegCloseKey(handle);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path program_path() {
  wchar_t buffer[32768];
  DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
  return std::wstring(buffer, length);
}

std::filesystem::path program_dir() { return program_path().parent_path(); }

std::filesystem::path helper_path() { return program_dir() / TRELVO_WINDOWS_HELPER_NAME; }

namespace {

struct ClientState {
  HKEY root;
  REGSAM view;
};
ClientState client_state(RuntimeScope scope) {
  if (scope == RuntimeScope::machine) return {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY};
  return {HKEY_CURRENT_USER, 0};
}

void forget(RuntimeScope scope) {
  auto [root, view] = client_state(scope);
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, wv2::CLIENT_STATE_KEY, 0, KEY_SET_VALUE | view, &key) != ERROR_SUCCESS)
    return;
  RegDeleteValueW(key, wv2::CLIENT_STATE_VALUE);
  RegCloseKey(key);
}

}  // namespace

InstalledRuntime::InstalledRuntime(const std::wstring& version, RuntimeScope scope,
                                   bool with_library)
    : folder_(root_.path() / L"Application" / version), scope_(scope) {
  auto target = folder_ / L"EBWebView" / L"x64";
  std::filesystem::create_directories(target);
  if (with_library)
    std::filesystem::copy_file(program_dir() / L"trelvo-fake-webview2.dll",
                               target / L"EmbeddedBrowserWebView.dll");
  if (scope == RuntimeScope::fixed) return;
  auto [root, view] = client_state(scope);
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, wv2::CLIENT_STATE_KEY, 0, nullptr, 0, KEY_WRITE | view, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("the runtime's ClientState key");
  auto value = folder_.wstring();
  RegSetValueExW(key, wv2::CLIENT_STATE_VALUE, 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

InstalledRuntime::~InstalledRuntime() {
  if (scope_ != RuntimeScope::fixed) forget(scope_);
}

void InstalledRuntime::remove() {
  forget(RuntimeScope::user);
  forget(RuntimeScope::machine);
}

std::filesystem::path InstalledRuntime::library() const {
  return folder_ / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

Process::Process(const std::wstring& command_line) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE write_end = nullptr;
  if (!CreatePipe(&output_, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe");
  SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring mutable_line = command_line;
  BOOL started = CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &info_);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(output_);
    throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
  }
}

Process::~Process() {
  if (wait(std::chrono::seconds(10)) == std::nullopt) TerminateProcess(info_.hProcess, 1);
  CloseHandle(output_);
  CloseHandle(info_.hThread);
  CloseHandle(info_.hProcess);
}

std::optional<std::string> Process::read_line() {
  std::string line;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(output_, &c, 1, &got, nullptr) || got == 0)
      return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line += c;
  }
}

std::optional<DWORD> Process::wait(std::chrono::milliseconds limit) {
  if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(info_.hProcess, &code);
  return code;
}

void Process::kill() {
  TerminateProcess(info_.hProcess, 1);
  WaitForSingleObject(info_.hProcess, 10000);
}

std::string run_helper(const std::wstring& arguments, const std::filesystem::path& helper) {
  Process process(L"\"" + helper.wstring() + L"\" " + arguments);
  std::string out;
  while (auto line = process.read_line()) out += *line + "\n";
  process.wait(std::chrono::seconds(30));
  return out;
}

std::uint16_t free_port() {
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  return ntohs(address.sin_port);
}

std::optional<FakeServicePorts> fake_service_ports(const char* file_name) {
  const char* dir = std::getenv("TRELVO_FAKE_SERVICE_DIR");
  if (!dir) return std::nullopt;
  std::ifstream in(std::filesystem::path(dir) / file_name);
  FakeServicePorts ports;
  if (!(in >> ports.service >> ports.control)) return std::nullopt;
  return ports;
}

FakeServiceControl::FakeServiceControl(int port)
    : base_("http://127.0.0.1:" + std::to_string(port)) {}

nlohmann::json FakeServiceControl::call(const std::string& method, const std::string& path,
                                        const nlohmann::json& body) {
  api::HttpRequest request;
  request.method = method;
  request.url = base_ + path;
  if (method == "POST") request.body = body.dump();
  auto response = transport_->perform(request);
  if (response.status != 200) throw std::runtime_error("control " + path + " failed");
  return nlohmann::json::parse(response.body);
}

}  // namespace trelvo::wintest
