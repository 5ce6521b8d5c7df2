// The per-user installer under Wine (with a display, for the installed program's tray): a silent
// install puts the program, its Start-menu shortcut and its "Apps & features" entry in place,
// the program starts from the shortcut's target, and a silent uninstall takes them away again
// with what the program registered, leaving the user's data and credential unless asked. Over a
// running program both quit it first; one that does not let go fails them.
#include <gtest/gtest.h>

#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wincred.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui_support.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace trelvo::wintest;
using trelvo::wintest::tray_icons;
using trelvo::wintest::wait_until;

const std::wstring UNINSTALL_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TrelvoDesktop";
const std::wstring RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::wstring SCHEME_KEY = L"Software\\Classes\\Trelvo";

fs::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* raw = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(id, 0, nullptr, &raw), S_OK);
  fs::path path(raw);
  CoTaskMemFree(raw);
  return path;
}

fs::path install_dir() { return known_folder(FOLDERID_LocalAppData) / L"Programs" / L"Trelvo Desktop"; }
fs::path shortcut_path() { return known_folder(FOLDERID_Programs) / L"Trelvo.lnk"; }
fs::path user_data_dir() { return known_folder(FOLDERID_LocalAppData) / L"Trelvo" / L"TrelvoDesktop"; }

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

struct Handle {
  HANDLE value = nullptr;
  explicit Handle(HANDLE handle) : value(handle) {}
  ~Handle() {
    if (value && value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// A program and every process it starts, in one job: the uninstaller runs on as a copy of itself
// in the temporary folder after the started one has ended.
class Job {
 public:
  explicit Job(const std::wstring& command_line) {
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT port{job_.value, port_.value};
    if (!SetInformationJobObject(job_.value, JobObjectAssociateCompletionPortInformation, &port,
                                 sizeof port))
      throw std::runtime_error("SetInformationJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_.value, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring line = command_line;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &info_))
      throw std::runtime_error("CreateProcessW: " + std::to_string(GetLastError()));
    AssignProcessToJobObject(job_.value, info_.hProcess);
    ResumeThread(info_.hThread);
  }
  ~Job() {
    TerminateJobObject(job_.value, 1);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  HANDLE process() const { return info_.hProcess; }

  // True once every process of the job has ended within the time.
  bool wait_all_ended(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      DWORD message = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED data = nullptr;
      if (!GetQueuedCompletionStatus(port_.value, &message, &key, &data,
                                     static_cast<DWORD>(left.count())))
        return false;
      if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return true;
    }
  }

  std::optional<DWORD> exit_code() const {
    DWORD code = 0;
    if (!GetExitCodeProcess(info_.hProcess, &code) || code == STILL_ACTIVE) return std::nullopt;
    return code;
  }

 private:
  Handle job_{CreateJobObjectW(nullptr, nullptr)};
  Handle port_{CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)};
  PROCESS_INFORMATION info_{};
};

DWORD run_to_end(const std::wstring& command_line) {
  Job job(command_line);
  EXPECT_TRUE(job.wait_all_ended(120s)) << "still running: " << std::string(command_line.begin(), command_line.end());
  return job.exit_code().value_or(STILL_ACTIVE);
}

std::wstring quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

// The installer alone, waited for: a program that it starts lives on after it.
DWORD run_installer(const std::wstring& arguments) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::wstring line = quoted(TRELVO_INSTALLER) + L" " + arguments;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    throw std::runtime_error("CreateProcessW: " + std::to_string(GetLastError()));
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 180000), WAIT_OBJECT_0);
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(info.hProcess, &code);
  return code;
}

// Whether a process runs from the executable.
bool running_from(const fs::path& executable) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.value == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::error_code ignored;
  for (BOOL more = Process32FirstW(snapshot.value, &entry); more;
       more = Process32NextW(snapshot.value, &entry)) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process.value) continue;
    wchar_t image[MAX_PATH * 2] = {};
    DWORD size = MAX_PATH * 2;
    if (QueryFullProcessImageNameW(process.value, 0, image, &size) &&
        fs::equivalent(fs::path(image), executable, ignored))
      return true;
  }
  return false;
}

