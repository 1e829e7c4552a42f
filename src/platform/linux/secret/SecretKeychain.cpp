#include "platform/linux/secret/SecretKeychain.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/DescriptorReserve.hpp"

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

// The result of one asynchronous step, kept by its callback even when nobody waits any more.
struct Arrival {
    GAsyncResult* result = nullptr;
    ~Arrival() {
        if (result) g_object_unref(result);
    }
};
using ArrivalPtr = std::shared_ptr<Arrival>;

void arrived(GObject*, GAsyncResult* result, gpointer data) {
    auto* arrival = static_cast<ArrivalPtr*>(data);
    (*arrival)->result = G_ASYNC_RESULT(g_object_ref(result));
    delete arrival;
}

void wake(GCancellable*, gpointer context) { g_main_context_wakeup(static_cast<GMainContext*>(context)); }

using Begin = std::function<void(GAsyncReadyCallback, gpointer)>;

}  // namespace

// Lives as long as the keychain and the calls it queued. The service is touched only by the
// thread that owns the context, one call at a time.
struct SecretKeychainSession {
    // Reaching the service may take a socket to the bus and, the first time in the process, the
    // bus worker's wake-up descriptor; making the context takes one too.
    static constexpr int kReachDescriptors = 2;

    std::mutex making;             // for the context, made by the first call that can
    GMainContext* context = nullptr;
    SecretService* service = nullptr;
    DescriptorReserve reserve{kReachDescriptors};

    SecretKeychainSession() { makeContext(); }
    ~SecretKeychainSession() {
        if (service) g_object_unref(service);
        if (context) g_main_context_unref(context);
    }
    SecretKeychainSession(const SecretKeychainSession&) = delete;
    SecretKeychainSession& operator=(const SecretKeychainSession&) = delete;

    // A context is a descriptor, and GLib aborts when it cannot get one: it is made from the
    // reserve, or not at all. False while there is none.
    bool makeContext() {
        std::lock_guard lock(making);
        if (context) return true;
        if (!reserve.release()) return false;
        context = g_main_context_new();
        reserve.retake();
        return true;
    }

    // Runs `work` as the context's owner, with the context as the thread's default so that
    // libsecret and GDBus deliver their results to it; `fallback` when there is no context yet or
    // another thread still owns it (a call left behind at its bound, still returning).
    template <class T>
    T run(T fallback, const std::function<T()>& work) {
        if (!makeContext() || !g_main_context_acquire(context)) return fallback;
        g_main_context_push_thread_default(context);
        T result = work();
        g_main_context_pop_thread_default(context);
        g_main_context_release(context);
        return result;
    }

    // Starts one asynchronous step and runs the context until its result comes or the call is
    // cancelled at its bound. The result, or none when cancelled first: a result that comes
    // later is dropped by the context's next run.
    template <class T, class Finish>
    T await(GCancellable* cancellable, T fallback, const Begin& begin, Finish finish) {
        auto arrival = std::make_shared<Arrival>();
        const gulong waking = g_cancellable_connect(cancellable, G_CALLBACK(wake), context, nullptr);
        begin(arrived, new ArrivalPtr(arrival));
        while (!arrival->result && !g_cancellable_is_cancelled(cancellable)) g_main_context_iteration(context, TRUE);
        g_cancellable_disconnect(cancellable, waking);
        if (!arrival->result) return fallback;
        return finish(arrival->result);
    }

    // The Secret Service, reached once and kept; none when it cannot be reached now (no bus, no
    // service, no descriptor to spare).
    SecretService* reach(GCancellable* cancellable) {
        if (service) return service;
        if (!reserve.release()) return nullptr;
        ErrorHolder failure;
        service = await<SecretService*>(
            cancellable, nullptr,
            [&](GAsyncReadyCallback done, gpointer data) {
                secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, done, data);
            },
            [&](GAsyncResult* result) { return secret_service_get_finish(result, &failure.error); });
        reserve.retake();
        return service;
    }

    // After a failed step: a service or bus that went away is reached anew by the next call
    // (libsecret keeps the service it made for the process: that goes too).
    void failed(const GError* error) {
        if (!error || !service) return;
        const bool gone = error->domain == G_DBUS_ERROR || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
        if (!gone) return;
        g_object_unref(std::exchange(service, nullptr));
        secret_service_disconnect();
    }
};

