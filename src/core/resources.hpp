#pragma once
// Where the files that ship with the program are found.

#include <filesystem>
#include <string_view>

namespace trelvo::resources {

// The directory of the running executable, links resolved; worked out on every call.
std::filesystem::path resource_dir();
std::filesystem::path assets_dir();
// The file's path in assets_dir(), whether or not it exists.
std::filesystem::path asset_path(std::string_view file_name);
// "icon.ico" on Windows, "icon.png" elsewhere.
std::filesystem::path webview_icon_path();

}  // namespace trelvo::resources