std::string contents(const fs::path& file) { return read_file(file); }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

const std::wstring CREDENTIAL = L"api_token@TrelvoDesktop";
const std::wstring OTHER_CREDENTIAL = L"api_token@BaskaBirUygulama";

void store_credential(const std::wstring& target) {
  std::wstring secret = L"belirteç";
  std::wstring user = L"api_token";
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(target.c_str());
  credential.UserName = user.data();
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
  credential.CredentialBlob = reinterpret_cast<BYTE*>(secret.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&credential, 0));
}

bool credential_exists(const std::wstring& target) {
  CREDENTIALW* credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return false;
  CredFree(credential);
  return true;
}

struct Shortcut {
  fs::path target;
  std::optional<std::wstring> app_id;
  std::optional<CLSID> toast_activator;
};

// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 26: System.AppUserModel.ToastActivatorCLSID.
const PROPERTYKEY TOAST_ACTIVATOR_KEY{
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 26};

Shortcut read_shortcut(const fs::path& link) {
  Shortcut out;
  IShellLinkW* shortcut = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&shortcut))))
    throw std::runtime_error("CoCreateInstance(ShellLink)");
  IPersistFile* file = nullptr;
  IPropertyStore* properties = nullptr;
  if (SUCCEEDED(shortcut->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(link.c_str(), STGM_READ))) {
    wchar_t target[MAX_PATH] = {};
    if (SUCCEEDED(shortcut->GetPath(target, MAX_PATH, nullptr, 0))) out.target = target;
    if (SUCCEEDED(shortcut->QueryInterface(IID_IPropertyStore,
                                           reinterpret_cast<void**>(&properties)))) {
      PROPVARIANT value;
      PropVariantInit(&value);
      if (SUCCEEDED(properties->GetValue(PKEY_AppUserModel_ID, &value)) &&
          value.vt == VT_LPWSTR)
        out.app_id = value.pwszVal;
      PropVariantClear(&value);
      if (SUCCEEDED(properties->GetValue(TOAST_ACTIVATOR_KEY, &value)) && value.vt == VT_CLSID)
        out.toast_activator = *value.puuid;
      PropVariantClear(&value);
      properties->Release();
    }
  }
  if (file) file->Release();
  shortcut->Release();
  return out;
}

