#pragma once
// Differences between the WebKitGTK (4.x API) and GLib releases that the Linux build meets.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "platform/linux/glib_ptr.hpp"

namespace trelvo::webview::compat {

// The destination that webkit_download_set_destination accepts. Releases before 2.40 take
// only a file URI; later ones of the 4.x API take a path or a URI, so a URI suits them all.
inline std::string download_destination(const std::filesystem::path& path) {
  glib::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? std::string(uri.get()) : std::string();
}

// WEBKIT_WEB_PROCESS_TERMINATED_BY_API exists from 2.34 on: an end that the program itself
// asked for is no crash.
inline bool is_requested_termination(WebKitWebProcessTerminationReason reason) {
#if WEBKIT_CHECK_VERSION(2, 34, 0)
  return reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
#else
  (void)reason;
  return false;
#endif
}

// Ends the view's web process (from 2.34 on); false where the release cannot do it.
inline bool terminate_web_process(WebKitWebView* view) {
#if WEBKIT_CHECK_VERSION(2, 34, 0)
  webkit_web_view_terminate_web_process(view);
  return true;
#else
  (void)view;
  return false;
#endif
}

}  // namespace trelvo::webview::compat
