// The account store over the real libcurl transport against the fake account server on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <openssl/ssl.h>

#include "AccountFixtures.hpp"
#include "support/process/ChildProcess.hpp"
#include "account/AccountStore.hpp"
#include "account/CurlHttpTransport.hpp"
#include "base/Crypto.hpp"
#include "support/account/FakeAccountServer.hpp"
#include "support/keychain/FakeKeychain.hpp"
#include "support/relay/TestCertificate.hpp"

using namespace brivel;
using namespace brivel::testing;

namespace {

// One value handed from another thread, waited for with a deadline.
template <class T>
class Awaited {
public:
    // The callback captures this, so the Awaited must outlive every call to it. A later call
    // overwrites the value and wakes the waiters again.
    std::function<void(T)> callback() {
        return [this](T value) {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            ready_.notify_all();
        };
    }
    // Waits up to the deadline, 20 seconds by default, then throws, so a hung operation fails the
    // test instead of blocking it. The value is returned as a copy and stays readable afterwards.
    T wait(double seconds = 20) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return value_.has_value(); }))
            throw std::runtime_error("timed out waiting for a completion");
        return *value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

// Runs `body` on the queue and returns its result (published state is read on the main queue).
template <class F>
auto onQueue(const QueuePtr& queue, F body) {
    // body is captured by reference. This holds because wait blocks until the queued task has run.
    Awaited<decltype(body())> result;
    queue->async([&, callback = result.callback()] { callback(body()); });
    return result.wait();
}

// A store over the real curl transport, with its own thread queue as the main queue. Completions
// therefore arrive on another thread and are awaited.
struct Client {
    QueuePtr main = makeThreadQueue("brivel.main");
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::shared_ptr<CurlHttpTransport> transport;
    AccountStorePtr store;

    explicit Client(const std::string& origin, CurlHttpTransport::Options options = {}, double requestTimeout = 60) {
        transport = std::make_shared<CurlHttpTransport>(options);
        AccountConfig config;
        config.serverOrigin = origin;
        config.requestTimeout = requestTimeout;
        config.computerName = [] { return std::string("build-box"); };
        store = AccountStore::create({main, keychain, nullptr, transport}, config);
    }
    // A main-queue step may still hold the store for a moment; let it end before the queue goes.
    ~Client() {
        // Drops this reference first, then runs an empty task on the main queue and waits. Any
        // step already queued has finished before the queue is destroyed with the Client.
        store.reset();
        onQueue(main, [] { return 0; });
    }

    std::optional<AccountError> perform(std::function<void(AccountStore&, AccountStore::Done)> operation) {
        Awaited<std::optional<AccountError>> done;
        operation(*store, done.callback());
        return done.wait();
    }
    bool refresh() {
        Awaited<bool> done;
        store->refresh(done.callback());
        return done.wait();
    }
    template <class F>
    auto read(F body) {
        // Reads the store's state on the main queue, where the store publishes it, rather than
        // from the test thread.
        return onQueue(main, [&] { return body(*store); });
    }
};

const std::string kEmail = "ada@example.com";

// Signs in as a user would: request a code, read it from the fake server, then verify it. A failed
// ASSERT returns only from this helper, so the calling test carries on.
void signInByEmail(FakeAccountServer& server, Client& client) {
    ASSERT_FALSE(client.perform([](AccountStore& s, auto done) { s.startEmail(kEmail, done); }));
    const auto code = server.emailCode(kEmail);
    ASSERT_TRUE(code);
    ASSERT_FALSE(client.perform([&](AccountStore& s, auto done) { s.verifyEmail(kEmail, *code, done); }));
}

}  // namespace

