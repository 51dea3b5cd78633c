/*
 * Reads, stores and deletes passwords in the Secret Service through libsecret, reporting failures
 * as typed errors instead of waiting for an unlock prompt. An Entry carries the address and
 * forwards to a Keyring; the Secret Service keyring connects anew for each call and finds items by
 * their service and account attributes. Reading and deleting share one rule, that exactly one
 * unlocked item must match, while storing checks the default collection first. Objects handed out
 * by the C library go straight into owning pointers, so early returns release them.
 */
#include "login/secure_store.h"

// The item-path calls (SearchItems, then GetSecrets for one path) cost two D-Bus round trips per
// read, as libsecret's own password lookup does, without building item proxies. They have kept
// their form since libsecret 0.18 despite the "unstable" label.
#define SECRET_WITH_UNSTABLE 1
// libsecret's headers test these macros while they are being read, so both must be defined before
// the include.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <optional>

namespace secure_store {

// This kind is kept apart from a failure so that callers can treat a missing item as an ordinary
// answer.
Error no_entry() { return Error{ErrorKind::no_entry, std::string(kNoEntryText)}; }

Error access_error(std::string_view detail) {
  return Error{ErrorKind::access, "Couldn't access platform secure storage: " + std::string(detail)};
}

Error failure_error(std::string_view detail) {
  return Error{ErrorKind::failure, "Platform secure storage failure: " + std::string(detail)};
}

// The service is checked first, so two empty names report the service. The names are copied into
// the Entry, but the keyring is held by pointer.
StoreResult<Entry> open_entry(std::string_view service, std::string_view account, Keyring& keyring) {
  if (service.empty()) return std::unexpected(Error{ErrorKind::failure, "Attribute service is invalid: cannot be empty"});
  if (account.empty()) return std::unexpected(Error{ErrorKind::failure, "Attribute account is invalid: cannot be empty"});
  return Entry(keyring, std::string(service), std::string(account));
}

// A friend of Entry, since it needs the private keyring pointer. The call is virtual, so the
// entry's own keyring decides where the password goes.
StoreResult<void> set_password(const Entry& entry, std::string_view password) {
  return entry.keyring_->set_password(entry.service_, entry.account_, password);
}

namespace {

// Matches items by their two attributes only, so that items stored by other tools (secret-tool)
// under the same service and account are the same item.
const SecretSchema kSchema = {
    "com.quillbay.quillbay.Password",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Gives up one reference, not necessarily the object. unique_ptr does not call its deleter for a
// null pointer, so these deleters need no null check.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
// Dropping the last reference also frees the values, through the destroy function given when the
// table was made.
struct HashFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
// SecretValue is reference counted but is not a GObject, so it needs its own release function.
struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// A missing daemon and a locked keyring are "couldn't access"; everything else is a failure.
Error classify(const GError* error) {
  const char* text = error && error->message ? error->message : "unknown error";
  // Some calls can report failure without setting an error; this keeps the domain checks below
  // from reading through a null pointer.
  if (!error) return failure_error(text);
  // Error codes are only unique within their domain, so the domain is compared before the code.
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_DISCONNECTED ||
       error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED))
    return access_error(text);
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return access_error(text);
  return failure_error(text);
}

// Takes ownership of the error. The message is copied into the result before owned frees it at the
// end of the function, and a null error is accepted.
Error take_error(GError* error) {
  std::unique_ptr<GError, ErrorFree> owned(error);
  return classify(error);
}

// The Secret Service with an open session (needed to move secrets). Any error here means the
// service cannot be reached.
StoreResult<ServicePtr> connect() {
  GError* error = nullptr;
  // The call returns a reference that belongs to the caller, and ServicePtr gives it back. The
  // session is requested here because secrets can only be transferred through one.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    return std::unexpected(access_error(error && error->message ? error->message : "no Secret Service"));
  }
  return ServicePtr(service);
}