// The log line of a start, looked for whenever the log folder changes, until the program ends.
bool program_logs_its_start(Job& program, const fs::path& log_dir) {
  const std::string line = "Trelvo Masaüstü Bildirim Uygulaması başlatılıyor.";
  Handle change(FindFirstChangeNotificationW(
      log_dir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                  FILE_NOTIFY_CHANGE_LAST_WRITE));
  if (change.value == INVALID_HANDLE_VALUE) return false;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::error_code ignored;
    if (fs::exists(log_dir / L"trelvo-desktop.log", ignored) &&
        read_file(log_dir / L"trelvo-desktop.log").find(line) != std::string::npos)
      return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    HANDLE waits[] = {change.value, program.process()};
    DWORD woke = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(left.count()));
    if (woke == WAIT_OBJECT_0) {
      FindNextChangeNotification(change.value);
    } else if (woke == WAIT_OBJECT_0 + 1) {
      // Ended: the log is complete now.
      return read_file(log_dir / L"trelvo-desktop.log").find(line) != std::string::npos;
    } else {
      return false;
    }
  }
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    clean();
  }
  void TearDown() override {
    clean();
    CoUninitialize();
  }
  static void clean() {
    std::error_code ignored;
    fs::remove_all(install_dir(), ignored);
    fs::remove(shortcut_path(), ignored);
    fs::remove_all(user_data_dir().parent_path(), ignored);
    delete_tree(UNINSTALL_KEY);
    delete_tree(SCHEME_KEY);
    for (const auto& target : {CREDENTIAL, CREDENTIAL + L"@https://trelvo.example", OTHER_CREDENTIAL})
      CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY.c_str(), 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
      RegDeleteValueW(run, L"TrelvoDesktop");
      RegCloseKey(run);
    }
  }
  static void install() {
    ASSERT_EQ(run_to_end(quoted(TRELVO_INSTALLER) + L" /S"), 0u);
    ASSERT_TRUE(fs::exists(install_dir() / L"trelvo-desktop.exe"));
  }
  // What the program registers for itself, which the uninstaller takes away.
  static void register_as_the_program_does() {
    HKEY run = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &run, nullptr),
              ERROR_SUCCESS);
    std::wstring command = quoted(install_dir() / L"trelvo-desktop.exe");
    RegSetValueExW(run, L"TrelvoDesktop", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(run);
    create_key(SCHEME_KEY + L"\\shell\\open\\command");
    fs::create_directories(user_data_dir() / L"Logs");
    std::FILE* config = _wfopen((user_data_dir() / L"config.json").c_str(), L"wb");
    ASSERT_NE(config, nullptr);
    std::fputs("{}", config);
    std::fclose(config);
  }
  // The installed program in a session, as a user leaves it running: a stored token and a
  // service it cannot reach, so that it goes on with the token unverified; its tray icon shows.
  static std::unique_ptr<Job> start_program() {
    fs::create_directories(user_data_dir());
    std::FILE* config = _wfopen((user_data_dir() / L"config.json").c_str(), L"wb");
    EXPECT_NE(config, nullptr);
    if (!config) return nullptr;
    std::fputs("{\"base_url\": \"http://127.0.0.1:9\", \"autostart_enabled\": false}", config);
    std::fclose(config);
    store_credential(CREDENTIAL);
    auto program = std::make_unique<Job>(quoted(install_dir() / L"trelvo-desktop.exe"));
    EXPECT_TRUE(wait_until([] { return tray_icons().size() == 1; }, 60s));
    EXPECT_TRUE(running_from(install_dir() / L"trelvo-desktop.exe"));
    return program;
  }
  static bool ended_with_success(const Job& program) {
    return WaitForSingleObject(program.process(), 0) == WAIT_OBJECT_0 && program.exit_code() == 0u;
  }
  static bool run_value_exists() {
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY.c_str(), 0, KEY_QUERY_VALUE, &run) != ERROR_SUCCESS)
      return false;
    bool exists = RegQueryValueExW(run, L"TrelvoDesktop", nullptr, nullptr, nullptr, nullptr) ==
                  ERROR_SUCCESS;
    RegCloseKey(run);
    return exists;
  }
};

TEST_F(InstallerTest, SilentInstallPutsProgramShortcutAndUninstallEntryInPlace) {
  install();
  EXPECT_TRUE(fs::exists(install_dir() / L"assets" / L"icon.ico"));
  EXPECT_TRUE(fs::exists(install_dir() / L"assets" / L"icon.png"));
  EXPECT_TRUE(fs::exists(install_dir() / L"uninstall.exe"));

  EXPECT_EQ(read_string(UNINSTALL_KEY, L"DisplayName"), L"Trelvo");
  EXPECT_EQ(read_string(UNINSTALL_KEY, L"DisplayVersion"), TRELVO_VERSION);
  EXPECT_EQ(read_string(UNINSTALL_KEY, L"UninstallString"), quoted(install_dir() / L"uninstall.exe"));
  EXPECT_EQ(read_string(UNINSTALL_KEY, L"QuietUninstallString"),
            quoted(install_dir() / L"uninstall.exe") + L" /S");
  EXPECT_EQ(read_string(UNINSTALL_KEY, L"InstallLocation"), install_dir().wstring());

  ASSERT_TRUE(fs::exists(shortcut_path()));
  Shortcut shortcut = read_shortcut(shortcut_path());
  EXPECT_TRUE(fs::equivalent(shortcut.target, install_dir() / L"trelvo-desktop.exe"));
  if (under_wine()) {
    // Wine keeps a shortcut's property store in memory and never writes it to the file.
    EXPECT_FALSE(shortcut.app_id.has_value());
  } else {
    EXPECT_EQ(shortcut.app_id, L"Trelvo");
    const CLSID ours{0x921DE6E0, 0x9FB2, 0x49CF, {0xA1, 0x6A, 0x0E, 0xEF, 0x2B, 0x20, 0xB2, 0x17}};
    ASSERT_TRUE(shortcut.toast_activator.has_value());
    EXPECT_TRUE(IsEqualCLSID(*shortcut.toast_activator, ours));
  }

  fs::create_directories(user_data_dir() / L"Logs");
  Job program(quoted(shortcut.target));
  EXPECT_TRUE(program_logs_its_start(program, user_data_dir() / L"Logs"));
}

