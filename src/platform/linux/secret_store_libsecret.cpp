// The token's secret-store entry on the freedesktop Secret Service, through libsecret.
// The paths API gives a collection for an item's own path; it has been unchanged for years.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/auth.hpp"
#include "core/log.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace trelvo::auth {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.auth"};
constexpr guint CALL_TIME_LIMIT_MS = 5000;
// A person reads and answers a prompt (a password, an access request); five seconds cut them off.
constexpr guint PROMPT_TIME_LIMIT_MS = 120000;
// A service that has answered the calls before answers one more at once, even while it holds
// another on a dialog of its own.
constexpr guint PROBE_TIME_LIMIT_MS = 2000;
// After a time-out the call is cancelled; GIO then completes it at once, so this is ample.
constexpr guint CANCEL_GRACE_MS = 1000;
constexpr const char* ENTRY_LABEL = "Trelvo Desktop API token";
const std::string SERVICE_ATTRIBUTE(SERVICE_NAME);
const std::string USERNAME_ATTRIBUTE(TOKEN_USERNAME);
// The service origin the token was issued for. Searches leave it out, so that an entry without
// it (an earlier version's, or secret-tool's) is found too.
constexpr const char* ORIGIN_ATTRIBUTE = "origin";

// The generic schema that secret-tool and other clients understand. New entries carry its name.
const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {ORIGIN_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The same for matching: an entry that `secret-tool store` made has no schema name, yet it is ours.
const SecretSchema* matching_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s = *token_schema();
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    return s;
  }();
  return &schema;
}

using ErrorPtr = glib::GErrorPtr;
template <typename T>
using ObjectPtr = glib::GObjectPtr<T>;
using AttributesPtr = glib::GHashTablePtr;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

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

AttributesPtr token_attributes() {
  return AttributesPtr(secret_attributes_build(token_schema(), "service", SERVICE_ATTRIBUTE.c_str(),
                                               "username", USERNAME_ATTRIBUTE.c_str(), nullptr));
}

AttributesPtr bound_attributes(const std::string& origin) {
  return AttributesPtr(secret_attributes_build(token_schema(), "service", SERVICE_ATTRIBUTE.c_str(),
                                               "username", USERNAME_ATTRIBUTE.c_str(),
                                               ORIGIN_ATTRIBUTE, origin.c_str(), nullptr));
}

// Whether the item is the origin's or bound to none; every item when no origin is given.
bool belongs_to(SecretItem* item, const std::optional<std::string>& origin) {
  if (!origin) return true;
  AttributesPtr attributes(secret_item_get_attributes(item));
  if (!attributes) return true;
  auto* bound = static_cast<const char*>(g_hash_table_lookup(attributes.get(), ORIGIN_ATTRIBUTE));
  return !bound || *origin == bound;
}

std::string object_path(gpointer proxy) { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy)); }

// An item's path is its collection's path and one more element.
std::string parent_path(const std::string& path) { return path.substr(0, path.rfind('/')); }

class Operation;

// A SecretService whose prompts tell the running operation, which then waits for a person.
struct PromptService {
  SecretService parent;
  Operation* operation;
};
struct PromptServiceClass {
  SecretServiceClass parent_class;
};

GType prompt_service_get_type();
G_DEFINE_TYPE(PromptService, prompt_service, SECRET_TYPE_SERVICE)