std::unique_ptr<GHashTable, HashFree> attributes(std::string_view service, std::string_view account) {
  // The keys are string literals and have no destroy function; the values are copies released with
  // g_free. Passing g_free for the keys as well would free static memory.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  // A string_view need not end in a NUL, so the copy is made by length and terminated by
  // g_strndup.
  g_hash_table_insert(table, const_cast<char*>("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(table, const_cast<char*>("account"), g_strndup(account.data(), account.size()));
  return std::unique_ptr<GHashTable, HashFree>(table);
}

// Frees the strings as well as the array that holds them.
struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
using Paths = std::unique_ptr<gchar*, StrvFree>;

// A list may be null when nothing of its sort was found, and g_strv_length must not be given null.
size_t count(const Paths& paths) { return paths ? g_strv_length(paths.get()) : 0; }

// The object paths of the items with the address, unlocked and locked. Locked items are never
// unlocked here: that could raise a prompt and block the caller.
struct Found {
  Paths unlocked;
  Paths locked;
  // Locked items count too: one unlocked and one locked match give 2, which is an ambiguous
  // address and not a usable item.
  size_t total() const { return count(unlocked) + count(locked); }
};

StoreResult<Found> search(SecretService* service, std::string_view service_name, std::string_view account) {
  auto attrs = attributes(service_name, account);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* error = nullptr;
  const bool ok =
      secret_service_search_for_dbus_paths_sync(service, &kSchema, attrs.get(), nullptr, &unlocked, &locked, &error);
  // Wrapped before ok is looked at, so the lists are freed on the error path as well.
  Found found{Paths(unlocked), Paths(locked)};
  if (!ok) return std::unexpected(take_error(error));
  return found;
}

// One unlocked item, else the error that says why not.
StoreResult<std::string> the_one_item(const Found& found) {
  // The order of the checks decides the error. With unlocked and locked counts, 0 and 0 is a
  // missing entry, 1 and 1 an ambiguous one, 0 and 1 a locked one, and 1 and 0 yields the path.
  if (found.total() == 0) return std::unexpected(no_entry());
  if (found.total() > 1) {
    std::string paths;
    for (const Paths* list : {&found.unlocked, &found.locked})
      for (size_t i = 0; i < count(*list); ++i) paths += (paths.empty() ? "" : ", ") + std::string(list->get()[i]);
    return std::unexpected(Error{ErrorKind::failure, "Entry is matched by " + std::to_string(found.total()) +
                                                         " credentials: [" + paths + "]"});
  }
  if (count(found.locked) > 0) return std::unexpected(access_error("the keyring holding the item is locked"));
  // Exactly one item is left and it is not locked, so the unlocked list is not null and has an
  // element at index 0.
  return std::string(found.unlocked.get()[0]);
}

// A read in one private main loop: the search and the secret's transfer are chained there, the
// way libsecret's own password lookup works, instead of a loop per call.
class SecretRead {
 public:
  static StoreResult<std::unique_ptr<SecretValue, ValueFree>> run(SecretService* service, GHashTable* attrs) {
    // Lives on this stack frame while the callbacks hold its address. That holds because the loop
    // below ends only after the last callback has stored its outcome.
    SecretRead read(service);
    GMainContext* context = g_main_context_new();
    // An asynchronous call delivers its callback to the context that is the thread's default when
    // the call starts. The push must therefore come before the search; otherwise this loop would
    // wait for a callback sent elsewhere.
    g_main_context_push_thread_default(context);
    read.loop_ = g_main_loop_new(context, FALSE);
    secret_service_search_for_dbus_paths(service, &kSchema, attrs, nullptr, &SecretRead::on_search, &read);
    // Blocks until on_secret or finish quits the loop. Each path through the callbacks must either
    // start the next call or quit, or the caller would hang here.
    g_main_loop_run(read.loop_);
    g_main_loop_unref(read.loop_);
    // Undoes the push on the same thread, before the context is released, so the caller's own
    // default context is back in force.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (read.error_) return std::unexpected(*read.error_);
    return std::move(read.value_);
  }

 private:
  explicit SecretRead(SecretService* service) : service_(service) {}

  // A static member, because the C interface takes a plain function pointer; the object travels in
  // data.
  static void on_search(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SecretRead*>(data);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* error = nullptr;
    const bool ok =
        secret_service_search_for_dbus_paths_finish(self->service_, result, &unlocked, &locked, &error);
    Found found{Paths(unlocked), Paths(locked)};
    if (!ok) return self->finish(take_error(error));
    auto path = the_one_item(found);
    // A missing, ambiguous or locked item ends the read here, before a secret is requested.
    if (!path) return self->finish(path.error());
    // The loop keeps running after this callback returns, and on_secret takes over when the reply
    // arrives.
    secret_service_get_secret_for_dbus_path(self->service_, path->c_str(), nullptr, &SecretRead::on_secret, self);
  }

  static void on_secret(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SecretRead*>(data);
    GError* error = nullptr;
    self->value_.reset(secret_service_get_secret_for_dbus_path_finish(self->service_, result, &error));
    if (error) return self->finish(take_error(error));
    if (!self->value_) return self->finish(no_entry());  // deleted between the search and the read
    // Success quits directly, leaving error_ empty, which is how run tells the two outcomes apart.
    g_main_loop_quit(self->loop_);
  }

  // The error is stored before the loop is told to stop. Quitting does not leave the current
  // callback, so callers return straight after this.
  void finish(Error error) {
    error_ = std::move(error);
    g_main_loop_quit(loop_);
  }

  // Borrowed: the caller of run keeps the service alive until the read has ended.
  SecretService* service_;
  GMainLoop* loop_ = nullptr;
  std::optional<Error> error_;
  std::unique_ptr<SecretValue, ValueFree> value_;
};

// Has no fields, so calls share no state of their own here; each one makes and releases its own
// service reference, attributes and results.
class SecretServiceKeyring final : public Keyring {
 public:
  StoreResult<std::string> get_password(std::string_view service_name, std::string_view account) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto attrs = attributes(service_name, account);
    // service and attrs are locals that outlive this call, as the read needs them while its loop
    // runs.
    auto value = SecretRead::run(service->get(), attrs.get());
    if (!value) return std::unexpected(value.error());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value->get(), &length);
    // Copied by length while value still owns the bytes. A null pointer gives an empty password.
    std::string password(bytes ? bytes : "", bytes ? length : 0);
    // Given an explicit length, g_utf8_validate also rejects NUL bytes, so a password containing
    // one is reported as not UTF-8.
    if (!g_utf8_validate(password.data(), static_cast<gssize>(password.size()), nullptr))
      return std::unexpected(Error{ErrorKind::failure, "Data is not UTF-8 encoded"});
    return password;
  }

  StoreResult<void> set_password(std::string_view service_name, std::string_view account,
                                 std::string_view password) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    // Storing into a locked or missing default keyring would ask the daemon for a prompt and wait
    // for the user; report it instead.
    GError* error = nullptr;
    // SECRET_COLLECTION_NONE skips loading the collection's items, since only its locked state is
    // needed.
    CollectionPtr collection(
        secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    // The error is tested before the pointer: a null collection without an error means that no
    // default keyring is set. Returning here also leaves error null for its second use below, as
    // GLib requires.
    if (error) return std::unexpected(take_error(error));
    if (!collection) return std::unexpected(access_error("there is no default keyring to store the secret in"));
    if (secret_collection_get_locked(collection.get()))
      return std::unexpected(access_error("the default keyring is locked"));

    auto attrs = attributes(service_name, account);
    // The length is passed because a string_view need not end in a NUL; the secret is stored
    // without being cut or extended.
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    // A name for people browsing the keyring, such as "svc p1" for service svc and account p1.
    // Lookups go by the attributes and ignore it.
    const std::string label = std::string(service_name) + " " + std::string(account);
    if (!secret_service_store_sync(service->get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), nullptr, &error))
      return std::unexpected(take_error(error));
    return {};
  }

  StoreResult<void> delete_password(std::string_view service_name, std::string_view account) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto found = search(service->get(), service_name, account);
    if (!found) return std::unexpected(found.error());
    // The same rule as for reading: if several items share the address, none of them is deleted,
    // and a locked item is reported.
    auto path = the_one_item(*found);
    if (!path) return std::unexpected(path.error());
    GError* error = nullptr;
    // A false result without an error set still yields a failure, with the text "unknown error"
    // from classify.
    if (!secret_service_delete_item_dbus_path_sync(service->get(), path->c_str(), nullptr, &error))
      return std::unexpected(take_error(error));
    return {};
  }
};

}  // namespace

Keyring& system_keyring() {
  // Built on first use, with thread-safe initialisation, and kept until the process exits, so an
  // Entry made with the default keyring can hold its address.
  static SecretServiceKeyring keyring;
  return keyring;
}

}  // namespace secure_store