TEST(AccountServer, EmailSignInRegistersTheKeyThatAViewerPairsWith) {
    FakeAccountServer server;
    Client mac(server.origin());
    signInByEmail(server, mac);
    EXPECT_TRUE(mac.read([](AccountStore& s) { return s.signedIn(); }));

    // The server knows this Mac with its public key.
    auto devices = server.devices(kEmail);
    // The server lists exactly one device, registered with the config's computer name and the
    // store's public key.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, mac.store->deviceID());
    EXPECT_EQ(devices[0].name, "build-box");
    EXPECT_EQ(devices[0].publicKey, base64Encode(mac.store->publicKey()));

    // A phone joins the account; the Mac sees it after a refresh and both derive the same key.
    const auto phoneKey = crypto::X25519KeyPair::generate();
    const AccountDevice phone{"PHONE-1", "Ada’s iPhone", AccountDevice::Platform::iphone, "iPhone16,1",
                              base64Encode(phoneKey.publicKey), 0, true};
    server.addDevice(kEmail, phone);
    EXPECT_TRUE(mac.refresh());
    const auto viewers = mac.read([](AccountStore& s) { return s.viewers(); });
    ASSERT_EQ(viewers.size(), 1u);
    EXPECT_EQ(viewers[0].id, "PHONE-1");
    const auto macSide = mac.store->psk(viewers[0]);
    // The phone side derives the key from its own private key, id and platform and the Mac's id
    // and public key. It must equal what the Mac derives for that viewer.
    const auto phoneSide = derivePairingKey(phoneKey.privateKey, "PHONE-1", AccountDevice::Platform::iphone,
                                            devices[0].id, devices[0].publicKey);
    ASSERT_TRUE(macSide);
    EXPECT_EQ(macSide, phoneSide);

    // What the server saw.
    const auto verify = server.requests("POST /api/auth/email/verify");
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0].header("content-type"), "application/json");
    EXPECT_FALSE(verify[0].header("authorization"));
    const auto refresh = server.requests("GET /api/account");
    ASSERT_EQ(refresh.size(), 1u);
    // The refresh was authorized with the token the store holds now, and as a GET it sent no
    // Content-Type.
    EXPECT_EQ(refresh[0].header("authorization"), "Bearer " + *mac.store->currentToken());
    EXPECT_FALSE(refresh[0].header("content-type"));
}

TEST(AccountServer, QRSignInPollsUntilApproved) {
    FakeAccountServer server;
    server.createAccount(kEmail);
    Client mac(server.origin());
    Awaited<AccountResult<AccountStore::Link>> started;
    mac.store->startLink(started.callback());
    const auto link = started.wait();
    ASSERT_TRUE(link.ok());
    // The link's expiry is read in seconds, so it is compared with 1.7e9 rather than a millisecond
    // figure.
    EXPECT_GT(link.value().expires, 1.7e9);

    auto poll = [&] {
        Awaited<AccountResult<std::optional<std::string>>> polled;
        mac.store->pollLink(link.value(), polled.callback());
        return polled.wait();
    };
    auto pending = poll();
    ASSERT_TRUE(pending.ok());
    // A pending poll succeeds with no approver name.
    EXPECT_FALSE(pending.value());
    ASSERT_TRUE(server.approveLink(link.value().code, kEmail, "Ada’s iPad"));
    auto approved = poll();
    ASSERT_TRUE(approved.ok());
    EXPECT_EQ(approved.value(), "Ada’s iPad");
    EXPECT_TRUE(mac.read([](AccountStore& s) { return s.signedIn(); }));
    const auto status = server.requests("GET /api/link/status");
    // Exactly two polls reached the server, and each carried the link id header and no
    // Content-Type.
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].header("x-link-id"), link.value().id);
    EXPECT_FALSE(status[0].header("content-type"));

    // The link is used up: polling again reports the server's text.
    auto again = poll();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "This code expired. Make a new one.");
}

