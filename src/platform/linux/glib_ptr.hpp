#pragma once
// Owners of GLib references, for every file that holds a GObject, a GError, a GVariant, a
// GHashTable, a GMainLoop or a string that GLib allocated.

#include <glib-object.h>

#include <memory>

namespace trelvo::glib {

// Releases with GLib's own function, which not every type lets take a null pointer.
template <auto release>
struct Release {
  template <typename T>
  void operator()(T* pointer) const {
    if (pointer) release(pointer);
  }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, Release<g_object_unref>>;
using GErrorPtr = std::unique_ptr<GError, Release<g_error_free>>;
using GVariantPtr = std::unique_ptr<GVariant, Release<g_variant_unref>>;
using GHashTablePtr = std::unique_ptr<GHashTable, Release<g_hash_table_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, Release<g_main_loop_unref>>;
using GCharPtr = std::unique_ptr<gchar, Release<g_free>>;

}  // namespace trelvo::glib