// One operation of the store on the calling thread, as a series of asynchronous libsecret
// calls, each bounded in time. A hung Secret Service would otherwise hold a synchronous call
// for GDBus's 25-second default, twice over (about 50 s measured). The calls run on a private
// main context pushed as the thread's default, so that their completions are dispatched there
// and nowhere else; each is iterated until its result arrives or its deadline passes, then
// cancelled. The deadline is five seconds for the service's own answers and two minutes while
// a prompt is on screen, or while a service that still answers other calls holds a search on a
// dialog of its own. Unlike a sync call on a worker thread, nothing outlives the call.
class Operation {
 public:
  Operation() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~Operation() {
    disarm();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // A service of this operation's own: its proxy's signals go to this context, and it ends
  // with the operation.
  ObjectPtr<SecretService> open() {
    auto result = run("", [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_open(prompt_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb,
                          data);
    });
    GError* error = nullptr;
    ObjectPtr<SecretService> service(secret_service_open_finish(result.get(), &error));
    if (!service) throw_store_error(error);
    reinterpret_cast<PromptService*>(service.get())->operation = this;
    // The deadlines here govern: GDBus's own 25 s would cut off a search held on a dialog.
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), G_MAXINT);
    return service;
  }

  // The collection behind the "default" alias, never made here: libsecret would otherwise ask
  // the service to create one, which KeePassXC answers with its new-database wizard.
  ObjectPtr<SecretCollection> default_collection(SecretService* service) {
    auto result = run("", [service](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c,
                                  cb, data);
    });
    GError* error = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(result.get(), &error));
    if (error) throw_store_error(error);
    return collection;
  }

  ObjectPtr<SecretCollection> collection_at(SecretService* service, const std::string& path) {
    auto result = run("", [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_collection_new_for_dbus_path(service, path.c_str(), SECRET_COLLECTION_NONE, c, cb,
                                          data);
    });
    GError* error = nullptr;
    ObjectPtr<SecretCollection> collection(
        secret_collection_new_for_dbus_path_finish(result.get(), &error));
    if (!collection) throw_store_error(error);
    return collection;
  }

  // Every entry with our two attributes in any collection, locked ones included, newest first.
  // KeePassXC ("unlock before search") holds the answer while its own "Unlock Database" dialog
  // is up, which no prompt object announces; it answers other calls meanwhile.
  std::vector<ObjectPtr<SecretItem>> search(SecretService* service) {
    auto attributes = token_attributes();
    auto result = run(
        "anahtarlığın kilidini açma",
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_service_search(service, matching_schema(), attributes.get(), SECRET_SEARCH_ALL,
                                c, cb, data);
        },
        service);
    GError* error = nullptr;
    GList* found = secret_service_search_finish(service, result.get(), &error);
    if (error) throw_store_error(error);
    std::vector<ObjectPtr<SecretItem>> items;
    for (GList* node = found; node; node = node->next) items.emplace_back(SECRET_ITEM(node->data));
    g_list_free(found);
    auto newer = [](const ObjectPtr<SecretItem>& a, const ObjectPtr<SecretItem>& b) {
      auto key = [](SecretItem* item) {
        return std::pair(secret_item_get_modified(item), secret_item_get_created(item));
      };
      return key(a.get()) > key(b.get());
    };
    std::stable_sort(items.begin(), items.end(), newer);
    return items;
  }

  // Asks the service to unlock the objects, as secret-tool does; that may show a prompt. The
  // outcome shows in a later search.
  void unlock(SecretService* service, const std::vector<gpointer>& objects) {
    GList* list = nullptr;
    for (auto* object : objects) list = g_list_prepend(list, object);
    std::unique_ptr<GList, void (*)(GList*)> owned(list, g_list_free);
    auto result = run("anahtarlığın kilidini açma", [&](GCancellable* c, GAsyncReadyCallback cb,
                                                          gpointer data) {
      secret_service_unlock(service, owned.get(), c, cb, data);
    });
    GError* error = nullptr;
    secret_service_unlock_finish(service, result.get(), nullptr, &error);
    if (error) throw_store_error(error);
  }

  // The items of the origin (see belongs_to), newest first, the locked ones among them unlocked
  // when there are any.
  std::vector<ObjectPtr<SecretItem>> search_unlocking(SecretService* service,
                                                      const std::optional<std::string>& origin) {
    auto items = search_of(service, origin);
    std::vector<gpointer> locked;
    for (const auto& item : items)
      if (secret_item_get_locked(item.get())) locked.push_back(item.get());
    if (locked.empty()) return items;
    unlock(service, locked);
    return search_of(service, origin);
  }

  std::vector<ObjectPtr<SecretItem>> search_of(SecretService* service,
                                               const std::optional<std::string>& origin) {
    auto items = search(service);
    std::erase_if(items, [&](const ObjectPtr<SecretItem>& item) {
      return !belongs_to(item.get(), origin);
    });
    return items;
  }

  std::string load_secret(SecretItem* item) {
    auto result = run("", [item](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_item_load_secret(item, c, cb, data);
    });
    GError* error = nullptr;
    if (!secret_item_load_secret_finish(item, result.get(), &error)) throw_store_error(error);
    ValuePtr value(secret_item_get_secret(item));
    if (!value) throw SecretStoreError("kaydın değeri okunamadı");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }

  // Replaces an entry of the same attributes and schema in the collection; KeePassXC 2.7.4 asks
  // for access to that from a new process.
  ObjectPtr<SecretItem> create(SecretCollection* collection, const std::string& secret,
                               const std::string& origin) {
    auto attributes = bound_attributes(origin);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    auto result = run("token'ı yazma", [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_item_create(collection, token_schema(), attributes.get(), ENTRY_LABEL, value.get(),
                         SECRET_ITEM_CREATE_REPLACE, c, cb, data);
    });
    GError* error = nullptr;
    ObjectPtr<SecretItem> item(secret_item_create_finish(result.get(), &error));
    if (error) throw_store_error(error);
    if (!item) throw SecretStoreError("yazma isteği reddedildi");
    return item;
  }

  // Overwrites the secret first: a store with a recycle bin (KeePassXC) keeps what it deletes.
  void erase(SecretItem* item) {
    ValuePtr empty(secret_value_new("", 0, "text/plain"));
    auto written = run("", [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_item_set_secret(item, empty.get(), c, cb, data);
    });
    GError* error = nullptr;
    if (!secret_item_set_secret_finish(item, written.get(), &error)) throw_store_error(error);
    auto deleted = run("token kaydını silme", [item](GCancellable* c, GAsyncReadyCallback cb,
                                                      gpointer data) {
      secret_item_delete(item, c, cb, data);
    });
    if (!secret_item_delete_finish(item, deleted.get(), &error) && error) throw_store_error(error);
  }

  // Called from the service's prompt hooks, inside an iteration of this context.
  void prompt_shown() noexcept {
    prompting_ = true;
    arm(PROMPT_TIME_LIMIT_MS);
    try {
      _log.info("Secret Service'in onay penceresi bekleniyor (" + purpose_ + "), en çok " +
                std::to_string(PROMPT_TIME_LIMIT_MS / 60000) + " dakika.");
    } catch (...) {
    }
  }
  void prompt_answered() noexcept {
    prompting_ = false;
    arm(CALL_TIME_LIMIT_MS);
  }

 private:
  struct CallState {
    ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    ObjectPtr<GAsyncResult> result;
  };

  static void on_ready(GObject*, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<std::shared_ptr<CallState>> state(static_cast<std::shared_ptr<CallState>*>(data));
    (*state)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
  }

  static gboolean on_deadline(gpointer self) noexcept {
    auto* operation = static_cast<Operation*>(self);
    operation->expired_ = true;
    operation->deadline_ = nullptr;
    return G_SOURCE_REMOVE;
  }

  void arm(guint limit_ms) {
    disarm();
    expired_ = false;
    deadline_ = g_timeout_source_new(limit_ms);
    g_source_set_callback(deadline_, &Operation::on_deadline, this, nullptr);
    g_source_attach(deadline_, context_);
    g_source_unref(deadline_);
  }
  void disarm() {
    if (deadline_) g_source_destroy(deadline_);
    deadline_ = nullptr;
  }

  // Whether the service still answers another call while `held` waits: then it holds that one
  // on a dialog of its own. A hung service answers nothing.
  bool answers_meanwhile(SecretService* service, const CallState& held) {
    auto probe = std::make_shared<CallState>();
    arm(PROBE_TIME_LIMIT_MS);
    auto* proxy = G_DBUS_PROXY(service);
    g_dbus_connection_call(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
        g_dbus_proxy_get_object_path(proxy), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(PROBE_TIME_LIMIT_MS),
        probe->cancellable.get(), &Operation::on_ready, new std::shared_ptr<CallState>(probe));
    while (!probe->result && !held.result && !expired_) g_main_context_iteration(context_, TRUE);
    if (!probe->result) {
      // Its completion is dispatched on this context, which must not end before it.
      g_cancellable_cancel(probe->cancellable.get());
      arm(CANCEL_GRACE_MS);
      while (!probe->result && !expired_) g_main_context_iteration(context_, TRUE);
      return held.result != nullptr;
    }
    GError* raw = nullptr;
    std::unique_ptr<GVariant, void (*)(GVariant*)> reply(
        g_dbus_connection_call_finish(g_dbus_proxy_get_connection(proxy), probe->result.get(),
                                      &raw),
        g_variant_unref);
    ErrorPtr error(raw);
    // An error that the service sent is an answer too; one of our own side is not.
    return !error || (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) &&
                      !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED));
  }

  // Starts the call with (cancellable, callback, user data) and waits for its result; throws
  // SecretStoreError when its deadline passes first. The user data is owned by the callback,
  // which runs at most once; leaked only if it never runs. With `service`, a call still open
  // at the plain bound while the service answers others waits on the service's own dialog,
  // and gets the prompt bound.
  template <typename Start>
  ObjectPtr<GAsyncResult> run(const std::string& purpose, Start&& start,
                              SecretService* service = nullptr) {
    purpose_ = purpose.empty() ? "Secret Service isteği" : purpose;
    prompting_ = false;
    auto state = std::make_shared<CallState>();
    arm(CALL_TIME_LIMIT_MS);
    start(state->cancellable.get(), &Operation::on_ready, new std::shared_ptr<CallState>(state));
    while (!state->result && !expired_) g_main_context_iteration(context_, TRUE);
    if (!state->result && service && !prompting_ && answers_meanwhile(service, *state) &&
        !state->result) {
      prompt_shown();
      while (!state->result && !expired_) g_main_context_iteration(context_, TRUE);
    }
    if (state->result) {
      disarm();
      return std::move(state->result);
    }
    bool prompted = prompting_;
    // Cancelling a prompt dismisses it, so that no dialog stays behind without effect.
    g_cancellable_cancel(state->cancellable.get());
    arm(CANCEL_GRACE_MS);
    while (!state->result && !expired_) g_main_context_iteration(context_, TRUE);
    disarm();
    if (prompted)
      throw SecretStoreError("onay penceresi " + std::to_string(PROMPT_TIME_LIMIT_MS / 60000) +
                             " dakika içinde yanıtlanmadı");
    throw SecretStoreError("Secret Service " + std::to_string(CALL_TIME_LIMIT_MS / 1000) +
                           " saniye içinde yanıt vermedi");
  }

  GMainContext* context_;
  GSource* deadline_ = nullptr;
  bool expired_ = false;
  bool prompting_ = false;
  std::string purpose_;
};