TEST(AccountServer, AccountOperationsOverTheWire) {
    FakeAccountServer server;
    Client mac(server.origin());
    signInByEmail(server, mac);
    // An id with a space, a slash and a question mark checks that removal escapes it into one path
    // segment the server can match.
    const AccountDevice odd{"odd id/with?chars", "Pad", AccountDevice::Platform::ipad, std::nullopt,
                            base64Encode(crypto::X25519KeyPair::generate().publicKey), 0, false};
    server.addDevice(kEmail, odd);

    EXPECT_FALSE(mac.perform([](AccountStore& s, auto done) { s.setName("Ada L.", done); }));
    EXPECT_EQ(server.accountName(kEmail), "Ada L.");
    EXPECT_EQ(mac.read([](AccountStore& s) { return s.snapshot()->user.displayName(); }), "Ada L.");

    EXPECT_FALSE(mac.perform([&](AccountStore& s, auto done) { s.remove(odd.id, done); }));
    EXPECT_EQ(server.devices(kEmail).size(), 1u);
    const auto removal = server.requests("DELETE /api/devices/odd%20id%2Fwith%3Fchars");
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_FALSE(removal[0].header("content-type"));
    // Removing an id the account does not hold passes the server's text through, not flagged as
    // signing out.
    EXPECT_EQ(mac.perform([](AccountStore& s, auto done) { s.remove("gone", done); }),
              (AccountError{"That device is not on your account.", false}));

    Awaited<bool> signedOut;
    mac.store->signOut([&, done = signedOut.callback()] { done(true); });
    signedOut.wait();
    EXPECT_TRUE(server.liveTokens().empty());
    const auto signOut = server.requests("POST /api/signout");
    ASSERT_EQ(signOut.size(), 1u);
    EXPECT_FALSE(signOut[0].header("content-type"));
    // An absent Content-Length counts the same as zero, so the body-less POST may send either.
    EXPECT_EQ(signOut[0].header("content-length").value_or("0"), "0");
    EXPECT_FALSE(mac.read([](AccountStore& s) { return s.token().has_value(); }));

    // After sign-out the same Client signs in again, which deleteAccount needs.
    signInByEmail(server, mac);
    EXPECT_FALSE(mac.perform([](AccountStore& s, auto done) { s.deleteAccount(done); }));
    EXPECT_FALSE(server.hasAccount(kEmail));
    EXPECT_FALSE(mac.read([](AccountStore& s) { return s.signedIn(); }));
}

TEST(AccountServer, RevokedTokenSignsOutOnRefreshAndServerTroubleGoesOffline) {
    FakeAccountServer server;
    Client mac(server.origin());
    signInByEmail(server, mac);

    // A 500 marks the store offline but keeps the sign-in; the empty 200 that follows clears
    // offline.
    server.script("GET /api/account", 500, "<html>oops</html>");
    EXPECT_FALSE(mac.refresh());
    EXPECT_TRUE(mac.read([](AccountStore& s) { return s.offline() && s.signedIn(); }));
    server.script("GET /api/account", 200, "");
    EXPECT_TRUE(mac.refresh());
    EXPECT_TRUE(mac.read([](AccountStore& s) { return !s.offline() && s.signedIn(); }));

    // Once the server revokes the token, the next refresh fails and clears the token, the snapshot
    // and the keychain item.
    server.revokeToken(*mac.store->currentToken());
    EXPECT_FALSE(mac.refresh());
    EXPECT_FALSE(mac.read([](AccountStore& s) { return s.token().has_value() || s.snapshot().has_value(); }));
    EXPECT_FALSE(mac.keychain->has(Keychain::tokenItem));
}

TEST(AccountServer, NoServerOrASlowOneIsUnreachable) {
    std::string closedOrigin;
    {
        // The server goes away at the end of this scope, leaving an origin that nobody listens on.
        FakeAccountServer gone;
        closedOrigin = gone.origin();
    }
    Client nobody(closedOrigin);
    const AccountError unreachable{accountMessages::unreachable, false};
    EXPECT_EQ(nobody.perform([](AccountStore& s, auto done) { s.startEmail(kEmail, done); }), unreachable);

    FakeAccountServer slow;
    slow.delay("POST /api/auth/email/start", 30);
    // A 0.3-second request timeout against a 30-second delay makes the request time out. That
    // reports the same unreachable error as a refused connection.
    Client impatient(slow.origin(), {}, 0.3);
    EXPECT_EQ(impatient.perform([](AccountStore& s, auto done) { s.startEmail(kEmail, done); }), unreachable);
}

