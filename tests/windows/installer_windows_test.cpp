// The per-user installer under Wine: a silent install puts the program, its Start-menu shortcut
// and its "Apps & features" entry in place, the program starts from the shortcut's target, and
// a silent uninstall takes them away again with what the program registered, leaving the
// user's data unless asked.
#include <gtest/gtest.h>

#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace trelvo::wintest;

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

struct Shortcut {
  fs::path target;
  std::optional<std::wstring> app_id;
};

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

  EXPECT_EQ(read_string(UNINSTALL_KEY, L"DisplayName"), L"Trelvo Desktop");
  EXPECT_EQ(read_string(UNINSTALL_KEY, L"DisplayVersion"), TRELVO_VERSION);
  EXPECT_EQ(read_string(UNINSTALL_KEY, L"UninstallString"), quoted(install_dir() / L"uninstall.exe"));
  EXPECT_EQ(read_string(UNINSTALL_KEY, L"QuietUninstallString"),
            quoted(install_dir() / L"uninstall.exe") + L" /S");
  EXPECT_EQ(read_string(UNINSTALL_KEY, L"InstallLocation"), install_dir().wstring());

  ASSERT_TRUE(fs::exists(shortcut_path()));
  Shortcut shortcut = read_shortcut(shortcut_path());
  EXPECT_TRUE(fs::equivalent(shortcut.target, install_dir() / L"trelvo-desktop.exe"));
  if (under_wine())
    // Wine keeps a shortcut's property store in memory and never writes it to the file.
    EXPECT_FALSE(shortcut.app_id.has_value());
  else
    EXPECT_EQ(shortcut.app_id, L"Trelvo");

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
  ASSERT_EQ(run_to_end(quoted(install_dir() / L"uninstall.exe") + L" /S"), 0u);

  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_FALSE(fs::exists(shortcut_path()));
  EXPECT_FALSE(key_exists(UNINSTALL_KEY));
  EXPECT_FALSE(key_exists(SCHEME_KEY));
  EXPECT_FALSE(run_value_exists());
  EXPECT_TRUE(fs::exists(user_data_dir() / L"config.json"));
}

TEST_F(InstallerTest, SilentUninstallRemovesUserDataWhenAsked) {
  install();
  register_as_the_program_does();
  ASSERT_EQ(run_to_end(quoted(install_dir() / L"uninstall.exe") + L" /S /REMOVEUSERDATA"), 0u);

  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_FALSE(fs::exists(user_data_dir()));
}

}  // namespace
