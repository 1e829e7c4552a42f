/*
 * Tests the account store and its reply helpers against a scripted fake transport, with every
 * callback run by draining a manual main queue. Each test builds a store through the fixture and
 * scripts replies by method and path. It then runs operations through perform or refresh and
 * checks the completion, the requests the transport recorded, the store's published state and what
 * the fake keychain holds. Some tests hold a reply in the transport and complete it only after the
 * sign-in has changed, to show that late replies change nothing. The log test captures only lines
 * that start with the server prefix.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AccountFixtures.hpp"
#include "account/AccountApi.hpp"

using namespace brivel;
using namespace brivel::testing;

namespace {

// Copies of the shared user-facing texts, so the tables below compare directly against what
// interpret and the store report.
const std::string kUnreachable = accountMessages::unreachable;
const std::string kGeneric = accountMessages::generic;

// Builds a successful sign-in body from the token and the encoded snapshot. Keys in extra are
// merged over these, so a caller can add approvedBy or set pending.
std::string signInReply(const std::string& token, const AccountSnapshot& snapshot, const json::Json& extra = json::Json::object()) {
    json::Json reply{{"token", token}, {"account", snapshot.toJson()}};
    reply.update(extra);
    return json::dump(reply);
}

// Collects the completion of one operation.
template <class T>
struct Outcome {
    std::optional<T> value;
    // The lambda captures this, so the Outcome must outlive the operation; every caller drains the
    // queue before its Outcome goes out of scope. A second call overwrites the first value.
    std::function<void(T)> callback() {
        return [this](T result) { value = std::move(result); };
    }
};

class AccountApiTest : public ::testing::Test {
protected:
    StoreFixture fixture;
    // The signed-in account most tests use: this device is DEV-1, and the account also holds a
    // phone with id PHONE.
    const AccountSnapshot account = snapshotWith("DEV-1", {device("DEV-1", AccountDevice::Platform::mac),
                                                           device("PHONE", AccountDevice::Platform::iphone)});
    FakeHttpTransport& transport() { return *fixture.transport; }
    void run() { fixture.main->runUntilIdle(); }

    // Starts the operation, then drains the main queue so the scripted reply and the completion
    // both run. It returns the error, or nullopt on success, so EXPECT_FALSE on the result asserts
    // success.
    std::optional<AccountError> perform(std::function<void(AccountStore::Done)> operation) {
        Outcome<std::optional<AccountError>> outcome;
        operation(outcome.callback());
        run();
        EXPECT_TRUE(outcome.value.has_value()) << "the operation never completed";
        // A missing completion fails the check above and returns a marker error, so the caller's
        // own comparison fails too instead of reading an empty optional.
        return outcome.value.value_or(AccountError{"<no completion>", false});
    }
    // The same pattern for refresh, whose completion reports a bool; a completion that never came
    // reads as false.
    bool refresh() {
        Outcome<bool> outcome;
        fixture.store->refresh(outcome.callback());
        run();
        EXPECT_TRUE(outcome.value.has_value());
        return outcome.value.value_or(false);
    }
};

}  // namespace

// Shows how interpret turns a reply into success or an error. Any status from 200 to 299 is
// success whatever the body, a string error field becomes the message, and 401 marks the error as
// signing out whatever the body holds.
TEST(AccountApiReplies, StatusAndBodyGiveTheUsersMessage) {
    struct Case {
        std::optional<HttpResponse> response;
        std::optional<AccountError> error;
    };
    // No response at all means unreachable. A non-string error field or a non-object body falls
    // back to the generic text. Statuses 199, 300 and 0 show that only 200 to 299 succeed, though
    // a 300 still carries its error text.
    const std::vector<Case> cases = {
        {std::nullopt, AccountError{kUnreachable, false}},
        {reply(401, R"({"error":"Your session ended."})"), AccountError{"Your session ended.", true}},
        {reply(401, ""), AccountError{kGeneric, true}},
        {reply(500, "<html>Bad gateway</html>"), AccountError{kGeneric, false}},
        {reply(400, R"({"error":"That code didn’t work."})"), AccountError{"That code didn’t work.", false}},
        {reply(400, R"({"error":5})"), AccountError{kGeneric, false}},
        {reply(404, R"(["error"])"), AccountError{kGeneric, false}},
        {reply(199, "{}"), AccountError{kGeneric, false}},
        {reply(300, R"({"error":"Moved"})"), AccountError{"Moved", false}},
        {reply(0, "{}"), AccountError{kGeneric, false}},
        {reply(200, "{}"), std::nullopt},
        {reply(299, "not json"), std::nullopt},
        {reply(200, ""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response ? std::to_string(c.response->status) + " " + c.response->body : "no response");
        const auto result = accountApi::interpret(c.response);
        // On success objectOf still yields an object even for an empty body or one that is not
        // JSON, as the last two rows show.
        ASSERT_EQ(accountApi::isError(result), c.error.has_value());
        if (c.error) EXPECT_EQ(accountApi::errorOf(result), *c.error);
        else EXPECT_TRUE(accountApi::objectOf(result).is_object());
    }
}

TEST(AccountApiReplies, DeviceIdsAreEscapedAsOnePathSegment) {
    EXPECT_EQ(accountApi::percentEncodePathSegment("8C1F-AB_c.~"), "8C1F-AB_c.~");
    // Space, slash, question mark, hash and percent are escaped, so a device id can never add path
    // segments, a query or a fragment. Dots stay as they are.
    EXPECT_EQ(accountApi::percentEncodePathSegment("a b/../c?d#e%"), "a%20b%2F..%2Fc%3Fd%23e%25");
    // Non-ASCII text is escaped byte by byte in its UTF-8 form, so é becomes the two escaped bytes
    // C3 and A9.
    EXPECT_EQ(accountApi::percentEncodePathSegment("é"), "%C3%A9");
}

// Three requests in order: an unauthenticated JSON POST, an authorized PATCH, and a DELETE whose
// device id is escaped into the path.
TEST_F(AccountApiTest, RequestsCarryExactlyTheirHeadersAndBodies) {
    fixture.makeSignedInStore(account);
    auto& store = *fixture.store;
    transport().script("POST /api/auth/email/start", 200, "");
    transport().script("PATCH /api/account", 200, "{}");
    transport().script("DELETE /api/devices/a%20b%2Fc", 200, "{}");
    // An email start succeeds on a 200 with an empty body, since interpret accepts any 2xx body.
    EXPECT_FALSE(perform([&](auto done) { store.startEmail("ada@example.com", done); }));
    EXPECT_FALSE(perform([&](auto done) { store.setName("Grace", done); }));
    EXPECT_FALSE(perform([&](auto done) { store.remove("a b/c", done); }));

    const auto requests = transport().requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto& email = requests[0];
    EXPECT_EQ(email.method, "POST");
    EXPECT_EQ(email.url, "https://account.test/api/auth/email/start");
    EXPECT_EQ(json::parse(*email.body), (json::Json{{"email", "ada@example.com"}}));
    EXPECT_EQ(*email.header("Content-Type"), "application/json");
    EXPECT_FALSE(email.header("Authorization"));
    // The store was built without setting a timeout, so 60 seconds is what the default
    // configuration gives each request.
    EXPECT_EQ(email.timeout, 60);

    EXPECT_EQ(requests[1].method, "PATCH");
    EXPECT_EQ(*requests[1].header("Authorization"), "Bearer T1");
    EXPECT_EQ(json::parse(*requests[1].body), (json::Json{{"name", "Grace"}}));

    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].url, "https://account.test/api/devices/a%20b%2Fc");
    // A DELETE carries no body and therefore no Content-Type, matching what the server test checks
    // on the wire.
    EXPECT_FALSE(requests[2].body);
    EXPECT_FALSE(requests[2].header("Content-Type"));
}

// With no token, every authorized operation completes with the sign-in-first error flagged as
// signing out, and refresh reports false. Sign-out still calls back, and none of these calls
// reaches the transport.
TEST_F(AccountApiTest, AuthorizedOperationsWithoutATokenSendNothing) {
    fixture.makeStore();
    auto& store = *fixture.store;
    const AccountError signInFirst{accountMessages::signInFirst, true};
    EXPECT_EQ(perform([&](auto done) { store.setName("x", done); }), signInFirst);
    EXPECT_EQ(perform([&](auto done) { store.remove("PHONE", done); }), signInFirst);
    EXPECT_EQ(perform([&](auto done) { store.deleteAccount(done); }), signInFirst);
    EXPECT_FALSE(refresh());
    bool signedOut = false;
    store.signOut([&] { signedOut = true; });
    run();
    EXPECT_TRUE(signedOut);
    EXPECT_TRUE(transport().requests().empty());
}

TEST_F(AccountApiTest, EmailSignInRegistersThisDeviceAndAdoptsTheReply) {
    fixture.makeStore();
    auto& store = *fixture.store;
    // The reply names the store's own device id as thisDevice, as a real sign-in reply would.
    const auto signedIn = snapshotWith(store.deviceID(), {device(store.deviceID(), AccountDevice::Platform::mac)});
    transport().script("POST /api/auth/email/verify", 200, signInReply("T9", signedIn));

    bool sawSignIn = false;
    // The wrapper reads signedIn inside the completion. This proves the store adopts the token
    // before it calls back, not after.
    EXPECT_FALSE(perform([&](auto done) {
        store.verifyEmail("ada@example.com", "123456", [&, done](auto error) {
            sawSignIn = store.signedIn();  // the hop has happened when the caller hears back
            done(error);
        });
    }));
    EXPECT_TRUE(sawSignIn);
    EXPECT_EQ(store.token(), "T9");
    EXPECT_EQ(store.currentToken(), "T9");
    EXPECT_EQ(store.snapshot(), signedIn);
    // Both the token and the snapshot are written to the keychain, the same two items
    // makeSignedInStore fills to start a store signed in.
    EXPECT_EQ(fixture.keychain->text(Keychain::tokenItem), "T9");
    EXPECT_EQ(AccountSnapshot::decodeText(*fixture.keychain->text(Keychain::snapshotItem)), signedIn);

    const auto body = json::parse(*transport().requests()[0].body);
    EXPECT_EQ(body["email"], "ada@example.com");
    EXPECT_EQ(body["code"], "123456");
    // The device block registers this machine: its name comes from the fixture's computerName
    // callback, and its public key is sent base64-encoded.
    EXPECT_EQ(body["device"], (json::Json{{"id", store.deviceID()},
                                          {"name", "studio"},
                                          {"platform", "mac"},
                                          {"model", "Mac"},
                                          {"publicKey", base64Encode(store.publicKey())}}));
}

// A 200 sign-in reply without a string token and a snapshot that decodes ends with the unfinished
// error, not a success. A 400 passes the server's text through. No attempt leaves a token in the
// store or the keychain.
TEST_F(AccountApiTest, SignInRepliesThatDoNotHoldASignInFail) {
    fixture.makeStore();
    auto& store = *fixture.store;
    const AccountError unfinished{accountMessages::signInUnfinished, false};
    // The rows are an empty body, no token, a numeric token, no account, and an account whose
    // device has an unknown platform, so that snapshot fails to decode.
    const std::vector<std::string> bodies = {
        "",
        R"({"account":{}})",
        R"({"token":7,"account":)" + json::dump(account.toJson()) + "}",
        R"({"token":"T9"})",
        R"({"token":"T9","account":{"user":{"id":"u"},"thisDevice":"D","devices":[{"platform":"android"}]}})",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        transport().script("POST /api/auth/email/verify", 200, body);
        EXPECT_EQ(perform([&](auto done) { store.verifyEmail("a@b.c", "1", done); }), unfinished);
    }
    transport().script("POST /api/auth/email/verify", 400, R"({"error":"That code didn’t work."})");
    EXPECT_EQ(perform([&](auto done) { store.verifyEmail("a@b.c", "1", done); }),
              (AccountError{"That code didn’t work.", false}));
    EXPECT_FALSE(store.token());
    EXPECT_FALSE(fixture.keychain->has(Keychain::tokenItem));
}

TEST_F(AccountApiTest, StartLinkReadsIdCodeAndExpiry) {
    fixture.makeStore();
    auto& store = *fixture.store;
    const AccountError noCode{accountMessages::noLinkCode, false};
    struct Case {
        std::string body;
        std::optional<AccountStore::Link> link;
    };
    // expires arrives in milliseconds and is kept in seconds, so 1.5e12 becomes 1.5e9 and
    // 1700000000000 becomes 1.7e9. A string expiry, a numeric id and a missing code each give the
    // no-code error.
    const std::vector<Case> cases = {
        {R"({"id":"L1","code":"ABC","expires":1.5e12})", AccountStore::Link{"L1", "ABC", 1.5e9}},
        {R"({"id":"L1","code":"ABC","expires":1700000000000})", AccountStore::Link{"L1", "ABC", 1.7e9}},
        {"", std::nullopt},
        {R"({"id":"L1","code":"ABC","expires":"1.5e12"})", std::nullopt},
        {R"({"id":1,"code":"ABC","expires":1})", std::nullopt},
        {R"({"id":"L1","expires":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        transport().script("POST /api/link/start", 200, c.body);
        Outcome<AccountResult<AccountStore::Link>> outcome;
        store.startLink(outcome.callback());
        run();
        ASSERT_TRUE(outcome.value);
        if (c.link) {
            ASSERT_TRUE(outcome.value->ok());
            EXPECT_EQ(outcome.value->value(), *c.link);
        } else {
            ASSERT_FALSE(outcome.value->ok());
            EXPECT_EQ(outcome.value->error(), noCode);
        }
    }
    // The link request also registers this device, identified by the store's device id.
    EXPECT_EQ(json::parse(*transport().requests()[0].body)["device"]["id"], store.deviceID());
}

// The sign-in view polls every two seconds until the link is approved or expires.
TEST_F(AccountApiTest, LinkPollingWaitsThroughPendingRepliesOnTheVirtualClock) {
    fixture.makeStore();
    auto& store = *fixture.store;
    const auto signedIn = snapshotWith(store.deviceID(), {device(store.deviceID(), AccountDevice::Platform::mac)});
    // The three scripted replies answer three polls in order. The second has an extra key, showing
    // that unknown keys leave the reply pending. The third is a full sign-in plus approvedBy,
    // whose value the poll reports.
    transport().script("GET /api/link/status", {reply(200, R"({"pending":true})"), reply(200, R"({"pending":true,"x":1})"),
                                                reply(200, signInReply("T5", signedIn, {{"approvedBy", "Ada’s iPhone"}}))});
    const AccountStore::Link link{"L1", "CODE", 1e9};
    std::vector<std::string> results;
    // The body runs every two seconds of virtual time. loop is captured by reference so that the
    // completion can cancel it once the link is approved.
    Cancelable loop = fixture.main->every(2, [&] {
        store.pollLink(link, [&](AccountResult<std::optional<std::string>> result) {
            if (!result.ok()) return results.push_back("error: " + result.error().message);
            results.push_back(result.value().value_or("pending"));
            if (result.value()) loop.cancel();
        });
    });
    // At 3.9 seconds only the poll at 2 seconds has fired: one pending result and no sign-in yet.
    fixture.main->advance(3.9);
    EXPECT_EQ(results, (std::vector<std::string>{"pending"}));
    EXPECT_FALSE(store.signedIn());
    // By 13.9 seconds the polls at 4 and 6 seconds have fired. The approval at 6 cancels the loop,
    // so no fourth poll is sent for a script with nothing left.
    fixture.main->advance(10);
    EXPECT_EQ(results, (std::vector<std::string>{"pending", "pending", "Ada’s iPhone"}));
    EXPECT_TRUE(store.signedIn());
    EXPECT_EQ(store.token(), "T5");
    // Polls are body-less GETs that carry the link id in a header rather than in the URL.
    for (const auto& request : transport().requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(*request.header("X-Link-Id"), "L1");
        EXPECT_FALSE(request.header("Content-Type"));
        EXPECT_FALSE(request.body);
    }
}

// A 200 reply that is not pending must decode as a sign-in. Only the boolean true counts as
// pending, so false, a string or a number fall through to the sign-in check and fail as
// unfinished. A valid sign-in reports its approvedBy, or "your iPhone" when that key is absent or
// not a string.
TEST_F(AccountApiTest, PollRepliesThatAreNotPendingMustHoldASignIn) {
    fixture.makeStore();
    auto& store = *fixture.store;
    const auto signedIn = snapshotWith(store.deviceID(), {});
    struct Case {
        std::optional<HttpResponse> response;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {reply(200, R"({"pending":false})"), accountMessages::signInUnfinished},
        {reply(200, R"({"pending":"true"})"), accountMessages::signInUnfinished},
        {reply(200, R"({"pending":1})"), accountMessages::signInUnfinished},
        {reply(200, "not json"), accountMessages::signInUnfinished},
        {reply(410, R"({"error":"This code expired."})"), "error This code expired."},
        {std::nullopt, "error " + kUnreachable},
        {reply(200, signInReply("T6", signedIn, {{"pending", false}})), "your iPhone"},
        {reply(200, signInReply("T7", signedIn, {{"approvedBy", 5}})), "your iPhone"},
    };
    for (const auto& c : cases) {
        transport().script("GET /api/link/status", {c.response});
        std::string seen;
        // Unfinished errors are recorded as they are and other errors with a prefix, so the table
        // tells the two kinds apart.
        store.pollLink({"L1", "C", 0}, [&](AccountResult<std::optional<std::string>> result) {
            if (!result.ok())
                seen = result.error().message == accountMessages::signInUnfinished ? result.error().message
                                                                                    : "error " + result.error().message;
            else
                seen = result.value().value_or("pending");
        });
        run();
        EXPECT_EQ(seen, c.expected);
    }
    // The last row signed in with T7, replacing the T6 adopted one row earlier.
    EXPECT_EQ(store.token(), "T7");
}

// Each row starts from its own signed-in store that is forced offline first. It then refreshes
// once with the row's reply and checks the returned flag, the sign-in, the offline state, the
// snapshot and the keychain.
TEST_F(AccountApiTest, RefreshMatrix) {
    const auto renamed = snapshotWith("DEV-1", account.devices, "Grace");
    struct Case {
        const char* what;
        std::optional<HttpResponse> response;
        bool returns;
        bool signedIn;
        bool offline;
        std::optional<AccountSnapshot> snapshot;
    };
    // A 2xx reply that does not decode, or an empty one, still counts as success and clears
    // offline, but keeps the old snapshot. Only a 401 signs out, and it leaves offline set. A 500
    // or no response keeps the sign-in but goes offline.
    const std::vector<Case> cases = {
        {"new snapshot", reply(200, json::dump(renamed.toJson())), true, true, false, renamed},
        {"success that does not decode", reply(200, R"({"user":{}})"), true, true, false, account},
        {"empty success", reply(204, ""), true, true, false, account},
        {"401 signs out", reply(401, R"({"error":"Signed out."})"), false, false, true, std::nullopt},
        {"500 goes offline", reply(500, "<html>"), false, true, true, account},
        {"no response goes offline", std::nullopt, false, true, true, account},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreFixture one;
        // Swapping in a new fixture gives each row its own queue, keychain and transport. The
        // previous fixture, now in one, is destroyed at the end of the iteration.
        std::swap(fixture, one);
        auto& store = *fixture.makeSignedInStore(account);
        // Start offline so that a success visibly clears it and a 401 visibly keeps it.
        transport().script("GET /api/account", {std::nullopt});
        refresh();
        ASSERT_TRUE(store.offline());

        transport().script("GET /api/account", {c.response});
        EXPECT_EQ(refresh(), c.returns);
        EXPECT_EQ(store.signedIn(), c.signedIn);
        EXPECT_EQ(store.offline(), c.offline);
        EXPECT_EQ(store.snapshot(), c.snapshot);
        EXPECT_EQ(store.token().has_value(), c.signedIn);
        EXPECT_EQ(fixture.keychain->has(Keychain::tokenItem), c.signedIn);
        // Every refresh, including the one answered with 401, was sent with the original token.
        EXPECT_EQ(*transport().requests().back().header("Authorization"), "Bearer T1");
    }
}

// Without a token, refresh returns false without sending anything and does not mark the store
// offline.
TEST_F(AccountApiTest, RefreshWhileSignedOutSendsNothingAndKeepsOffline) {
    fixture.makeStore();
    EXPECT_FALSE(refresh());
    EXPECT_FALSE(fixture.store->offline());
    EXPECT_TRUE(transport().requests().empty());
}

TEST_F(AccountApiTest, RenameAndRemoveReportFailuresAndChangeNothing) {
    auto& store = *fixture.makeSignedInStore(account);
    transport().script("PATCH /api/account", 401, R"({"error":"Signed out."})");
    EXPECT_EQ(perform([&](auto done) { store.setName("Grace", done); }), (AccountError{"Signed out.", true}));
    EXPECT_TRUE(store.signedIn());  // only refresh signs out on a 401
    transport().script("DELETE /api/devices/PHONE", {std::nullopt});
    // An unreachable server fails the removal with the unreachable error and leaves the snapshot
    // as it was.
    EXPECT_EQ(perform([&](auto done) { store.remove("PHONE", done); }), (AccountError{kUnreachable, false}));
    EXPECT_EQ(store.snapshot(), account);

    // A 200 whose body is not a snapshot still completes setName successfully but leaves the
    // snapshot unchanged. A removal whose reply decodes replaces the snapshot.
    transport().script("PATCH /api/account", 200, "[]");
    EXPECT_FALSE(perform([&](auto done) { store.setName("Grace", done); }));
    EXPECT_EQ(store.snapshot(), account);
    const auto without = snapshotWith("DEV-1", {account.devices[0]});
    transport().script("DELETE /api/devices/PHONE", 200, json::dump(without.toJson()));
    EXPECT_FALSE(perform([&](auto done) { store.remove("PHONE", done); }));
    EXPECT_EQ(store.snapshot(), without);
    // With the phone gone only DEV-1 remains, which is this device, so no viewers are left.
    EXPECT_TRUE(store.viewers().empty());
}

TEST_F(AccountApiTest, SignOutAlwaysClearsButDeleteOnlyOnSuccess) {
    auto& store = *fixture.makeSignedInStore(account);
    // A deleteAccount that never reaches the server keeps the sign-in.
    transport().script("DELETE /api/account", {std::nullopt});
    EXPECT_EQ(perform([&](auto done) { store.deleteAccount(done); }), (AccountError{kUnreachable, false}));
    EXPECT_TRUE(store.signedIn());

    // signOut clears the local sign-in even when the server cannot be reached, and it still calls
    // back.
    transport().script("POST /api/signout", {std::nullopt});
    bool finished = false;
    store.signOut([&] { finished = true; });
    run();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(store.token());
    EXPECT_FALSE(store.snapshot());
    EXPECT_FALSE(fixture.keychain->has(Keychain::tokenItem));
    // The sign-out request went out with the old token and with neither a body nor a Content-Type.
    const auto signOut = transport().requests().back();
    EXPECT_EQ(*signOut.header("Authorization"), "Bearer T1");
    EXPECT_FALSE(signOut.body);
    EXPECT_FALSE(signOut.header("Content-Type"));

    // A separate fixture shows that a successful delete clears the token and the stored snapshot.
    // It also shows that deleteAccount can be called without a completion.
    StoreFixture other;
    auto& deleting = *other.makeSignedInStore(account);
    other.transport->script("DELETE /api/account", 200, "");
    deleting.deleteAccount();
    other.main->runUntilIdle();
    EXPECT_FALSE(deleting.token());
    EXPECT_FALSE(other.keychain->has(Keychain::snapshotItem));
}

// A reply that was on its way while the sign-in ended must not restore or save the old account.
TEST_F(AccountApiTest, LateRepliesDoNotOutliveTheSignInTheyWereSentFor) {
    struct Case {
        const char* what;
        std::function<void(AccountStore&)> start;     // the request that will arrive late
        std::function<void(StoreFixture&)> signOff;   // what ends the sign-in meanwhile
    };
    const auto snapshotBody = json::dump(snapshotWith("DEV-1", account.devices, "Late").toJson());
    // Each row sends one request that the transport holds and ends the sign-in in a different way.
    // It then lets the held request complete with a valid snapshot under a new name.
    const std::vector<Case> cases = {
        {"refresh after sign-out", [](AccountStore& s) { s.refresh(); },
         [](StoreFixture& f) { f.transport->script("POST /api/signout", 200, ""); f.store->signOut(); }},
        {"rename after account deletion", [](AccountStore& s) { s.setName("Late"); },
         [](StoreFixture& f) { f.transport->script("DELETE /api/account", 200, ""); f.store->deleteAccount(); }},
        {"remove after a 401 refresh", [](AccountStore& s) { s.remove("PHONE"); },
         [](StoreFixture& f) { f.transport->script("GET /api/account", 401, ""); f.store->refresh(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreFixture f;
        auto& store = *f.makeSignedInStore(account);
        c.start(store);
        // The request from start must still be unanswered here; otherwise its reply would not
        // arrive late.
        ASSERT_EQ(f.transport->heldCount(), 1u);
        c.signOff(f);
        f.main->runUntilIdle();
        ASSERT_FALSE(store.token());

        int published = 0;
        // The subscription is made only after the sign-off, so it counts just what the late reply
        // would publish.
        auto subscription = store.subscribeSnapshot([&](const auto&) { ++published; });
        f.transport->completeHeld(reply(200, snapshotBody));
        f.main->runUntilIdle();
        EXPECT_FALSE(store.snapshot());
        EXPECT_EQ(published, 0);
        EXPECT_FALSE(f.keychain->has(Keychain::snapshotItem));
        // The late reply must not revive the account, publish it, save it to the keychain or
        // change the offline flag.
        EXPECT_FALSE(store.offline());
    }
}

TEST_F(AccountApiTest, AStale401DoesNotEndANewerSignIn) {
    auto& store = *fixture.makeSignedInStore(account);
    // The transport holds this refresh while the store signs out and then signs in again with T2.
    store.refresh();  // held, sent with T1
    transport().script("POST /api/signout", 200, "");
    store.signOut();
    run();
    transport().script("POST /api/auth/email/verify", 200, signInReply("T2", account));
    EXPECT_FALSE(perform([&](auto done) { store.verifyEmail("a@b.c", "1", done); }));
    // The 401 for the T1 request arrives only now. It belongs to an earlier sign-in, so it must
    // not clear T2.
    transport().completeHeld(reply(401, ""));
    run();
    EXPECT_EQ(store.token(), "T2");
    EXPECT_TRUE(store.signedIn());
}

// The log tells when the server stops answering and when it answers again, once each, however
// often the 20-second refresh asks in between; a refused certificate is named with its reason.
TEST_F(AccountApiTest, TheLogNamesEachChangeOfTheServersStateOnce) {
    auto& store = *fixture.makeSignedInStore(account);
    CapturedLog log("Account server");
    const std::string expired = "SSL certificate problem: certificate has expired";
    const std::string wrongName = "SSL: no alternative certificate subject name matches target host name 'account.test'";
    auto tls = [](std::string reason) { return HttpFailure{HttpFailure::Kind::tlsRefused, std::move(reason)}; };
    auto down = [](std::string reason) { return HttpFailure{HttpFailure::Kind::unreachable, std::move(reason)}; };
    // Each step scripts one refresh result and the log lines it should add. The first failure
    // after a success is named. A repeated failure of the same kind adds nothing, even with a new
    // reason for unreachable. A new TLS reason or a switch from unreachable to an HTTP error adds
    // a line. Any reply that is not a server error, even a 404, counts as reachable again.
    const std::vector<std::pair<HttpResult, std::vector<std::string>>> steps = {
        {reply(200, json::dump(account.toJson())), {}},
        {down("Failed to connect to account.test port 443: Connection refused"),
         {"Account server unreachable: Failed to connect to account.test port 443: Connection refused"}},
        {down("Operation timed out after 15000 milliseconds"), {}},
        {reply(500, "<html>"), {"Account server error: HTTP 500"}},
        {reply(503, ""), {}},
        {reply(404, R"({"error":"Not here."})"), {"Account server reachable again"}},
        {reply(200, json::dump(account.toJson())), {}},
        {tls(expired), {"Account server TLS handshake failed: " + expired}},
        {tls(expired), {}},
        {tls(wrongName), {"Account server TLS handshake failed: " + wrongName}},
        {reply(200, json::dump(account.toJson())), {"Account server reachable again"}},
        // The host shutting down is not the server's doing.
        {HttpFailure{HttpFailure::Kind::abandoned, "the transport shut down"}, {}},
        {reply(200, json::dump(account.toJson())), {}},
    };
    std::vector<std::string> expected;
    for (const auto& [result, lines] : steps) {
        // scriptResults takes transport-level results, so a step can be a failure instead of a
        // response.
        transport().scriptResults("GET /api/account", {result});
        refresh();
        expected.insert(expected.end(), lines.begin(), lines.end());
        // The whole log is compared after every step, which ties each line to the refresh that
        // caused it.
        EXPECT_EQ(log.lines(), expected);
    }
    EXPECT_TRUE(store.signedIn());
}
