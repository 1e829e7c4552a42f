/*
 * Exercises SecretKeychain against a live Secret Service keyring: raw byte storage, replacing
 * items whatever schema wrote them, queued writes and their reports, and an AccountStore keeping
 * its identity across starts. Keyring tests skip without a test keyring and fail instead on CI.
 * itemsNamed reads the service over D-Bus directly, so item counts include items of every schema.
 * Tests that need a broken environment (no bus, a silent bus, no free descriptors) run a DISABLED_
 * child test in a separate process with changed variables or limits, so the parent test process is
 * left untouched.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "AccountFixtures.hpp"
#include "support/process/ChildProcess.hpp"
#include "support/process/DescriptorHog.hpp"
#include "platform/linux/secret/SecretKeychain.hpp"

using namespace brivel;
using namespace brivel::testing;

namespace {

// The variable's presence is the only signal that a test keyring is running; its value is not
// read.
bool keyringAvailable() { return std::getenv("BRIVEL_TEST_KEYRING") != nullptr; }

// The do/while wrapper makes the macro act as one statement. The early return from FAIL or
// GTEST_SKIP ends the calling test body.
#define REQUIRE_KEYRING()                                                                                  \
    do {                                                                                                   \
        if (!keyringAvailable()) {                                                                         \
            const char* ci = std::getenv("CI");                                                            \
            if (ci && std::string(ci) == "true") FAIL() << "no test keyring: start it with start_keyring"; \
            GTEST_SKIP() << "no test keyring (scripts/lib/services.sh start_keyring)";                     \
        }                                                                                                  \
    } while (0)

// The attributes of every item stored under (service, account), whatever schema wrote it, asked
// of the Secret Service over D-Bus.
std::vector<std::map<std::string, std::string>> itemsNamed(const std::string& account) {
    // Left empty on any failure, so callers comparing sizes fail too instead of reading stale
    // data.
    std::vector<std::map<std::string, std::string>> out;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return out;
    }
    // Each call waits at most 5000 ms. A failed call is recorded as a test failure and returns
    // null, and the shared error is cleared so the next call can reuse it.
    auto call = [&](const char* path, const char* interface, const char* method, GVariant* arguments) {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, arguments,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << method << ": " << error->message;
            g_clear_error(&error);
        }
        return reply;
    };
    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    // The search names only service and account, not xdg:schema, so items written under any schema
    // match.
    g_variant_builder_add(&query, "{ss}", "service", Keychain::service);
    g_variant_builder_add(&query, "{ss}", "account", account.c_str());
    if (GVariant* found = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                               g_variant_new("(a{ss})", &query))) {
        GVariantIter* unlocked = nullptr;
        GVariantIter* locked = nullptr;
        // The reply carries two object-path lists, unlocked and locked items. Both are walked so
        // locked items are counted too.
        g_variant_get(found, "(aoao)", &unlocked, &locked);
        const char* path = nullptr;
        for (GVariantIter* list : {unlocked, locked}) {
            // With "&o" the path points into the variant, so it must not be freed.
            while (g_variant_iter_next(list, "&o", &path)) {
                GVariant* property = call(path, "org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"));
                // An item whose attributes cannot be read is skipped; call has already recorded
                // the failure.
                if (!property) continue;
                GVariant* attributes = nullptr;
                g_variant_get(property, "(v)", &attributes);
                std::map<std::string, std::string> entry;
                GVariantIter iterator;
                const char *key = nullptr, *value = nullptr;
                g_variant_iter_init(&iterator, attributes);
                while (g_variant_iter_next(&iterator, "{&s&s}", &key, &value)) entry[key] = value;
                out.push_back(entry);
                g_variant_unref(attributes);
                g_variant_unref(property);
            }
            // Each iterator from g_variant_get is owned here and freed once its list is exhausted.
            g_variant_iter_free(list);
        }
        g_variant_unref(found);
    }
    g_object_unref(bus);
    return out;
}

// The pid suffix keeps test processes running at the same time from sharing items.
std::string uniqueName(const std::string& base) { return base + "-" + std::to_string(getpid()); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(SecretKeychain, StoresRawBytesAndTellsMissingItemsApart) {
    REQUIRE_KEYRING();
    SecretKeychain keychain;
    const auto name = uniqueName("raw");
    EXPECT_EQ(keychain.load(name).status, Keychain::Read::Status::missing);

    // Zero and high bytes check that the value is stored as raw bytes, not as text cut at a NUL.
    const Bytes binary = {0x00, 0xff, 0x10, 0x00, 0x80, 0x7f};
    ASSERT_TRUE(keychain.save(binary, name));
    auto read = keychain.load(name);
    ASSERT_TRUE(read.isFound());
    EXPECT_EQ(read.data, binary);

    // A second save replaces the item in place.
    ASSERT_TRUE(keychain.save(bytesOf("second"), name));
    EXPECT_EQ(keychain.load(name).data, bytesOf("second"));
    // After two saves under one name, exactly one item exists: the second replaced the first.
    const auto items = itemsNamed(name);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("service"), "com.marbleway.brivel");
    EXPECT_EQ(items[0].at("account"), name);
    EXPECT_EQ(items[0].at("xdg:schema"), "com.marbleway.brivel");

    // An empty value is still an item.
    ASSERT_TRUE(keychain.save({}, name));
    read = keychain.load(name);
    EXPECT_TRUE(read.isFound());
    EXPECT_TRUE(read.data.empty());

    EXPECT_TRUE(keychain.remove(name));
    EXPECT_EQ(keychain.load(name).status, Keychain::Read::Status::missing);
    // Removing a name that is already gone still returns true.
    EXPECT_TRUE(keychain.remove(name));  // removing nothing is not a failure
    EXPECT_TRUE(itemsNamed(name).empty());
}

// An item under the same service and account written under another schema: by another tool, or
// by an older version of this program.
void storeUnderAnotherSchema(const std::string& name, const std::string& value) {
    // Mirrors our attribute names, service and account, under a different schema name. The null
    // entry ends the attribute list.
    static const SecretSchema other = {
        "org.example.other-tool",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    GError* error = nullptr;
    // Stored in the default collection with plain-text libsecret, bypassing SecretKeychain
    // entirely.
    const bool stored = secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "other tool", value.c_str(),
                                                   nullptr, &error, "service", Keychain::service, "account",
                                                   name.c_str(), nullptr);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    EXPECT_TRUE(stored);
}

TEST(SecretKeychain, ASaveLeavesOneItemWhateverSchemaWroteTheOthers) {
    REQUIRE_KEYRING();
    SecretKeychain keychain;
    struct Case {
        const char* what;
        bool ours;   // an item of our own schema is there too
    };
    // The first case has only the foreign item. The second has ours beside it, so the save must
    // clear two items.
    for (const Case c : {Case{"another schema's item", false}, Case{"ours beside another schema's", true}}) {
        SCOPED_TRACE(c.what);
        const auto name = uniqueName("schema");
        if (c.ours) {
            ASSERT_TRUE(keychain.save(bytesOf("ours"), name));
        }
        storeUnderAnotherSchema(name, "theirs");
        // Before our save, both items are there side by side, and a load still finds a value.
        ASSERT_EQ(itemsNamed(name).size(), c.ours ? 2u : 1u);
        EXPECT_TRUE(keychain.load(name).isFound());

        ASSERT_TRUE(keychain.save(bytesOf("new"), name));
        // A save removes the foreign item and rewrites ours. A second save confirms the count
        // stays at one.
        EXPECT_EQ(itemsNamed(name).size(), 1u);
        EXPECT_EQ(keychain.load(name).data, bytesOf("new"));
        ASSERT_TRUE(keychain.save(bytesOf("newer"), name));
        EXPECT_EQ(itemsNamed(name).size(), 1u);
        EXPECT_EQ(keychain.load(name).data, bytesOf("newer"));

        // A foreign item stored again must be taken by remove as well.
        storeUnderAnotherSchema(name, "theirs again");
        EXPECT_TRUE(keychain.remove(name));
        EXPECT_TRUE(itemsNamed(name).empty()) << "a removal takes every schema's item";
    }
}

// Queued writes reach the keyring in order, before any call made after them, and report on the
// queue they name.
TEST(SecretKeychain, QueuedWritesLandInOrderAndReportOnTheirQueue) {
    REQUIRE_KEYRING();
    SecretKeychain keychain;
    const auto name = uniqueName("queued");
    auto queue = std::make_shared<ManualQueue>("main");
    std::vector<std::string> reports;
    auto report = [&](std::string what) {
        // Written pairs a report with the queue it must run on. The check inside proves the report
        // is delivered there.
        return Keychain::Written{queue, [&reports, what, queue](bool stored) {
                                     EXPECT_TRUE(queue->isCurrent());
                                     reports.push_back(what + (stored ? " stored" : " refused"));
                                 }};
    };
    keychain.saveAsync(bytesOf("first"), name, report("save"));
    keychain.removeAsync(name, report("remove"));
    keychain.saveAsync(bytesOf("second"), name, report("save again"));
    // A blocking load waits behind the three queued writes, so it sees the last save, not the
    // first.
    EXPECT_EQ(keychain.load(name).data, bytesOf("second"));
    // An empty Written asks for no report; this write still lands before the next remove.
    keychain.saveAsync(bytesOf("third"), name, {});
    keychain.removeAsync(name, report("remove again"));
    EXPECT_EQ(keychain.load(name).status, Keychain::Read::Status::missing);
    // Reports are only queued on the manual queue, so none arrive until it runs.
    queue->runUntilIdle();
    EXPECT_EQ(reports, (std::vector<std::string>{"save stored", "remove stored", "save again stored",
                                                 "remove again stored"}));
    EXPECT_TRUE(itemsNamed(name).empty());
}

// A program about to exit waits for its queued writes; its keychain goes with it.
TEST(SecretKeychain, FinishWritesWaitsForEveryQueuedWrite) {
    REQUIRE_KEYRING();
    const auto name = uniqueName("exit");
    {
        // The keychain is destroyed right after finishWrites, so every write must already be done
        // when that returns.
        SecretKeychain keychain;
        for (int i = 0; i < 5; ++i) keychain.saveAsync(bytesOf("value " + std::to_string(i)), name, {});
        keychain.finishWrites();
    }
    EXPECT_EQ(itemsNamed(name).size(), 1u);
    SecretKeychain reader;
    // Five saves under one name leave the last value.
    EXPECT_EQ(reader.load(name).data, bytesOf("value 4"));
    reader.remove(name);
}

TEST(SecretKeychain, ItemsOfOtherNamesAreSeparate) {
    REQUIRE_KEYRING();
    SecretKeychain keychain;
    const auto first = uniqueName("first"), second = uniqueName("second");
    ASSERT_TRUE(keychain.save(bytesOf("1"), first));
    ASSERT_TRUE(keychain.save(bytesOf("2"), second));
    EXPECT_EQ(keychain.load(first).data, bytesOf("1"));
    keychain.remove(first);
    EXPECT_EQ(keychain.load(second).data, bytesOf("2"));
    keychain.remove(second);
}

TEST(SecretKeychain, AccountStoreKeepsItsIdentityAndSignInAcrossStarts) {
    REQUIRE_KEYRING();
    auto keychain = std::make_shared<SecretKeychain>();
    // Starts from an empty keyring for the store's four items, so the first create makes a fresh
    // identity.
    for (const char* item : {Keychain::deviceIDItem, Keychain::keyItem, Keychain::tokenItem, Keychain::snapshotItem})
        keychain->remove(item);

    StoreFixture first;
    // Drops the fixture's own keychain; every store below shares the real one instead.
    first.keychain = nullptr;
    auto store = AccountStore::create({first.main, keychain, nullptr, first.transport});
    const auto snapshot = snapshotWith(store->deviceID(), {device(store->deviceID(), AccountDevice::Platform::mac)});
    first.transport->script("GET /api/account", 200, json::dump(snapshot.toJson()));
    // The token is written straight to the keychain, as if a sign-in had stored it.
    ASSERT_TRUE(keychain->save(bytesOf("T1"), Keychain::tokenItem));

    auto again = AccountStore::create({first.main, keychain, nullptr, first.transport});
    EXPECT_EQ(again->deviceID(), store->deviceID());
    EXPECT_EQ(again->publicKey(), store->publicKey());
    EXPECT_EQ(again->token(), "T1");
    // The transport was only scripted, never called, so no snapshot has been stored yet.
    EXPECT_FALSE(again->snapshot());
    // set is called on the main queue, and running that queue lets the snapshot's write complete.
    first.main->async([&] { again->set(snapshot); });
    first.main->runUntilIdle();

    // A third start reads back both token and snapshot, so it counts as signed in.
    auto third = AccountStore::create({first.main, keychain, nullptr, first.transport});
    EXPECT_TRUE(third->signedIn());
    EXPECT_EQ(third->snapshot(), snapshot);
    // clearLocal drops token and snapshot but keeps the device id, so the identity survives
    // signing out.
    first.main->async([&] { third->clearLocal(); });
    first.main->runUntilIdle();
    EXPECT_EQ(keychain->load(Keychain::tokenItem).status, Keychain::Read::Status::missing);
    EXPECT_EQ(keychain->load(Keychain::snapshotItem).status, Keychain::Read::Status::missing);
    EXPECT_TRUE(keychain->load(Keychain::deviceIDItem).isFound());
}

// Without any session bus every call fails at once; the store starts signed out with an identity
// for this run and writes nothing.
TEST(SecretKeychain, NoSessionBusFailsFast) {
    // Empty variables leave libsecret no session bus to find. The DISABLED_ prefix keeps the child
    // test out of a normal run.
    EXPECT_TRUE(runInChild("SecretKeychainChild.DISABLED_NoBus",
                           {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}, {"XDG_RUNTIME_DIR", ""}}));
}

TEST(SecretKeychainChild, DISABLED_NoBus) {
    auto keychain = std::make_shared<SecretKeychain>();
    const auto start = std::chrono::steady_clock::now();
    // A failed read is reported as failed, not missing, so callers do not treat it as an empty
    // keyring.
    EXPECT_TRUE(keychain->load(Keychain::deviceIDItem).isFailed());
    EXPECT_FALSE(keychain->save(bytesOf("x"), "anything"));
    EXPECT_FALSE(keychain->remove("anything"));
    auto queue = std::make_shared<ManualQueue>("main");
    std::optional<bool> stored;
    keychain->saveAsync(bytesOf("x"), "anything", {queue, [&](bool result) { stored = result; }});
    // The load is queued after the save, so it also fails only after the write has been tried.
    EXPECT_TRUE(keychain->load("anything").isFailed());  // after the write, in order
    queue->runUntilIdle();
    EXPECT_EQ(stored, false);
    StoreFixture fixture;
    auto store = AccountStore::create({fixture.main, keychain, nullptr, fixture.transport});
    // With the keychain failing, the store still makes a device id and a 32-byte public key to use
    // for this run.
    EXPECT_FALSE(store->deviceID().empty());
    EXPECT_EQ(store->publicKey().size(), 32u);
    EXPECT_FALSE(store->token());
    EXPECT_LT(secondsSince(start), 4.0) << "a missing bus must not wait for the 5 s deadline";
}

// A bus that accepts the connection and then never answers: every call ends at its deadline.
TEST(SecretKeychain, SilentBusEndsAtTheDeadline) {
    // A Unix socket that listens but is never accepted: the kernel completes the connection, and
    // then nothing answers.
    const std::string path = "/tmp/brivel-silent-bus-" + std::to_string(getpid());
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies one byte fewer than the field, so the zeroed address keeps a terminating NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    EXPECT_TRUE(runInChild("SecretKeychainChild.DISABLED_SilentBus",
                           {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path}, {"DISPLAY", ""}}));
    ::close(listener);
    ::unlink(path.c_str());
}

TEST(SecretKeychainChild, DISABLED_SilentBus) {
    // With 0.5 passed to the constructor, the two calls below must together still finish within
    // the 4 s bound.
    SecretKeychain keychain(0.5);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(keychain.load("anything").isFailed());
    EXPECT_FALSE(keychain.save(bytesOf("x"), "anything"));
    EXPECT_LT(secondsSince(start), 4.0);
}

// Out of descriptors, the keychain keeps working on what it already holds; one made while there
// are none fails its calls, silently, until descriptors come back. (libsecret's blocking calls
// each made a main context, a descriptor, and GLib aborted the process when it could not.)
TEST(SecretKeychain, RunningOutOfDescriptorsCostsNoMoreThanFailedCalls) {
    REQUIRE_KEYRING();
    if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer cannot check calls without descriptors";
    // The limit and the hog live in the child, so this test process keeps its descriptors.
    EXPECT_TRUE(runInChild("SecretKeychainChild.DISABLED_OutOfDescriptors", {}));
}


TEST(SecretKeychainChild, DISABLED_OutOfDescriptors) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit drops to 128, or to the hard limit if that is lower, so the hog can use up
    // every descriptor quickly.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 128);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    const auto name = uniqueName("descriptors");
    auto working = std::make_shared<SecretKeychain>();
    // This first save makes the working keychain connect while descriptors are still free.
    ASSERT_TRUE(working->save(bytesOf("before"), name));  // the service is reached

    // The hog holds every remaining descriptor until release; exhausted confirms none is left.
    DescriptorHog hog;
    ASSERT_TRUE(DescriptorHog::exhausted());
    // A keychain already at work needs no new descriptor.
    EXPECT_TRUE(working->save(bytesOf("during"), name));
    EXPECT_EQ(working->load(name).data, bytesOf("during"));
    auto queue = std::make_shared<ManualQueue>("main");
    std::optional<bool> stored;
    working->saveAsync(bytesOf("queued"), name, {queue, [&](bool result) { stored = result; }});
    // finishWrites blocks until the queued save is done, so running the queue then delivers its
    // report.
    working->finishWrites();
    queue->runUntilIdle();
    EXPECT_EQ(stored, true);

    // One made now has no context to run on and no reserve to make it from: its calls fail.
    SecretKeychain late;
    EXPECT_TRUE(late.load(name).isFailed());
    EXPECT_FALSE(late.save(bytesOf("refused"), name));
    stored.reset();
    late.saveAsync(bytesOf("refused"), name, {queue, [&](bool result) { stored = result; }});
    late.finishWrites();
    queue->runUntilIdle();
    EXPECT_EQ(stored, false);
    // The working keychain still reads the value from before, so the late keychain's refused
    // writes changed nothing.
    EXPECT_EQ(working->load(name).data, bytesOf("queued")) << "a failed call changes nothing";

    // Descriptors come back: the next save goes through.
    hog.release();
    // Once descriptors are free, the same late keychain succeeds without being recreated.
    EXPECT_TRUE(late.save(bytesOf("after"), name));
    EXPECT_EQ(working->load(name).data, bytesOf("after"));
    EXPECT_TRUE(working->remove(name));
}