TEST(AccountServer, TransportShutDownEndsTransfersInFlight) {
    FakeAccountServer slow;
    slow.delay("POST /api/auth/email/start", 30);
    Awaited<bool> finished;
    {
        // The transport is destroyed while its transfer waits out the 30-second delay. The loop
        // first waits until the server has seen the request, so the transfer is truly in flight.
        CurlHttpTransport transport;
        transport.send({"POST", slow.origin() + "/api/auth/email/start", {}, "{}", 60},
                       [done = finished.callback()](HttpResult result) { done(result.response.has_value()); });
        while (slow.requests().empty()) std::this_thread::yield();
    }
    // The callback still runs, without a response, long before the server's delay would end.
    EXPECT_FALSE(finished.wait(5));
}

// HTTPS with a throwaway certificate authority made by the openssl command line.
class AccountServerTLS : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        // The process id keeps test processes that run in parallel out of each other's directory.
        dir = std::filesystem::temp_directory_path() / ("brivel-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string d = dir.string();
        const std::string script =
            "set -e; cd '" + d + "';"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=brivel-test-ca"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null;"
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null;"
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf;"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
            " -extfile ext.cnf 2>/dev/null";
        // set -e stops at the first failing step, so a zero status means bash and every openssl
        // step succeeded.
        ASSERT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0) << "openssl could not make the certificates";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(AccountServerTLS, VerifiesTheServerCertificate) {
    FakeAccountServer server({0, (dir / "server.pem").string(), (dir / "server.key").string()});
    // Given a certificate and key, the fake server serves HTTPS.
    ASSERT_EQ(server.origin().rfind("https://", 0), 0u);

    // This client trusts the test authority's certificate, passed as its second transport option.
    Client trusting(server.origin(), {15, (dir / "ca.pem").string()});
    signInByEmail(server, trusting);
    EXPECT_TRUE(trusting.read([](AccountStore& s) { return s.signedIn(); }));

    // Without the test authority the certificate is not trusted: no response at all.
    Client stranger(server.origin());
    EXPECT_EQ(stranger.perform([](AccountStore& s, auto done) { s.startEmail(kEmail, done); }),
              (AccountError{accountMessages::unreachable, false}));
}

// A server whose certificate our TLS checks refuse gets no request at all, and the log names why
// once, however often the host asks.
TEST(AccountServerTLSRefusal, TheLogNamesTheReasonOnce) {
    struct Case {
        const char* what;
        test::TestCertificate served;
        bool trusted;  // the client trusts the served certificate itself
        std::string reason;
    };
    // The first row's certificate is not trusted at all. The other two are trusted directly, so
    // only the name mismatch or the expiry can cause their refusal.
    const std::vector<Case> cases = {
        {"unknown certificate", test::TestCertificate::selfSigned({"localhost", "IP:127.0.0.1"}), false,
         "self-signed certificate"},
        {"wrong name", test::TestCertificate::selfSigned({"account.example"}), true,
         "no alternative certificate subject name matches"},
        {"expired", test::TestCertificate::selfSigned({"localhost", "IP:127.0.0.1"}, -3 * 86400, -86400), true,
         "certificate has expired"},
    };
    // The process id keeps this directory apart from those of other test processes.
    const auto dir = std::filesystem::temp_directory_path() / ("brivel-refusal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row overwrites the same two files before starting its own server.
        std::ofstream(dir / "server.pem") << c.served.certificatePem;
        std::ofstream(dir / "server.key") << c.served.privateKeyPem;
        FakeAccountServer server({0, (dir / "server.pem").string(), (dir / "server.key").string()});
        CapturedLog log("Account server");
        // The client trusts the served certificate only when the row says so.
        Client mac(server.origin(), {15, c.trusted ? (dir / "server.pem").string() : std::string()});
        // Two identical failures must yield a single log line. Both attempts report only the
        // unreachable error to the user, not the TLS detail.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(mac.perform([](AccountStore& s, auto done) { s.startEmail(kEmail, done); }),
                      (AccountError{accountMessages::unreachable, false}));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind("Account server TLS handshake failed: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        // The handshake fails before any HTTP request, so the server records none.
        EXPECT_TRUE(server.requests().empty());
    }
    std::filesystem::remove_all(dir);
}

