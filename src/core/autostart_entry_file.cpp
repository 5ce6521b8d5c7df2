// The autostart entry as a file of its own: the XDG autostart entry, the macOS launch agent.

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "core/autostart.hpp"

namespace trelvo::autostart {
namespace {

namespace fs = std::filesystem;

// Something at the path, a dangling link included, is an entry.
bool _exists(const fs::path& path) {
  return fs::exists(fs::symlink_status(path));
}

std::error_code last_error() {
  return std::error_code(errno ? errno : EIO, std::generic_category());
}

// A temporary file beside the target and a rename: the entry is never seen half written.
void write_replacing(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".tmp");
  errno = 0;
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) throw fs::filesystem_error("Dosya yazılamadı", temporary, last_error());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::error_code code = last_error();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("Dosya yazılamadı", temporary, code);
  }
  std::error_code code;
  fs::rename(temporary, target, code);
  if (code) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("Dosya yerine konamadı", temporary, target, code);
  }
}

void remove_if_present(const fs::path& path) {
  auto status = fs::symlink_status(path);
  if (!fs::exists(status)) return;
  // Only the entry's file is ours to remove; a directory there is someone else's.
  if (fs::is_directory(status))
    throw fs::filesystem_error("Dosya silinemedi", path,
                               std::make_error_code(std::errc::is_a_directory));
  fs::remove(path);
}

class EntryFile : public Backend {
 public:
  EntryFile(fs::path file, std::function<std::string(const std::vector<std::string>&)> text)
      : file_(std::move(file)), text_(std::move(text)) {}
  bool exists() override { return _exists(file_); }
  void write(const std::vector<std::string>& command) override {
    fs::create_directories(file_.parent_path());
    write_replacing(file_, text_(command));
  }
  void remove() override { remove_if_present(file_); }

 private:
  fs::path file_;
  std::function<std::string(const std::vector<std::string>&)> text_;
};

}  // namespace

std::unique_ptr<Backend> make_entry_file_autostart(
    fs::path file, std::function<std::string(const std::vector<std::string>&)> text) {
  return std::make_unique<EntryFile>(std::move(file), std::move(text));
}

}  // namespace trelvo::autostart
