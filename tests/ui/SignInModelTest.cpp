#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "account/AccountStore.hpp"
#include "base/Json.hpp"
#include "base/ManualQueue.hpp"
#include "support/account/FakeHttpTransport.hpp"
#include "support/keychain/FakeKeychain.hpp"
#include "ui/signin/SignInModel.hpp"

namespace brivel::ui {
namespace {

using testing::FakeHttpTransport;

constexpr const char* kStart = "POST /api/link/start";
constexpr const char* kStatus = "GET /api/link/status";
constexpr const char* kEmailStart = "POST /api/auth/email/start";
constexpr const char* kEmailVerify = "POST /api/auth/email/verify";
const QString kRetry = QStringLiteral("Can\u2019t reach Mirrova right now. Retrying\u2026");
const QString kExplanation =
    QStringLiteral("Already signed in on your iPhone or iPad? Open Mirrova there and tap Scan the Mac\u2019s code.");

// The sign-in model over the real account store on a virtual clock, its server a script.
struct SignInFixture {
    // Wall-clock seconds at virtual time 0 (whole, so expiries in milliseconds convert exactly).
    static constexpr double kEpoch = 1'700'000'000;

    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main");
    std::shared_ptr<testing::FakeKeychain> keychain = std::make_shared<testing::FakeKeychain>();
    std::shared_ptr<FakeHttpTransport> transport = std::make_shared<FakeHttpTransport>();
    AccountStorePtr store;
    std::unique_ptr<SignInModel> model;

    SignInFixture() {
        AccountConfig config;
        config.serverOrigin = transport->origin();
        config.computerName = [] { return std::string("Studio"); };
        store = AccountStore::create({main, keychain, nullptr, transport}, config);
    }

    void makeModel() {
        model = std::make_unique<SignInModel>(
            SignInModel::Dependencies{main, store, [this] { return kEpoch + main->now(); }});
        main->runUntilIdle();
    }

    // A link reply expiring `seconds` after the virtual time `at`.
    static HttpResponse linkReply(const std::string& id, const std::string& code, double at, double seconds) {
        const double ms = (kEpoch + at + seconds) * 1000;
        return {200, json::dump(json::Json{{"id", id}, {"code", code}, {"expires", ms}})};
    }
    HttpResponse signInReply() const {
        AccountDevice self{store->deviceID(), "Studio", AccountDevice::Platform::mac, "Mac",
                           base64Encode(store->publicKey()), 1.7e12, true};
        AccountSnapshot snapshot{AccountUser{"user-1", "ada@example.com", "Ada", std::nullopt}, store->deviceID(), {self}};
        return {200, json::dump(json::Json{{"token", "T1"}, {"account", snapshot.toJson()}})};
    }
    static HttpResponse pending() { return {200, R"({"pending":true})"}; }