namespace {

using Session = SecretKeychainSession;

// A lookup finds nothing in a locked collection; the item is only missing when the service's own
// search, which lists locked items too, finds nothing either. (Asked over D-Bus directly: the
// search needs no item objects.)
bool itemExists(Session& session, SecretService* service, GHashTable* attributes, GCancellable* cancellable) {
    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    GHashTableIter iterator;
    gpointer key, value;
    g_hash_table_iter_init(&iterator, attributes);
    while (g_hash_table_iter_next(&iterator, &key, &value))
        g_variant_builder_add(&query, "{ss}", static_cast<const char*>(key), static_cast<const char*>(value));
    GVariant* arguments = g_variant_ref_sink(g_variant_new("(a{ss})", &query));
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    ErrorHolder failure;
    GVariant* reply = session.await<GVariant*>(
        cancellable, nullptr,
        [&](GAsyncReadyCallback done, gpointer data) {
            g_dbus_connection_call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                   "org.freedesktop.Secret.Service", "SearchItems", arguments, G_VARIANT_TYPE("(aoao)"),
                                   G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done, data);
        },
        [&](GAsyncResult* result) { return g_dbus_connection_call_finish(bus, result, &failure.error); });
    g_variant_unref(arguments);
    session.failed(failure.error);
    if (!reply) return true;
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const bool exists = g_variant_n_children(unlocked) + g_variant_n_children(locked) > 0;
    g_variant_unref(locked);
    g_variant_unref(unlocked);
    g_variant_unref(reply);
    return exists;
}

Keychain::Read lookUp(Session& session, const std::string& name, GCancellable* cancellable) {
    SecretService* service = session.reach(cancellable);
    if (!service) return Keychain::Read::failed();
    Attributes attributes(name);
    ErrorHolder failure;
    bool answered = false;
    SecretValue* value = session.await<SecretValue*>(
        cancellable, nullptr,
        [&](GAsyncReadyCallback done, gpointer data) {
            secret_service_lookup(service, schema(), attributes.table, cancellable, done, data);
        },
        [&](GAsyncResult* result) {
            answered = true;
            return secret_service_lookup_finish(service, result, &failure.error);
        });
    if (!answered || failure.error) {
        if (value) secret_value_unref(value);
        session.failed(failure.error);
        return Keychain::Read::failed();
    }
    if (!value)
        return itemExists(session, service, attributes.table, cancellable) ? Keychain::Read::failed()
                                                                           : Keychain::Read::missing();
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
    secret_value_unref(value);
    return Keychain::Read::found(std::move(bytes));
}

// Gives the value to the one unlocked item among those found and deletes the others. When every
// one stays locked the save fails: a new item beside them would be a second one for the name.
bool replaceItems(Session& session, GList* items, SecretValue* value, GCancellable* cancellable) {
    SecretItem* kept = nullptr;
    for (GList* entry = items; entry && !kept; entry = entry->next)
        if (!secret_item_get_locked(static_cast<SecretItem*>(entry->data))) kept = static_cast<SecretItem*>(entry->data);
    if (!kept) return false;
    ErrorHolder failure;
    const bool stored = session.await<bool>(
        cancellable, false,
        [&](GAsyncReadyCallback done, gpointer data) { secret_item_set_secret(kept, value, cancellable, done, data); },
        [&](GAsyncResult* result) { return secret_item_set_secret_finish(kept, result, &failure.error); });
    session.failed(failure.error);
    if (!stored || failure.error) return false;
    // Duplicates left by earlier saves go, so the next load reads the updated item.
    for (GList* entry = items; entry; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (item == kept) continue;
        ErrorHolder ignored;
        session.await<bool>(
            cancellable, false,
            [&](GAsyncReadyCallback done, gpointer data) { secret_item_delete(item, cancellable, done, data); },
            [&](GAsyncResult* result) { return secret_item_delete_finish(item, result, &ignored.error); });
    }
    return true;
}