SecretServiceClass* parent_service_class() {
  return SECRET_SERVICE_CLASS(prompt_service_parent_class);
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback,
                  gpointer user_data) noexcept {
  if (auto* operation = reinterpret_cast<PromptService*>(self)->operation) operation->prompt_shown();
  parent_service_class()->prompt_async(self, prompt, return_type, cancellable, callback, user_data);
}

GVariant* prompt_finish(SecretService* self, GAsyncResult* result, GError** error) noexcept {
  if (auto* operation = reinterpret_cast<PromptService*>(self)->operation)
    operation->prompt_answered();
  return parent_service_class()->prompt_finish(self, result, error);
}

void prompt_service_class_init(PromptServiceClass* klass) {
  klass->parent_class.prompt_async = &prompt_async;
  klass->parent_class.prompt_finish = &prompt_finish;
}

void prompt_service_init(PromptService* self) { self->operation = nullptr; }

class LibsecretStore final : public SecretStore {
 public:
  // Items of another collection, newer ones, and a read-back after writing make sure that the
  // entry that the next lookup finds is this one.
  void store(const std::string& secret, const std::string& origin) override {
    Operation operation;
    auto service = open(operation);
    auto fallback = operation.default_collection(service.get());
    if (!fallback) throw SecretStoreError("varsayılan anahtarlık yok");
    auto items = operation.search_unlocking(service.get(), origin);
    // The unlock was refused: asking again for the collection would only prompt twice.
    for (const auto& item : items)
      if (secret_item_get_locked(item.get())) throw SecretStoreError("anahtarlık kilitli");

    ObjectPtr<SecretCollection> collection;
    if (!items.empty() && parent_path(object_path(items.front().get())) != object_path(fallback.get()))
      collection = operation.collection_at(service.get(), parent_path(object_path(items.front().get())));
    else
      collection = std::move(fallback);
    if (secret_collection_get_locked(collection.get()))
      operation.unlock(service.get(), {collection.get()});

    auto created = operation.create(collection.get(), secret, origin);
    std::string created_path = object_path(created.get());
    for (const auto& item : items) {
      if (object_path(item.get()) == created_path) continue;
      try {
        operation.erase(item.get());
      } catch (const SecretStoreError& failure) {
        _log.warning(std::string("Eski token kaydı sistem anahtarlığından silinemedi (") +
                     failure.what() + ")");
      }
    }
    if (read_newest(operation, service.get(), origin) != secret)
      throw SecretStoreError("yazılan token geri okunamadı");
  }