    size_t count(const std::string& route) const {
        size_t n = 0;
        for (const auto& r : transport->routes()) n += r == route;
        return n;
    }
    size_t linkRequests() const { return count(kStart) + count(kStatus); }
    json::Json lastBody(const std::string& route) const {
        const auto requests = transport->requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (transport->routeOf(*it) == route) return json::parse(it->body.value_or("{}"));
        return json::Json();
    }
    std::string lastLinkId() const {
        const auto requests = transport->requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (transport->routeOf(*it) == kStatus) return it->header("X-Link-Id") ? *it->header("X-Link-Id") : "";
        return "";
    }
};

// A link is replaced once fewer than 20 s of it remain when a pass begins; until then each pass
// polls it. The first pass polls the link it was just given.
TEST(SignInModelTest, LinkIsReplacedWhenItExpiresWithinTwentySeconds) {
    struct Case {
        double remainingAtSecondPass;
        std::vector<std::string> routes;
        std::string polledId;
    };
    const Case cases[] = {
        {19, {kStart, kStatus, kStart, kStatus}, "L2"},
        {20, {kStart, kStatus, kStatus}, "L1"},
        {21, {kStart, kStatus, kStatus}, "L1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remainingAtSecondPass);
        SignInFixture f;
        f.transport->script(kStart, {SignInFixture::linkReply("L1", "11111111", 2, c.remainingAtSecondPass),
                                     SignInFixture::linkReply("L2", "22222222", 2, 300)});
        f.transport->script(kStatus, {SignInFixture::pending()});
        f.makeModel();
        EXPECT_EQ(f.transport->routes(), (std::vector<std::string>{kStart, kStatus}));
        EXPECT_EQ(f.model->qrText(), QStringLiteral("MIRROVA-LINK:11111111"));
        f.main->advance(2);
        EXPECT_EQ(f.transport->routes(), c.routes);
        EXPECT_EQ(f.lastLinkId(), c.polledId);
        EXPECT_EQ(f.model->qrText(), QStringLiteral("MIRROVA-LINK:") + (c.polledId == "L1" ? "11111111" : "22222222"));
        EXPECT_EQ(f.model->qrCaption(), kExplanation);
    }
}

// With the server unreachable the square shows the retry state and a new link is asked for every
// 2 s, never more slowly; the first link that comes ends the message.
TEST(SignInModelTest, UnreachableServerIsRetriedEveryTwoSecondsWithoutBackingOff) {
    SignInFixture f;
    f.transport->script(kStart, {std::nullopt});
    f.makeModel();
    EXPECT_FALSE(f.model->hasLink());
    EXPECT_EQ(f.model->linkError(), kRetry);
    EXPECT_EQ(f.model->qrCaption(), kRetry);
    EXPECT_EQ(f.model->qrText(), QString());
    for (size_t attempt = 2; attempt <= 8; ++attempt) {
        f.main->advance(1.999);
        EXPECT_EQ(f.count(kStart), attempt - 1) << "too early";
        f.main->advance(0.001);
        EXPECT_EQ(f.count(kStart), attempt) << "late";
    }
    EXPECT_EQ(f.count(kStatus), 0u);
    EXPECT_EQ(f.model->linkError(), kRetry);

    f.transport->script(kStart, {SignInFixture::linkReply("L1", "12345678", f.main->now() + 2, 300)});
    f.transport->script(kStatus, {SignInFixture::pending()});
    f.main->advance(2);
    EXPECT_TRUE(f.model->hasLink());
    EXPECT_EQ(f.model->linkError(), QString());
    EXPECT_EQ(f.model->qrCaption(), kExplanation);
    EXPECT_EQ(f.model->qrText(), QStringLiteral("MIRROVA-LINK:12345678"));
    EXPECT_EQ(f.count(kStatus), 1u);
}

// A failed poll drops the code (the square spins) and the next pass asks for a new one.
TEST(SignInModelTest, FailedPollDropsTheLinkAndTheNextPassStartsANewOne) {
    SignInFixture f;
    f.transport->script(kStart, {SignInFixture::linkReply("L1", "11111111", 0, 300),
                                 SignInFixture::linkReply("L2", "22222222", 2, 300)});
    f.transport->script(kStatus, {HttpResponse{410, R"({"error":"This code has expired."})"}, SignInFixture::pending()});
    f.makeModel();
    EXPECT_FALSE(f.model->hasLink());
    EXPECT_EQ(f.model->linkError(), QString());
    EXPECT_EQ(f.model->qrCaption(), kExplanation);
    f.main->advance(2);
    EXPECT_EQ(f.transport->routes(), (std::vector<std::string>{kStart, kStatus, kStart, kStatus}));
    EXPECT_EQ(f.lastLinkId(), "L2");
    EXPECT_EQ(f.model->qrText(), QStringLiteral("MIRROVA-LINK:22222222"));
}

// The loop ends for good when the phone approves, when the store is signed in another way, and
// when the model goes away (also with a poll still on the wire).
TEST(SignInModelTest, LoopEnds) {
    enum class End { approved, signedInByEmail, destroyedWhileSleeping, destroyedWhilePolling };
    for (const End end : {End::approved, End::signedInByEmail, End::destroyedWhileSleeping, End::destroyedWhilePolling}) {
        SCOPED_TRACE(int(end));
        SignInFixture f;
        f.transport->script(kStart, {SignInFixture::linkReply("L1", "11111111", 0, 300)});
        if (end == End::approved) f.transport->script(kStatus, {SignInFixture::pending(), f.signInReply()});
        if (end == End::signedInByEmail || end == End::destroyedWhileSleeping)
            f.transport->script(kStatus, {SignInFixture::pending()});
        f.makeModel();
        switch (end) {
            case End::approved:
                f.main->advance(2);
                EXPECT_TRUE(f.store->signedIn());
                break;
            case End::signedInByEmail:
                f.transport->script(kEmailStart, 200, "{}");
                f.transport->script(kEmailVerify, {f.signInReply()});
                f.model->setEmail("ada@example.com");
                f.model->send();
                f.main->runUntilIdle();
                f.model->setCode("123456");
                f.main->runUntilIdle();
                EXPECT_TRUE(f.store->signedIn());
                break;
            case End::destroyedWhileSleeping:
                f.model.reset();
                break;
            case End::destroyedWhilePolling:
                ASSERT_EQ(f.transport->heldCount(), 1u);
                f.model.reset();
                f.transport->completeHeld(SignInFixture::pending());
                f.main->runUntilIdle();
                break;
        }
        const size_t before = f.linkRequests();
        f.main->advance(30);
        EXPECT_EQ(f.linkRequests(), before);
        EXPECT_EQ(f.main->clock()->pendingCount(), 0u);
    }
}

// "Email me a code" needs an "@" in the address as typed; the address goes out trimmed.
TEST(SignInModelTest, SendNeedsAnAtSignAndSendsTheTrimmedAddress) {
    struct Case {
        QString typed;
        bool sends;
        std::string sent;
    };
    const Case cases[] = {
        {QStringLiteral("ada@example.com"), true, "ada@example.com"},
        {QStringLiteral("  ada@example.com \t"), true, "ada@example.com"},
        {QStringLiteral("ada.example.com"), false, ""},
        {QString(), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        SignInFixture f;
        f.makeModel();
        f.model->setEmail(c.typed);
        EXPECT_EQ(f.model->canSend(), c.sends);
        f.model->send();
        f.model->send();  // the second press meets a request in flight
        ASSERT_EQ(f.count(kEmailStart), c.sends ? 1u : 0u);
        if (!c.sends) continue;
        EXPECT_EQ(f.lastBody(kEmailStart).at("email"), c.sent);
        EXPECT_TRUE(f.model->busy());
        EXPECT_FALSE(f.model->canSend());
        EXPECT_EQ(f.model->sendTitle(), QStringLiteral("Sending\u2026"));
    }
}

// A sent code moves to the code step naming the address; a refusal keeps the e-mail step, the
// address and shows the server's sentence.
TEST(SignInModelTest, SendOutcome) {
    SignInFixture f;
    f.makeModel();
    f.model->setEmail(QStringLiteral(" ada@example.com "));
    f.transport->script(kEmailStart, 429, R"({"error":"Too many codes. Wait a minute."})");
    f.model->send();
    f.main->runUntilIdle();
    EXPECT_FALSE(f.model->codeSent());
    EXPECT_FALSE(f.model->busy());
    EXPECT_EQ(f.model->error(), QStringLiteral("Too many codes. Wait a minute."));
    EXPECT_EQ(f.model->email(), QStringLiteral(" ada@example.com "));
    EXPECT_EQ(f.model->sendTitle(), QStringLiteral("Email me a code"));

    f.transport->script(kEmailStart, 200, "");
    f.model->send();
    f.main->runUntilIdle();
    EXPECT_TRUE(f.model->codeSent());
    EXPECT_FALSE(f.model->hasError());
    EXPECT_EQ(f.model->sentText(), QStringLiteral("We sent a 6-digit code to ada@example.com."));
    EXPECT_EQ(f.model->verifyTitle(), QStringLiteral("Sign in"));
    EXPECT_FALSE(f.model->canVerify());

    f.model->useDifferentEmail();
    EXPECT_FALSE(f.model->codeSent());
    EXPECT_EQ(f.model->code(), QString());
}

// The code step names, and verifies with, the address the code went to, even when the field was
// edited while the request was on its way.
TEST(SignInModelTest, CodeStepKeepsTheAddressTheCodeWentTo) {
    SignInFixture f;
    f.transport->script(kStart, {std::nullopt});  // only the e-mail request is held
    f.makeModel();
    f.model->setEmail(QStringLiteral("ada@example.com"));
    f.model->send();
    f.model->setEmail(QStringLiteral("bob@example.com"));
    f.transport->completeHeld(HttpResponse{200, "{}"});
    f.main->runUntilIdle();
    ASSERT_TRUE(f.model->codeSent());
    EXPECT_EQ(f.model->sentText(), QStringLiteral("We sent a 6-digit code to ada@example.com."));
    f.model->setCode(QStringLiteral("123456"));
    EXPECT_EQ(f.lastBody(kEmailVerify).at("email"), "ada@example.com");
}

// The code field keeps number characters only, at most six; the sixth submits, once, and not
// while a request is in flight.
TEST(SignInModelTest, CodeFilterAndAutomaticSubmit) {
    struct Case {
        std::vector<QString> typed;  // the field's successive texts
        QString code;
        size_t verifies;
        QString sent;  // the code the one verify carried
    };
    const Case cases[] = {
        {{QStringLiteral("12 34-56")}, QStringLiteral("123456"), 1, QStringLiteral("123456")},
        {{QStringLiteral("1234567")}, QStringLiteral("123456"), 1, QStringLiteral("123456")},
        {{QStringLiteral("1"), QStringLiteral("12"), QStringLiteral("12a"), QStringLiteral("123")}, QStringLiteral("123"), 0, {}},
        {{QStringLiteral("12345"), QStringLiteral("123456"), QStringLiteral("123456")}, QStringLiteral("123456"), 1,
         QStringLiteral("123456")},
        // Any Unicode number character counts (Arabic-Indic digits, a Roman numeral).
        {{QStringLiteral("\u0661\u0662\u0663x\u0664\u0665\u2167")}, QStringLiteral("\u0661\u0662\u0663\u0664\u0665\u2167"), 1,
         QStringLiteral("\u0661\u0662\u0663\u0664\u0665\u2167")},
        // A sixth digit typed again while the first verify is in flight sends nothing.
        {{QStringLiteral("123456"), QStringLiteral("12345"), QStringLiteral("123457")}, QStringLiteral("123457"), 1,
         QStringLiteral("123456")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.back().toStdString());
        SignInFixture f;
        f.transport->script(kEmailStart, 200, "{}");
        f.makeModel();
        f.model->setEmail(QStringLiteral("ada@example.com"));
        f.model->send();
        f.main->runUntilIdle();
        ASSERT_TRUE(f.model->codeSent());
        for (const auto& text : c.typed) f.model->setCode(text);
        EXPECT_EQ(f.model->code(), c.code);
        ASSERT_EQ(f.count(kEmailVerify), c.verifies);
        if (c.verifies) {
            EXPECT_EQ(f.lastBody(kEmailVerify).at("code"), c.sent.toStdString());
            EXPECT_TRUE(f.model->busy());
            EXPECT_EQ(f.model->verifyTitle(), QStringLiteral("Signing in\u2026"));
        }
    }
}

// Verify needs exactly six characters and nothing in flight; a refused code empties the field and
// stays in the code step with the server's sentence; closing the banner clears it.
TEST(SignInModelTest, VerifyOutcome) {
    SignInFixture f;
    f.transport->script(kEmailStart, 200, "{}");
    f.makeModel();
    f.model->setEmail(QStringLiteral("ada@example.com"));
    f.model->send();
    f.main->runUntilIdle();
    f.model->setCode(QStringLiteral("12345"));
    f.model->verify();
    EXPECT_EQ(f.count(kEmailVerify), 0u);

    f.transport->script(kEmailVerify, 400, R"({"error":"That code didn’t work. Check it and try again."})");
    f.model->setCode(QStringLiteral("123456"));
    EXPECT_EQ(f.lastBody(kEmailVerify).at("code"), "123456");
    f.main->runUntilIdle();
    EXPECT_TRUE(f.model->codeSent());
    EXPECT_FALSE(f.model->busy());
    EXPECT_EQ(f.model->code(), QString());
    EXPECT_EQ(f.model->error(), QStringLiteral("That code didn\u2019t work. Check it and try again."));
    EXPECT_FALSE(f.store->signedIn());

    f.model->closeError();
    EXPECT_FALSE(f.model->hasError());

    f.transport->script(kEmailVerify, {f.signInReply()});
    f.model->setCode(QStringLiteral("654321"));
    f.model->verify();  // a click on top of the automatic submit
    f.main->runUntilIdle();
    EXPECT_EQ(f.count(kEmailVerify), 2u);
    EXPECT_TRUE(f.store->signedIn());
    EXPECT_FALSE(f.model->busy());
}

}  // namespace
}  // namespace brivel::ui