// What Explorer, the loader and the system read from the program's resources.
TEST_F(InstallerTest, TheInstalledProgramCarriesItsIconVersionAndManifest) {
  install();
  fs::path program = install_dir() / L"trelvo-desktop.exe";
  HMODULE image = LoadLibraryExW(program.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  // The icon in each size Windows asks for, 20 and 24 pixels for 125 % and 150 % among them.
  HRSRC icons = FindResourceW(image, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(icons, nullptr);
  const auto* group = static_cast<const BYTE*>(LockResource(LoadResource(image, icons)));
  std::vector<int> sizes;
  WORD count = *reinterpret_cast<const WORD*>(group + 4);
  for (WORD i = 0; i < count; ++i) {
    int width = group[6 + i * 14];  // GRPICONDIRENTRY: 0 stands for 256
    sizes.push_back(width == 0 ? 256 : width);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 48, 256}));
  HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(manifest, nullptr);
  std::string text(static_cast<const char*>(LockResource(LoadResource(image, manifest))),
                   SizeofResource(image, manifest));
  for (const char* part : {"<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2<",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "level=\"asInvoker\"",
                           ">UTF-8</activeCodePage>"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  FreeLibrary(image);

  // Terminal-server aware: a per-user program on a machine of many users.
  HMODULE mapped = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(mapped, nullptr);
  auto* base = reinterpret_cast<const BYTE*>(reinterpret_cast<ULONG_PTR>(mapped) & ~ULONG_PTR(3));
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  EXPECT_TRUE(headers->OptionalHeader.DllCharacteristics &
              IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE);
  FreeLibrary(mapped);

  DWORD size = GetFileVersionInfoSizeW(program.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::string data(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, data.data()));
  wchar_t* version = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\041F04B0\\ProductVersion",
                             reinterpret_cast<void**>(&version), &length));
  EXPECT_EQ(std::wstring(version), TRELVO_VERSION);
}

// Under Wine the file cannot show the identity: the helper's own calls, each of which fails
// its run, are what is checked here.
TEST_F(InstallerTest, ShortcutHelperSetsTheIdentityWithoutAFailure) {
  TempDir dir;
  fs::path link = dir.path() / L"Trelvo kısayolu.lnk";
  fs::path target = dir.path() / L"program.exe";
  std::fclose(_wfopen(target.c_str(), L"wb"));
  EXPECT_EQ(run_to_end(quoted(TRELVO_SHORTCUT_HELPER) + L" " + quoted(link) + L" " +
                       quoted(target) + L" Trelvo"),
            0u);
  ASSERT_TRUE(fs::exists(link));
  EXPECT_TRUE(fs::equivalent(read_shortcut(link).target, target));
  EXPECT_NE(run_to_end(quoted(TRELVO_SHORTCUT_HELPER) + L" " + quoted(link)), 0u);
}

TEST_F(InstallerTest, SilentUninstallRemovesProgramAndRegistrationsButKeepsUserData) {
  install();
  register_as_the_program_does();
  store_credential(CREDENTIAL);
  ASSERT_EQ(run_to_end(quoted(install_dir() / L"uninstall.exe") + L" /S"), 0u);

  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_FALSE(fs::exists(shortcut_path()));
  EXPECT_FALSE(key_exists(UNINSTALL_KEY));
  EXPECT_FALSE(key_exists(SCHEME_KEY));
  EXPECT_FALSE(run_value_exists());
  EXPECT_TRUE(fs::exists(user_data_dir() / L"config.json"));
  EXPECT_TRUE(credential_exists(CREDENTIAL));
}

TEST_F(InstallerTest, SilentUninstallRemovesUserDataWhenAsked) {
  install();
  register_as_the_program_does();
  ASSERT_EQ(run_to_end(quoted(install_dir() / L"uninstall.exe") + L" /S /REMOVEUSERDATA"), 0u);

  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_FALSE(fs::exists(user_data_dir()));
}