// The account connection requires TLS 1.2 or later even where the system's OpenSSL would accept
// older versions: against a server that stops at TLS 1.1 the request fails before the bearer
// token is sent. The permissive configuration applies from a process's start, so the check runs
// in a child process.
TEST(AccountServerLegacyTLS, NoTokenCrossesTLSOlderThan12) {
    // The process id keeps this directory apart from those of other test processes.
    const auto dir = std::filesystem::temp_directory_path() / ("brivel-legacy-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The config lowers the system default to TLS 1.0 and security level 0. A refusal can then
    // come only from the transport's own minimum version.
    std::ofstream(dir / "openssl.cnf") << "openssl_conf = default_conf\n"
                                          "[default_conf]\nssl_conf = ssl_section\n"
                                          "[ssl_section]\nsystem_default = system_default_section\n"
                                          "[system_default_section]\nMinProtocol = TLSv1\n"
                                          "CipherString = DEFAULT@SECLEVEL=0\n";
    // Runs the disabled test below in a child with this config and the directory in its
    // environment. The DISABLED_ prefix keeps it out of normal runs.
    EXPECT_TRUE(runInChild("AccountServerLegacyTLSChild.DISABLED_RefusesTLS11",
                           {{"OPENSSL_CONF", (dir / "openssl.cnf").string()}, {"BRIVEL_TEST_DIR", dir.string()}}));
    std::filesystem::remove_all(dir);
}

TEST(AccountServerLegacyTLSChild, DISABLED_RefusesTLS11) {
    // Reads the directory the parent process passed in its environment.
    const std::filesystem::path dir = std::getenv("BRIVEL_TEST_DIR");
    const auto certificate = test::TestCertificate::selfSigned({"localhost", "IP:127.0.0.1"});
    std::ofstream(dir / "server.pem") << certificate.certificatePem;
    std::ofstream(dir / "server.key") << certificate.privateKeyPem;
    auto request = [&](FakeAccountServer& server) {
        // A new transport for each request, trusting the self-signed certificate directly.
        CurlHttpTransport transport({15, (dir / "server.pem").string()});
        Awaited<std::optional<HttpResult>> done;
        transport.send({"GET", server.origin() + "/api/account", {{"Authorization", "Bearer SECRET-TOKEN"}}, {}, 60},
                       [callback = done.callback()](HttpResult result) { callback(std::move(result)); });
        return *done.wait();
    };

    // TLS1_1_VERSION is passed as the server's fourth option, so this server stops at TLS 1.1.
    FakeAccountServer legacy({0, (dir / "server.pem").string(), (dir / "server.key").string(), TLS1_1_VERSION});
    const auto refused = request(legacy);
    EXPECT_FALSE(refused.response);
    // The failure is classed as a TLS refusal rather than as unreachable.
    EXPECT_EQ(refused.failure.kind, HttpFailure::Kind::tlsRefused) << refused.failure.reason;
    EXPECT_TRUE(legacy.requests().empty()) << "the bearer token reached a TLS 1.1 server";

    // The same configuration, certificate and client reach a server that speaks TLS 1.2.
    FakeAccountServer current({0, (dir / "server.pem").string(), (dir / "server.key").string()});
    const auto answered = request(current);
    ASSERT_TRUE(answered.response) << answered.failure.reason;
    ASSERT_EQ(current.requests().size(), 1u);
    // The token does reach the TLS 1.2 server, so the refusal above came from the protocol version
    // alone.
    EXPECT_EQ(current.requests()[0].header("authorization"), "Bearer SECRET-TOKEN");
}
