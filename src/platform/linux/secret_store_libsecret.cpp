// The token's secret-store entry on the freedesktop Secret Service, through libsecret.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "core/auth.hpp"

namespace trelvo::auth {
namespace {

constexpr guint CALL_TIME_LIMIT_MS = 5000;
// After a time-out the call is cancelled; GIO then completes it at once, so this is ample.
constexpr guint CANCEL_GRACE_MS = 1000;
constexpr const char* ENTRY_LABEL = "Trelvo Desktop API token";
const std::string SERVICE_ATTRIBUTE(SERVICE_NAME);
const std::string USERNAME_ATTRIBUTE(TOKEN_USERNAME);

// The generic schema that secret-tool and other clients understand; its name takes part in
// matching, so items of another schema with the same attributes are not ours.
const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// The library's own text (English, or the locale's) stays in the description for the cases
// that have no fixed wording here.
[[noreturn]] void throw_store_error(GError* raw) {
  ErrorPtr error(raw);
  if (!error) throw SecretStoreError("bilinmeyen Secret Service hatası");
  if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
    throw SecretStoreError("oturum veri yolunda Secret Service yok");
  if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    throw SecretStoreError("anahtarlık kilitli");
  throw SecretStoreError(std::string("Secret Service hatası: ") + error->message);
}

// One asynchronous libsecret call, bounded in time. A hung Secret Service would otherwise hold
// a synchronous call for GDBus's 25-second default, twice over (about 50 s measured). The call
// runs on a private main context pushed as the calling thread's default, so that its completion
// is dispatched there and nowhere else; we iterate that context until the result arrives or the
// deadline passes, then cancel. Unlike a sync call on a worker thread, nothing outlives the call.
class BoundedCall {
 public:
  BoundedCall() : state_(std::make_shared<State>()) {
    g_main_context_push_thread_default(state_->context.get());
  }
  ~BoundedCall() {
    g_main_context_pop_thread_default(state_->context.get());
    // libsecret caches its service proxy, whose signals go to the context it was made on: this
    // one, which nobody iterates again. Dropping the cache keeps them from piling up there; the
    // next call opens a fresh session, which costs a few milliseconds on a rare call.
    secret_service_disconnect();
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return state_->cancellable.get(); }
  GAsyncReadyCallback callback() const { return &BoundedCall::on_ready; }
  // Owned by the callback, which runs at most once; leaked only if it never runs.
  gpointer user_data() const { return new std::shared_ptr<State>(state_); }

  // The finished call's result; throws SecretStoreError when the time limit passes first.
  GAsyncResult* wait() {
    if (iterate_until_done(CALL_TIME_LIMIT_MS)) return state_->result.get();
    g_cancellable_cancel(state_->cancellable.get());
    iterate_until_done(CANCEL_GRACE_MS);
    throw SecretStoreError("Secret Service " + std::to_string(CALL_TIME_LIMIT_MS / 1000) +
                           " saniye içinde yanıt vermedi");
  }

 private:
  struct State {
    std::unique_ptr<GMainContext, ContextUnref> context{g_main_context_new()};
    ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    ObjectPtr<GAsyncResult> result;
  };

  static void on_ready(GObject*, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(data));
    (*state)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
  }

  static gboolean on_deadline(gpointer flag) noexcept {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }

  bool iterate_until_done(guint limit_ms) {
    bool expired = false;
    GSource* deadline = g_timeout_source_new(limit_ms);
    g_source_set_callback(deadline, &BoundedCall::on_deadline, &expired, nullptr);
    g_source_attach(deadline, state_->context.get());
    while (!state_->result && !expired) g_main_context_iteration(state_->context.get(), TRUE);
    g_source_destroy(deadline);
    g_source_unref(deadline);
    return static_cast<bool>(state_->result);
  }

  std::shared_ptr<State> state_;
};

class LibsecretStore final : public SecretStore {
 public:
  void store(const std::string& secret) override {
    BoundedCall call;
    secret_password_store(token_schema(), SECRET_COLLECTION_DEFAULT, ENTRY_LABEL, secret.c_str(),
                          call.cancellable(), call.callback(), call.user_data(), "service",
                          SERVICE_ATTRIBUTE.c_str(), "username", USERNAME_ATTRIBUTE.c_str(),
                          nullptr);
    GError* error = nullptr;
    if (!secret_password_store_finish(call.wait(), &error)) throw_store_error(error);
  }

  // A search rather than secret_password_lookup: that one answers "no entry" for an entry in a
  // locked collection, which would hide the failure. Nothing is unlocked here, since an unlock
  // prompt could not be answered within the time limit.
  std::optional<std::string> lookup() override {
    std::unique_ptr<GHashTable, void (*)(GHashTable*)> attributes(
        secret_attributes_build(token_schema(), "service", SERVICE_ATTRIBUTE.c_str(), "username",
                                USERNAME_ATTRIBUTE.c_str(), nullptr),
        g_hash_table_unref);
    BoundedCall call;
    secret_service_search(nullptr, token_schema(), attributes.get(),
                          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                         SECRET_SEARCH_LOAD_SECRETS),
                          call.cancellable(), call.callback(), call.user_data());
    GError* error = nullptr;
    GList* found = secret_service_search_finish(nullptr, call.wait(), &error);
    if (error) throw_store_error(error);
    std::unique_ptr<GList, void (*)(GList*)> items(
        found, [](GList* list) { g_list_free_full(list, g_object_unref); });

    bool locked = false;
    for (GList* node = items.get(); node; node = node->next) {
      auto* item = SECRET_ITEM(node->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      std::unique_ptr<SecretValue, void (*)(gpointer)> value(secret_item_get_secret(item),
                                                                  secret_value_unref);
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      return std::string(bytes, length);
    }
    if (locked) throw SecretStoreError("anahtarlık kilitli");
    return std::nullopt;
  }

  void remove() override {
    BoundedCall call;
    secret_password_clear(token_schema(), call.cancellable(), call.callback(), call.user_data(),
                          "service", SERVICE_ATTRIBUTE.c_str(), "username",
                          USERNAME_ATTRIBUTE.c_str(), nullptr);
    GError* error = nullptr;
    secret_password_clear_finish(call.wait(), &error);
    if (error) throw_store_error(error);
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_platform_secret_store() {
  return std::make_unique<LibsecretStore>();
}

}  // namespace trelvo::auth