// Updates the item stored under the name, whatever schema wrote it (another tool, an older
// version of this program), and adds one only when there is none: a save leaves exactly one item.
bool storeItem(Session& session, const Bytes& data, const std::string& name, GCancellable* cancellable) {
    SecretService* service = session.reach(cancellable);
    if (!service) return false;
    Attributes attributes(name);
    ErrorHolder failure;
    bool answered = false;
    // The schema does not ask for its own name, so the search finds items of every schema.
    GList* items = session.await<GList*>(
        cancellable, nullptr,
        [&](GAsyncReadyCallback done, gpointer data) {
            secret_service_search(service, schema(), attributes.table,
                                  SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), cancellable, done, data);
        },
        [&](GAsyncResult* result) {
            answered = true;
            return secret_service_search_finish(service, result, &failure.error);
        });
    bool stored = false;
    if (answered && !failure.error) {
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), gssize(data.size()),
                                              "application/octet-stream");
        if (items) {
            stored = replaceItems(session, items, value, cancellable);
        } else {
            const std::string label = std::string(Keychain::service) + " " + name;
            stored = session.await<bool>(
                cancellable, false,
                [&](GAsyncReadyCallback done, gpointer data) {
                    secret_service_store(service, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                         label.c_str(), value, cancellable, done, data);
                },
                [&](GAsyncResult* result) { return secret_service_store_finish(service, result, &failure.error); });
        }
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    session.failed(failure.error);
    return stored && !failure.error;
}

// Removes every item stored under the name, whatever its schema.
bool removeItems(Session& session, const std::string& name, GCancellable* cancellable) {
    SecretService* service = session.reach(cancellable);
    if (!service) return false;
    Attributes attributes(name);
    ErrorHolder failure;
    bool answered = false;
    session.await<bool>(
        cancellable, false,
        [&](GAsyncReadyCallback done, gpointer data) {
            secret_service_clear(service, schema(), attributes.table, cancellable, done, data);
        },
        [&](GAsyncResult* result) {
            answered = true;
            // False with no error when nothing matched: removing nothing is no failure.
            return secret_service_clear_finish(service, result, &failure.error);
        });
    session.failed(failure.error);
    return answered && failure.error == nullptr;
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

SecretKeychain::SecretKeychain(double timeout)
    : timeout_(timeout), session_(std::make_shared<SecretKeychainSession>()), calls_(std::make_unique<BoundedCallQueue>()) {}

SecretKeychain::~SecretKeychain() = default;

Keychain::Read SecretKeychain::load(std::string_view name) {
    return runBounded<Read>(*calls_, timeout_, Read::failed(),
                            [session = session_, name = std::string(name)](GCancellable* cancellable) {
                                return session->run<Read>(Read::failed(), [&] { return lookUp(*session, name, cancellable); });
                            });
}

bool SecretKeychain::save(ByteView data, std::string_view name) {
    return runBounded<bool>(*calls_, timeout_, false,
                            [session = session_, name = std::string(name), data = Bytes(data.begin(), data.end())](
                                GCancellable* cancellable) {
                                return session->run<bool>(false, [&] { return storeItem(*session, data, name, cancellable); });
                            });
}

bool SecretKeychain::remove(std::string_view name) {
    return runBounded<bool>(*calls_, timeout_, false, [session = session_, name = std::string(name)](GCancellable* cancellable) {
        return session->run<bool>(false, [&] { return removeItems(*session, name, cancellable); });
    });
}

void SecretKeychain::saveAsync(Bytes data, std::string name, Written written) {
    post(*calls_, timeout_, std::move(written),
         [session = session_, name = std::move(name), data = std::move(data)](GCancellable* cancellable) {
             return session->run<bool>(false, [&] { return storeItem(*session, data, name, cancellable); });
         });
}

void SecretKeychain::finishWrites() {
    // Calls run in order: an empty one's turn comes after every write queued before it.
    calls_->run(timeout_, [](GCancellable*) {});
}

void SecretKeychain::removeAsync(std::string name, Written written) {
    post(*calls_, timeout_, std::move(written), [session = session_, name = std::move(name)](GCancellable* cancellable) {
        return session->run<bool>(false, [&] { return removeItems(*session, name, cancellable); });
    });
}

}  // namespace brivel