// An upgrade over the running program quits it, replaces its executable and starts the new one.
TEST_F(InstallerTest, SilentUpgradeOverTheRunningProgramReplacesAndRestartsIt) {
  install();
  fs::path program = install_dir() / L"trelvo-desktop.exe";
  {
    // The installed file made unlike the new one, as an older version is.
    std::FILE* file = _wfopen(program.c_str(), L"ab");
    ASSERT_NE(file, nullptr);
    std::fputc(0, file);
    std::fclose(file);
  }
  ASSERT_NE(contents(program), contents(TRELVO_INSTALLED_PROGRAM));
  auto running = start_program();
  ASSERT_TRUE(running);

  EXPECT_EQ(run_installer(L"/S"), 0u);
  EXPECT_TRUE(ended_with_success(*running));
  EXPECT_EQ(contents(program), contents(TRELVO_INSTALLED_PROGRAM));
  // The new version running: its own start logged, its icon back, a process of its file.
  fs::path log = user_data_dir() / L"Logs" / L"trelvo-desktop.log";
  EXPECT_TRUE(wait_until(
      [&] { return occurrences(read_file(log), "Trelvo Masaüstü Bildirim Uygulaması başlatılıyor.") == 2; },
      60s));
  EXPECT_TRUE(wait_until([] { return tray_icons().size() == 1; }, 60s));
  EXPECT_TRUE(running_from(program));

  // Ended as the uninstaller ends it.
  EXPECT_EQ(run_to_end(quoted(program) + L" --quit"), 0u);
  EXPECT_TRUE(wait_until([&] { return !running_from(program); }, 60s));
}

// An uninstall over the running program quits it and removes everything, with the user's data
// the token's credentials of every form; another program's credential stays.
TEST_F(InstallerTest, SilentUninstallOverTheRunningProgramQuitsItAndRemovesEverything) {
  install();
  register_as_the_program_does();
  store_credential(CREDENTIAL + L"@https://trelvo.example");
  store_credential(OTHER_CREDENTIAL);
  auto running = start_program();
  ASSERT_TRUE(running);

  ASSERT_EQ(run_to_end(quoted(install_dir() / L"uninstall.exe") + L" /S /REMOVEUSERDATA"), 0u);
  EXPECT_TRUE(ended_with_success(*running));
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_FALSE(fs::exists(shortcut_path()));
  EXPECT_FALSE(fs::exists(user_data_dir()));
  EXPECT_FALSE(key_exists(UNINSTALL_KEY));
  EXPECT_FALSE(key_exists(SCHEME_KEY));
  EXPECT_FALSE(run_value_exists());
  EXPECT_FALSE(credential_exists(CREDENTIAL));
  EXPECT_FALSE(credential_exists(CREDENTIAL + L"@https://trelvo.example"));
  EXPECT_TRUE(credential_exists(OTHER_CREDENTIAL));
}

// A program that does not let go of its executable (here: a handle that shares no deletion)
// fails both, silently with a status that says so, and nothing claims success.
TEST_F(InstallerTest, AProgramThatDoesNotQuitFailsInstallAndUninstall) {
  install();
  fs::path program = install_dir() / L"trelvo-desktop.exe";
  {
    Handle holding(CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(holding.value, INVALID_HANDLE_VALUE);
    EXPECT_NE(run_installer(L"/S"), 0u);
    // Run in place (NSIS's "_?="): the copy that an uninstaller otherwise runs as ends on its
    // own, and the status of the one started is always 0.
    EXPECT_NE(run_to_end(quoted(install_dir() / L"uninstall.exe") + L" /S _?=" +
                         install_dir().wstring()),
              0u);
    EXPECT_TRUE(fs::exists(program));
    EXPECT_TRUE(key_exists(UNINSTALL_KEY));
  }
  // Let go, the same uninstall goes through.
  EXPECT_EQ(run_to_end(quoted(install_dir() / L"uninstall.exe") + L" /S"), 0u);
  EXPECT_FALSE(fs::exists(install_dir()));
}

}  // namespace
