#pragma once
// Each test gets its own HOME and XDG directories, so tests never touch the user's files and
// can run in parallel.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace trelvo::test {

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh temporary directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// XDG_RUNTIME_DIR as a fresh directory of mode 0700 for the scope, where the instance channel's
// per-user socket lies; processes started meanwhile share it.
class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir() : env_("XDG_RUNTIME_DIR", dir_.path().string()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;  // mkdtemp makes it 0700
  ScopedEnv env_;
};

class SandboxedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& home() const { return root_->path(); }
  std::filesystem::path config_home() const { return home() / ".config"; }
  std::filesystem::path data_home() const { return home() / ".local/share"; }
  std::filesystem::path state_home() const { return home() / ".local/state"; }
  std::filesystem::path cache_home() const { return home() / ".cache"; }

 private:
  std::optional<TempDir> root_;
  std::map<std::string, std::unique_ptr<ScopedEnv>> env_;
};

std::string read_file(const std::filesystem::path& path);
// A loopback port that was free a moment ago (the kernel's choice for port 0).
std::uint16_t free_loopback_port();
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace trelvo::test
