#include "core/resources.hpp"

#include "core/platform.hpp"

namespace trelvo::resources {

std::filesystem::path resource_dir() {
  return std::filesystem::weakly_canonical(platform::executable_path()).parent_path();
}

std::filesystem::path assets_dir() { return resource_dir() / "assets"; }

std::filesystem::path asset_path(std::string_view file_name) { return assets_dir() / file_name; }

std::filesystem::path webview_icon_path() {
  return asset_path(platform::window_icon_file());
}

}  // namespace trelvo::resources