  std::optional<std::string> lookup(const std::string& origin) override {
    Operation operation;
    auto service = open(operation);
    return read_newest(operation, service.get(), origin);
  }

  void remove(const std::optional<std::string>& origin) override {
    Operation operation;
    auto service = open(operation);
    auto items = operation.search_unlocking(service.get(), origin);
    // A locked KeePassXC database hides its entries from a search.
    if (items.empty()) {
      auto collection = operation.default_collection(service.get());
      if (!collection || !secret_collection_get_locked(collection.get())) return;
      operation.unlock(service.get(), {collection.get()});
      // A fresh proxy: the first one's property may not have heard of the unlock yet.
      auto again = operation.default_collection(service.get());
      if (again && secret_collection_get_locked(again.get()))
        throw SecretStoreError("anahtarlık kilitli");
      items = operation.search_unlocking(service.get(), origin);
    }
    for (const auto& item : items) {
      if (secret_item_get_locked(item.get())) throw SecretStoreError("anahtarlık kilitli");
      operation.erase(item.get());
    }
    if (!operation.search_of(service.get(), origin).empty())
      throw SecretStoreError("token kaydı silinmedi");
  }

 private:
  // KeePassXC grants access per D-Bus connection, and GDBus closes the shared connection when
  // its last user lets go: held here, one grant lasts for the program's life.
  ObjectPtr<SecretService> open(Operation& operation) {
    auto service = operation.open();
    std::lock_guard lock(mutex_);
    if (!connection_)
      connection_.reset(G_DBUS_CONNECTION(
          g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())))));
    return service;
  }

  // The newest entry's secret. An entry whose secret cannot be read is a failure, never "no
  // entry", and so is a locked collection that may be hiding entries.
  static std::optional<std::string> read_newest(Operation& operation, SecretService* service,
                                                const std::string& origin) {
    auto items = operation.search_unlocking(service, origin);
    if (items.empty()) {
      auto collection = operation.default_collection(service);
      if (collection && secret_collection_get_locked(collection.get()))
        throw SecretStoreError("anahtarlık kilitli");
      return std::nullopt;
    }
    for (const auto& item : items)
      if (!secret_item_get_locked(item.get())) return operation.load_secret(item.get());
    throw SecretStoreError("anahtarlık kilitli");
  }

  std::mutex mutex_;
  ObjectPtr<GDBusConnection> connection_;
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store() {
  return std::make_unique<LibsecretStore>();
}

}  // namespace trelvo::auth
