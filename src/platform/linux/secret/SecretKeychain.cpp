#include "platform/linux/secret/SecretKeychain.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>

namespace brivel {

namespace {

const SecretSchema* schema() {
    // The schema name is not required to match, so items written by another tool with the same
    // service and account attributes are found as well.
    static const SecretSchema value = {
        Keychain::service,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

struct Attributes {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    explicit Attributes(std::string_view name) {
        g_hash_table_insert(table, const_cast<char*>("service"), g_strdup(Keychain::service));
        g_hash_table_insert(table, const_cast<char*>("account"), g_strndup(name.data(), name.size()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// One Secret Service call through the keychain's call queue; `fallback` when it misses its bound.
template <class T>
T runBounded(BoundedCallQueue& calls, double seconds, T fallback, std::function<T(GCancellable*)> call) {
    // Shared with the call, which may still write it after the bound has passed.
    auto result = std::make_shared<std::optional<T>>();
    const bool finished = calls.run(seconds, [result, call = std::move(call)](GCancellable* cancellable) {
        *result = call(cancellable);
    });
    return finished && *result ? std::move(**result) : fallback;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
};

// A lookup finds nothing in a locked collection; the item is only missing when the service's own
// search, which lists locked items too, finds nothing either. (Asked over D-Bus directly: the
// search needs no item objects.)
bool itemExists(GHashTable* attributes, GCancellable* cancellable) {
    ErrorHolder failure;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &failure.error);
    if (!bus) return true;
    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    GHashTableIter iterator;
    gpointer key, value;
    g_hash_table_iter_init(&iterator, attributes);
    while (g_hash_table_iter_next(&iterator, &key, &value))
        g_variant_builder_add(&query, "{ss}", static_cast<const char*>(key), static_cast<const char*>(value));
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "SearchItems",
                                                  g_variant_new("(a{ss})", &query), G_VARIANT_TYPE("(aoao)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &failure.error);
    g_object_unref(bus);
    if (!reply) return true;
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const bool exists = g_variant_n_children(unlocked) + g_variant_n_children(locked) > 0;
    g_variant_unref(locked);
    g_variant_unref(unlocked);
    g_variant_unref(reply);
    return exists;
}

// Updates the item stored under the name, whatever schema wrote it (another tool, an older
// version of this program), and adds one only when there is none: a save leaves exactly one item.
bool storeItem(const Bytes& data, const std::string& name, GCancellable* cancellable) {
    Attributes attributes(name);
    ErrorHolder failure;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &failure.error);
    if (!service) return false;
    // The schema does not ask for its own name, so the search finds items of every schema.
    GList* items = secret_service_search_sync(service, schema(), attributes.table,
                                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), cancellable,
                                              &failure.error);
    bool stored = false;
    if (!failure.error) {
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), gssize(data.size()),
                                              "application/octet-stream");
        if (!items) {
            const std::string label = std::string(Keychain::service) + " " + name;
            stored = secret_service_store_sync(service, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                               label.c_str(), value, cancellable, &failure.error);
        } else {
            // Only an unlocked item can take the value. When every one stays locked the save fails:
            // a new item beside them would be a second one for the name.
            SecretItem* kept = nullptr;
            for (GList* entry = items; entry && !kept; entry = entry->next)
                if (!secret_item_get_locked(static_cast<SecretItem*>(entry->data)))
                    kept = static_cast<SecretItem*>(entry->data);
            stored = kept && secret_item_set_secret_sync(kept, value, cancellable, &failure.error);
            // Duplicates left by earlier saves go, so the next load reads the updated item.
            for (GList* entry = items; stored && entry; entry = entry->next) {
                if (entry->data == kept) continue;
                ErrorHolder ignored;
                secret_item_delete_sync(static_cast<SecretItem*>(entry->data), cancellable, &ignored.error);
            }
        }
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return stored && !failure.error;
}

// Removes every item stored under the name, whatever its schema.
bool removeItems(const std::string& name, GCancellable* cancellable) {
    Attributes attributes(name);
    ErrorHolder failure;
    secret_password_clearv_sync(schema(), attributes.table, cancellable, &failure.error);
    return failure.error == nullptr;
}

// A queued write: `written` hears the outcome on its queue.
void post(BoundedCallQueue& calls, double seconds, Keychain::Written written, std::function<bool(GCancellable*)> call) {
    auto stored = std::make_shared<std::atomic<bool>>(false);
    calls.post(
        seconds, [stored, call = std::move(call)](GCancellable* cancellable) { stored->store(call(cancellable)); },
        [stored, written = std::move(written)](bool ran) {
            if (!written.done) return;
            const bool result = ran && stored->load();
            if (written.queue)
                written.queue->async([done = written.done, result] { done(result); });
            else
                written.done(result);
        });
}

}  // namespace

SecretKeychain::SecretKeychain(double timeout) : timeout_(timeout), calls_(std::make_unique<BoundedCallQueue>()) {}

SecretKeychain::~SecretKeychain() = default;

Keychain::Read SecretKeychain::load(std::string_view name) {
    return runBounded<Read>(*calls_, timeout_, Read::failed(), [name = std::string(name)](GCancellable* cancellable) {
        Attributes attributes(name);
        ErrorHolder failure;
        SecretValue* value =
            secret_password_lookupv_binary_sync(schema(), attributes.table, cancellable, &failure.error);
        if (failure.error) {
            if (value) secret_value_unref(value);
            return Read::failed();
        }
        if (!value) return itemExists(attributes.table, cancellable) ? Read::failed() : Read::missing();
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        Bytes bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
        secret_value_unref(value);
        return Read::found(std::move(bytes));
    });
}

bool SecretKeychain::save(ByteView data, std::string_view name) {
    return runBounded<bool>(*calls_, timeout_, false, [name = std::string(name), data = Bytes(data.begin(), data.end())](
                                                          GCancellable* cancellable) { return storeItem(data, name, cancellable); });
}

bool SecretKeychain::remove(std::string_view name) {
    return runBounded<bool>(*calls_, timeout_, false, [name = std::string(name)](GCancellable* cancellable) {
        return removeItems(name, cancellable);
    });
}

void SecretKeychain::saveAsync(Bytes data, std::string name, Written written) {
    post(*calls_, timeout_, std::move(written), [name = std::move(name), data = std::move(data)](GCancellable* cancellable) {
        return storeItem(data, name, cancellable);
    });
}

void SecretKeychain::finishWrites() {
    // Calls run in order: an empty one's turn comes after every write queued before it.
    calls_->run(timeout_, [](GCancellable*) {});
}

void SecretKeychain::removeAsync(std::string name, Written written) {
    post(*calls_, timeout_, std::move(written),
         [name = std::move(name)](GCancellable* cancellable) { return removeItems(name, cancellable); });
}

}  // namespace brivel
