/*
 * Tests an account store: how it builds its identity and sign-in state from keychain items when
 * created, what it publishes and saves on set and clearLocal, how it derives device lists, and
 * that keychain writes neither hold the main queue or transport thread nor land out of order. Most
 * tests build a StoreFixture with a fake keychain, settings and transport, create the store, drive
 * it through the fixture's main queue with runUntilIdle, then check the keychain's recorded writes
 * and calls. The slow-keyring fixture uses a real thread queue and a keychain that holds writes,
 * so timing and pending writes can be checked before the writes are released.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "AccountFixtures.hpp"

using namespace brivel;
using namespace brivel::testing;
using ::testing::Contains;
using ::testing::Not;

namespace {

// How a test prepares one keychain item: absent is never put, present holds a valid value,
// unreadable makes reads fail, and rejected holds bytes that read back but fail the store's checks
// (text that is not UTF-8, a key of the wrong length).
enum class Item { absent, present, unreadable, rejected };

// One row of the identity table: the state of the id and key items, whether settings supply
// hostID, and the device id, key outcome and exact keychain writes the store must produce.
struct IdentityCase {
    const char* what;
    Item deviceID;
    Item key;
    bool hostIDSetting;
    std::string expectedID;  // "uuid": a fresh upper-case UUID
    // True when the store's public key equals the one derived from kStoredKey, i.e. the stored key
    // item was used rather than a new one.
    bool keyKept;
    std::vector<std::string> expectedWrites;
};

// A fixed 32-byte private key put as the present key item; tests compare by deriving its X25519
// public key.
const Bytes kStoredKey(32, 0x42);

// 8-4-4-4-12 upper-case hex digits of a version 4 UUID.
bool isUpperCaseUUID(const std::string& text) {
    // 36 characters are 32 hex digits plus four dashes.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Dashes sit exactly at 8, 13, 18 and 23, giving the 8-4-4-4-12 groups; a dash anywhere
        // else, or a digit at those places, fails.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-')) return false;
        // Only 0-9 and A-F pass, so lower-case hex is rejected as well.
        if (!dash && !std::isdigit(static_cast<unsigned char>(text[i])) && (text[i] < 'A' || text[i] > 'F')) return false;
    }
    // Index 14 is the version digit, which must be 4, and index 19 the variant digit, which must
    // be one of 8, 9, A or B.
    return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

}  // namespace

// Each row sets up the keychain and settings, creates a store, and checks its id, key and writes.
// Rejected items are overwritten with fresh values; unreadable ones lead to no writes at all, even
// when a fresh id or key is made.
TEST(AccountStoreCreation, IdentityFromEachCombinationOfItems) {
    const std::vector<IdentityCase> cases = {
        {"both stored", Item::present, Item::present, true, "DEV-1", true, {}},
        {"first start with hostID", Item::absent, Item::absent, true, "HOST-9", false,
         {"save account-device-id", "save account-key"}},
        {"first start without hostID", Item::absent, Item::absent, false, "uuid", false,
         {"save account-device-id", "save account-key"}},
        {"id not UTF-8, key of 31 bytes", Item::rejected, Item::rejected, true, "HOST-9", false,
         {"save account-device-id", "save account-key"}},
        // An item that could not be read may still hold the real identity: use a new one for this
        // run but never write it over the item.
        {"both unreadable", Item::unreadable, Item::unreadable, true, "HOST-9", false, {}},
        {"id unreadable, key stored", Item::unreadable, Item::present, false, "uuid", true, {}},
        {"id stored, key unreadable", Item::present, Item::unreadable, false, "DEV-1", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture per row, so items and recorded writes never carry over between cases.
        StoreFixture fixture;
        auto& keychain = *fixture.keychain;
        if (c.deviceID == Item::present) keychain.putText(Keychain::deviceIDItem, "DEV-1");
        if (c.deviceID == Item::rejected) keychain.put(Keychain::deviceIDItem, {0xff, 0xfe});
        if (c.deviceID == Item::unreadable) keychain.failReads(Keychain::deviceIDItem);
        if (c.key == Item::present) keychain.put(Keychain::keyItem, kStoredKey);
        if (c.key == Item::rejected) keychain.put(Keychain::keyItem, Bytes(31, 1));
        if (c.key == Item::unreadable) keychain.failReads(Keychain::keyItem);
        // Settings are replaced before makeStore, so the store can take hostID as its id when no
        // usable stored id exists.
        if (c.hostIDSetting) fixture.settings = std::make_shared<FakeSettings>(std::map<std::string, std::string, std::less<>>{{"hostID", "HOST-9"}});

        auto store = fixture.makeStore();
        // "uuid" rows cannot name the exact id, so only its form is checked; the id is streamed on
        // failure.
        if (c.expectedID == "uuid")
            EXPECT_TRUE(isUpperCaseUUID(store->deviceID())) << store->deviceID();
        else
            EXPECT_EQ(store->deviceID(), c.expectedID);
        // Derives the public key kStoredKey would give; keyKept says whether the store's key must
        // match it.
        const auto storedPair = crypto::X25519KeyPair::fromPrivateKey(kStoredKey);
        EXPECT_EQ(store->publicKey() == storedPair->publicKey, c.keyKept);
        // writes() is an ordered list of "save <item>" and "remove <item>" entries; an empty
        // expectation means the store wrote nothing.
        EXPECT_EQ(keychain.writes(), c.expectedWrites);
        // No row puts a token item, so every store here starts without a token and signed out.
        EXPECT_FALSE(store->token());
        EXPECT_FALSE(store->signedIn());

        // What was written is what the next start reads.
        if (!c.expectedWrites.empty()) {
            // A second store on the same fixture reads the keychain the first one wrote, so id and
            // key must match.
            auto again = fixture.makeStore();
            EXPECT_EQ(again->deviceID(), store->deviceID());
            EXPECT_EQ(again->publicKey(), store->publicKey());
        }
    }
}

// An empty string stored as the id is kept as the id, and no new id is saved over it.
TEST(AccountStoreCreation, EmptyStoredIdIsKept) {
    StoreFixture fixture;
    fixture.keychain->putText(Keychain::deviceIDItem, "");
    EXPECT_EQ(fixture.makeStore()->deviceID(), "");
    EXPECT_THAT(fixture.keychain->writes(), Not(Contains("save account-device-id")));
}

// Rows vary the token and snapshot items. The snapshot item is only loaded when a non-empty,
// readable, UTF-8 token exists, and a snapshot counts only if it still decodes.
TEST(AccountStoreCreation, SignInFromTokenAndSnapshotItems) {
    const auto snapshot = snapshotWith("DEV-1", {device("DEV-1", AccountDevice::Platform::mac)});
    const std::string snapshotText = json::dump(snapshot.toJson());
    struct Case {
        const char* what;
        Item token;
        std::string tokenText;
        Item stored;
        std::string storedText;
        bool hasToken;
        bool hasSnapshot;
        bool snapshotRead;
    };
    const std::vector<Case> cases = {
        {"token and snapshot", Item::present, "T1", Item::present, snapshotText, true, true, true},
        {"token, no snapshot", Item::present, "T1", Item::absent, "", true, false, true},
        {"token, unreadable snapshot", Item::present, "T1", Item::unreadable, "", true, false, true},
        {"token, snapshot that no longer decodes", Item::present, "T1", Item::present, R"({"user":{}})", true, false, true},
        {"empty token", Item::present, "", Item::present, snapshotText, false, false, false},
        {"token not UTF-8", Item::rejected, "", Item::present, snapshotText, false, false, false},
        {"no token", Item::absent, "", Item::present, snapshotText, false, false, false},
        {"unreadable token", Item::unreadable, "", Item::present, snapshotText, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreFixture fixture;
        auto& keychain = *fixture.keychain;
        keychain.putText(Keychain::deviceIDItem, "DEV-1");
        if (c.token == Item::present) keychain.putText(Keychain::tokenItem, c.tokenText);
        // Bytes the row labels as not UTF-8, so the token reads back but is rejected.
        if (c.token == Item::rejected) keychain.put(Keychain::tokenItem, {0xc3, 0x28});
        if (c.token == Item::unreadable) keychain.failReads(Keychain::tokenItem);
        if (c.stored == Item::present) keychain.putText(Keychain::snapshotItem, c.storedText);
        if (c.stored == Item::unreadable) keychain.failReads(Keychain::snapshotItem);

        auto store = fixture.makeStore();
        EXPECT_EQ(store->token().has_value(), c.hasToken);
        // Right after creation, currentToken agrees with token().
        EXPECT_EQ(store->currentToken(), store->token());
        EXPECT_EQ(store->snapshot().has_value(), c.hasSnapshot);
        if (c.hasSnapshot) {
            EXPECT_EQ(store->snapshot(), snapshot);
        }
        EXPECT_EQ(store->signedIn(), c.hasToken && c.hasSnapshot);
        // calls() records loads as "load <item>"; whether the snapshot was loaded must match
        // snapshotRead.
        EXPECT_EQ(::testing::Matches(Contains("load account-snapshot"))(keychain.calls()), c.snapshotRead);
        // Creation never sends a request to the server.
        EXPECT_TRUE(fixture.transport->requests().empty());
    }
}

// With every write refused, the store still has a non-empty id and a 32-byte key in memory, and
// set still holds the snapshot although none reaches the keychain.
TEST(AccountStoreCreation, KeychainThatRefusesWritesStillGivesAWorkingStore) {
    StoreFixture fixture;
    fixture.keychain->refuseWrites(true);
    auto store = fixture.makeStore();
    EXPECT_FALSE(store->deviceID().empty());
    EXPECT_EQ(store->publicKey().size(), 32u);
    // set runs inside a task on the main queue; runUntilIdle drains it before the checks.
    fixture.main->async([&] { store->set(snapshotWith(store->deviceID(), {})); });
    fixture.main->runUntilIdle();
    EXPECT_TRUE(store->snapshot());
    EXPECT_FALSE(fixture.keychain->has(Keychain::snapshotItem));
}

// An equal snapshot publishes nothing yet is still saved; a changed one both publishes and saves.
TEST(AccountStore, SetPublishesOnlyChangesButAlwaysSaves) {
    StoreFixture fixture;
    auto store = fixture.makeSignedInStore(snapshotWith("DEV-1", {}));
    int published = 0;
    auto subscription = store->subscribeSnapshot([&](const auto&) { ++published; });
    const auto renamed = snapshotWith("DEV-1", {}, "Grace");
    // The snapshot item is emptied first, so the decode inside the task only succeeds if the equal
    // set really saved.
    fixture.keychain->put(Keychain::snapshotItem, {});
    fixture.main->async([&] {
        store->set(snapshotWith("DEV-1", {}));  // equal to the current one
        EXPECT_EQ(published, 0);
        // Checked inside the task, after the equal set and before the renamed one.
        EXPECT_EQ(AccountSnapshot::decodeText(*fixture.keychain->text(Keychain::snapshotItem)), snapshotWith("DEV-1", {}));
        store->set(renamed);
    });
    fixture.main->runUntilIdle();
    EXPECT_EQ(published, 1);
    EXPECT_EQ(store->snapshot(), renamed);
    EXPECT_EQ(AccountSnapshot::decodeText(*fixture.keychain->text(Keychain::snapshotItem)), renamed);
}

// clearLocal drops the token and snapshot but leaves the id, the key and the offline state, and
// the pre-shared key for a viewer comes out the same afterwards.
TEST(AccountStore, ClearLocalForgetsTheSignInButKeepsIdentityAndOffline) {
    StoreFixture fixture;
    const auto viewer = device("PHONE", AccountDevice::Platform::iphone, base64Encode(crypto::X25519KeyPair::generate().publicKey));
    auto store = fixture.makeSignedInStore(snapshotWith("DEV-1", {device("DEV-1", AccountDevice::Platform::mac), viewer}));
    // A scripted 500 reply makes refresh leave the store offline.
    fixture.transport->script("GET /api/account", 500, "");
    store->refresh();
    fixture.main->runUntilIdle();
    ASSERT_TRUE(store->offline());
    const auto id = store->deviceID();
    const auto publicKey = store->publicKey();
    // Taken while the viewer is still in the snapshot; compared again after the sign-in is gone.
    const auto key = store->psk(viewer);
    ASSERT_TRUE(key);

    std::vector<std::string> order;
    // Both subscribers append to one list, so it records the order of the notifications.
    auto tokens = store->subscribeToken([&](const auto& token) { order.push_back(token ? "token" : "no token"); });
    auto snapshots = store->subscribeSnapshot([&](const auto& s) { order.push_back(s ? "snapshot" : "no snapshot"); });
    fixture.main->async([&] { store->clearLocal(); });
    fixture.main->runUntilIdle();

    // The token's clearing is published before the snapshot's.
    EXPECT_EQ(order, (std::vector<std::string>{"no token", "no snapshot"}));
    EXPECT_FALSE(store->currentToken());
    EXPECT_TRUE(store->offline());
    EXPECT_EQ(store->deviceID(), id);
    EXPECT_EQ(store->publicKey(), publicKey);
    EXPECT_FALSE(fixture.keychain->has(Keychain::tokenItem));
    EXPECT_FALSE(fixture.keychain->has(Keychain::snapshotItem));
    EXPECT_TRUE(fixture.keychain->has(Keychain::deviceIDItem));
    EXPECT_TRUE(fixture.keychain->has(Keychain::keyItem));
    EXPECT_EQ(store->psk(viewer), key);  // derived again, same bytes
}

// Lists come from the store's own id, not the snapshot's thisDevice.
TEST(AccountStore, DerivedListsUseTheStoresOwnDeviceId) {
    StoreFixture fixture;
    using P = AccountDevice::Platform;
    // The server calls this Mac "OTHER" in thisDevice; the store's own id decides.
    auto snapshot = snapshotWith("DEV-1", {device("DEV-1", P::mac), device("PHONE", P::iphone), device("MAC-2", P::mac),
                                           device("PAD", P::ipad)});
    // thisDevice is set to an id that is in no device entry, so only the store's own id can
    // exclude DEV-1.
    snapshot.thisDevice = "OTHER";
    fixture.keychain->putText(Keychain::deviceIDItem, "DEV-1");
    auto store = fixture.makeSignedInStore(snapshot);
    std::vector<std::string> others, viewers;
    for (const auto& d : store->otherDevices()) others.push_back(d.id);
    for (const auto& d : store->viewers()) viewers.push_back(d.id);
    // otherDevices drops DEV-1 and keeps the others in snapshot order.
    EXPECT_EQ(others, (std::vector<std::string>{"PHONE", "MAC-2", "PAD"}));
    // Here viewers keep only the iPhone and iPad entries; both Macs are left out.
    EXPECT_EQ(viewers, (std::vector<std::string>{"PHONE", "PAD"}));
    EXPECT_TRUE(store->signedIn());
}

// A token alone, or a snapshot alone, leaves the store signed out; with no snapshot, otherDevices
// is empty.
TEST(AccountStore, SignedInNeedsBothTokenAndSnapshot) {
    StoreFixture tokenOnly;
    tokenOnly.keychain->putText(Keychain::tokenItem, "T1");
    auto store = tokenOnly.makeStore();
    EXPECT_TRUE(store->token());
    EXPECT_FALSE(store->signedIn());
    EXPECT_TRUE(store->otherDevices().empty());

    StoreFixture snapshotOnly;
    snapshotOnly.keychain->putText(Keychain::snapshotItem, json::dump(snapshotWith("X", {}).toJson()));
    EXPECT_FALSE(snapshotOnly.makeStore()->signedIn());
}

// The keychain's writes never wait on the main queue (the GUI thread) or on the HTTP transport's
// thread: with a keyring that stalls every write for 5 s, both keep going. A real main queue here,
// since what is under test is that its thread is never held.
class AccountStoreSlowKeyring : public ::testing::Test {
protected:
    // A real thread queue, so work posted to it runs on another thread and any blocking there is
    // measurable.
    QueuePtr main = makeThreadQueue("brivel.main");
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::shared_ptr<FakeHttpTransport> transport = std::make_shared<FakeHttpTransport>();
    AccountStorePtr store;
    const AccountSnapshot account = snapshotWith("DEV-1", {device("DEV-1", AccountDevice::Platform::mac)});

    // Identity items are put before create, so creation writes nothing; holdWrites comes after
    // create, so only later writes stall.
    void SetUp() override {
        keychain->putText(Keychain::deviceIDItem, "DEV-1");
        keychain->put(Keychain::keyItem, kStoredKey);
        AccountConfig config;
        config.serverOrigin = transport->origin();
        store = AccountStore::create({main, keychain, nullptr, transport}, config);
        keychain->holdWrites(5);
    }
    // Runs body on the main queue and waits up to 20 s for it. result.get() blocks until the task
    // has run even after a timeout, so the task on this stack frame stays alive while the queue
    // uses it.
    template <class F>
    auto onMain(F body) {
        std::packaged_task<decltype(body())()> task(std::move(body));
        auto result = task.get_future();
        main->async([&task] { task(); });
        EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return result.get();
    }

    // Held writes are released and awaited before the store is destroyed on its own queue.
    void TearDown() override {
        keychain->releaseWrites();
        EXPECT_TRUE(keychain->waitForWrites());
        onMain([&] { store.reset(); });
    }
};

TEST_F(AccountStoreSlowKeyring, TakingASnapshotAndSigningOutNeverHoldTheMainQueue) {
    std::mutex tickMutex;
    std::condition_variable ticked;
    int ticks = 0;
    // A timer counting ticks every 0.01 s; if the main queue were held, the ticks would stop.
    const Cancelable timer = onMain([&] {
        return main->every(0.01, [&] {
            std::lock_guard lock(tickMutex);
            ++ticks;
            ticked.notify_all();
        });
    });
    // Two sets and a clearLocal on the main queue must return within 50 ms although every write
    // they cause is stalled.
    const double seconds = onMain([&] {
        const auto start = std::chrono::steady_clock::now();
        store->set(account);
        store->set(snapshotWith("DEV-1", account.devices, "Grace"));
        store->clearLocal();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    EXPECT_LT(seconds, 0.05) << "the main queue waited on the keyring";

    // Its timers go on while the writes still wait for the keyring.
    {
        std::unique_lock lock(tickMutex);
        const int before = ticks;
        EXPECT_TRUE(ticked.wait_for(lock, std::chrono::seconds(10), [&] { return ticks >= before + 5; }));
    }
    // Writes are still pending after the ticks, so the timer ran while the keyring held them.
    EXPECT_GT(keychain->pendingWrites(), 0u);
    timer.cancel();

    keychain->releaseWrites();
    ASSERT_TRUE(keychain->waitForWrites());
    // After release, the writes appear in call order: two snapshot saves, then the token removal,
    // then the snapshot removal.
    EXPECT_EQ(keychain->writes(), (std::vector<std::string>{"save account-snapshot", "save account-snapshot",
                                                             "remove account-token", "remove account-snapshot"}));
    EXPECT_FALSE(keychain->has(Keychain::snapshotItem));
}

TEST_F(AccountStoreSlowKeyring, ASignInDoesNotHoldTheTransportThread) {
    // Both requests wait until the "curl worker" below answers them, one after the other.
    std::promise<std::optional<AccountError>> signedIn, emailed;
    store->verifyEmail("ada@example.com", "123456", [&](auto error) { signedIn.set_value(error); });
    store->startEmail("grace@example.com", [&](auto error) { emailed.set_value(error); });
    // Both requests are held by the transport before any reply arrives.
    ASSERT_EQ(transport->heldCount(), 2u);
    // A separate thread answers the sign-in first, then the email request.
    std::thread worker([&] {
        transport->completeHeld(reply(200, json::dump(json::Json{{"token", "T1"}, {"account", account.toJson()}})));
        transport->completeHeld(reply(200, "{}"));
    });
    auto signInDone = signedIn.get_future();
    auto emailDone = emailed.get_future();
    ASSERT_EQ(signInDone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(emailDone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    worker.join();
    EXPECT_FALSE(signInDone.get());
    EXPECT_FALSE(emailDone.get());
    // Both answers were through while the token was still on its way to the keyring.
    EXPECT_GT(keychain->pendingWrites(), 0u);
    // signedIn is read on the main queue; currentToken is read directly from the test thread.
    EXPECT_TRUE(onMain([&] { return store->signedIn(); }));
    EXPECT_EQ(store->currentToken(), "T1");

    keychain->releaseWrites();
    ASSERT_TRUE(keychain->waitForWrites());
    EXPECT_EQ(keychain->text(Keychain::tokenItem), "T1");
    EXPECT_EQ(AccountSnapshot::decodeText(*keychain->text(Keychain::snapshotItem)), account);
}

// The keychain sees the writes in the order of the changes they record, whatever thread the
// reply that caused them came on: a sign-out's removals land after the sign-in's saves, and a
// new sign-in's saves after those removals.
TEST(AccountStoreKeychainOrder, WritesLandInTheOrderOfTheChanges) {
    StoreFixture fixture;
    auto store = fixture.makeStore();
    const auto account = snapshotWith(store->deviceID(), {device(store->deviceID(), AccountDevice::Platform::mac)});
    auto signInReply = [&](const std::string& token) {
        return reply(200, json::dump(json::Json{{"token", token}, {"account", account.toJson()}}));
    };
    // The two scripted replies are served in order to the two verifyEmail calls.
    fixture.transport->script("POST /api/auth/email/verify", {signInReply("T1"), signInReply("T2")});
    fixture.transport->script("POST /api/signout", 200, "{}");
    fixture.keychain->holdWrites(5);
    // Identity writes done at creation, plus any still pending, are counted so they can be dropped
    // from the front later.
    const auto identityWrites = fixture.keychain->writes().size() + fixture.keychain->pendingWrites();

    store->verifyEmail("ada@example.com", "1");
    fixture.main->runUntilIdle();
    store->signOut();
    fixture.main->runUntilIdle();
    store->verifyEmail("ada@example.com", "2");
    fixture.main->runUntilIdle();
    // With writes held, the keychain still has no token even though the store already holds T2.
    EXPECT_FALSE(fixture.keychain->has(Keychain::tokenItem)) << "nothing has landed yet";
    EXPECT_EQ(store->currentToken(), "T2");

    fixture.keychain->releaseWrites();
    ASSERT_TRUE(fixture.keychain->waitForWrites());
    auto writes = fixture.keychain->writes();
    // Strips the identity writes so only the sign-in, sign-out and sign-in writes remain.
    writes.erase(writes.begin(), writes.begin() + long(identityWrites));
    EXPECT_EQ(writes, (std::vector<std::string>{"save account-token", "save account-snapshot", "remove account-token",
                                                "remove account-snapshot", "save account-token",
                                                "save account-snapshot"}));
    EXPECT_EQ(fixture.keychain->text(Keychain::tokenItem), "T2");
}
