/*
 * Checks relay credentials and the building of relay requests. relayCredentials turns a pre-shared
 * key into a room and a token; these must equal fixed known answers, stay the same from call to
 * call, and have the room derived from the token's raw bytes. relayRequest appends a role and the
 * room to a base URL, always sends the token header, and adds a bearer Authorization header when
 * the process-wide account token provider returns a value. The fixture resets that provider around
 * each test, and one test swaps it on another thread while two threads build requests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/Crypto.hpp"
#include "net/Relay.hpp"

namespace brivel {
namespace {

// Computed independently with Python's `cryptography` HKDF and hashlib.
struct KnownAnswer {
    const char* name;
    Bytes psk;
    const char* room;
    const char* token;
};

Bytes counting32() {
    // Key whose byte i holds the value i, for i from 0 to 31.
    Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i);
    return bytes;
}

// Each row pairs a key with its expected room and token as hex text. They are compared as strings,
// so the case of the digits matters.
const KnownAnswer kKnownAnswers[] = {
    {"bytes 0..31", counting32(), "161d95b6ca0b02892dff2ba67f8f068be8ed3248e423b21a3d1ad2b4324da858",
     "4ad18acf763e29f52eab274de68d5d529a5e2a78e073554966afd9f9d502ddc6"},
    {"empty key", Bytes{}, "c081f0863b9ae3b6a7ed7180563c6237618e3827df6f6a63d51165caa008090f",
     "c943001b41891e7b5f73e96d8edf033f852b228cd3d4abc98ca5c0f050f55d2a"},
    {"32 bytes of 0x0a", Bytes(32, 0x0a), "7bcf5496930e46280802a4ca8469a89bbde24b27eab59ae21a3392cb373cfa7d",
     "88d4245db5f098383fbb14609313a7b4abe6a755c1d2f7a10e095227608e47a9"},
    {"32 bytes of 0xff", Bytes(32, 0xff), "77f328e2aa3dfd134ec65916a29a86f677083b72b9c11b41888cb37625d6819f",
     "fe8ae7b785e3e35c1779df2f61d9c60c125e590696586ac33cc60d4ae1447ff5"},
};

TEST(RelayCredentials, MatchAnIndependentImplementation) {
    for (const auto& answer : kKnownAnswers) {
        SCOPED_TRACE(answer.name);
        const auto credentials = relayCredentials(answer.psk);
        EXPECT_EQ(credentials.room, answer.room);
        EXPECT_EQ(credentials.token, answer.token);
        EXPECT_EQ(relayCredentials(answer.psk), credentials) << "deterministic";
    }
}

TEST(RelayCredentials, RoomHashesTheTokenBytesNotItsHexText) {
    const auto credentials = relayCredentials(counting32());
    const auto tokenBytes = fromHex(credentials.token);
    ASSERT_TRUE(tokenBytes);
    EXPECT_EQ(credentials.room, toHex(crypto::sha256(*tokenBytes)));
    // The token is hex text; hashing that text instead of its decoded bytes gives a different
    // room, which this rules out.
    EXPECT_NE(credentials.room, toHex(crypto::sha256(bytesOf(credentials.token))));
}

using Headers = RelayRequest::Headers;

// The provider is process-wide: every test starts and ends with the default one.
class RelayRequestTest : public ::testing::Test {
protected:
    void SetUp() override { setAccountTokenProvider(nullptr); }
    void TearDown() override { setAccountTokenProvider(nullptr); }

    const Bytes psk = counting32();
    // The first known answer uses counting32(), the same key as psk, so its room and token are
    // what relayRequest must produce.
    const std::string room = kKnownAnswers[0].room;
    const std::string token = kKnownAnswers[0].token;
};

TEST_F(RelayRequestTest, WithoutAnAccountTokenOnlyTheRelayTokenIsSent) {
    EXPECT_EQ(accountToken(), std::nullopt);
    const auto request = relayRequest("ws://127.0.0.1:9000", "host", psk);
    // The URL is the base, then the role, then the room; the timeout defaults to 60.
    EXPECT_EQ(request.url, "ws://127.0.0.1:9000/host/" + room);
    EXPECT_EQ(request.headers, (Headers{{"X-Brivel-Token", token}}));
    EXPECT_EQ(request.timeout, 60.0);

    // A provider that returns an empty optional counts as no account token.
    setAccountTokenProvider([] { return std::optional<std::string>(); });
    EXPECT_EQ(relayRequest("ws://127.0.0.1:9000", "host", psk).headers, (Headers{{"X-Brivel-Token", token}}));
}

TEST_F(RelayRequestTest, AccountTokenBecomesABearerHeaderAskedOncePerRequest) {
    int calls = 0;
    setAccountTokenProvider([&calls] {
        ++calls;
        return std::optional<std::string>("tok-123");
    });
    const auto request = relayRequest("wss://relay.example", "host", psk);
    // The provider is called exactly once for each request built.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(request.headers, (Headers{{"X-Brivel-Token", token}, {"Authorization", "Bearer tok-123"}}));

    setAccountTokenProvider(nullptr);
    // Clearing the provider leaves the headers of a request already built unchanged.
    EXPECT_EQ(request.headers.size(), 2u) << "a built request is a value";
    EXPECT_EQ(relayRequest("wss://relay.example", "host", psk).headers.size(), 1u);
}

TEST_F(RelayRequestTest, PathComponentsAreAppendedOnce) {
    EXPECT_EQ(relayRequest("ws://127.0.0.1:9000/", "host", psk).url, "ws://127.0.0.1:9000/host/" + room);
    EXPECT_EQ(relayRequest("ws://localhost:1/relay", "viewer", psk).url, "ws://localhost:1/relay/viewer/" + room);
    // A trailing slash on the base is not doubled. A role containing a slash or a space is
    // percent-encoded into a single path segment.
    EXPECT_EQ(relayRequest("ws://localhost:1", "a/b c", psk).url, "ws://localhost:1/a%2Fb%20c/" + room);
}

TEST_F(RelayRequestTest, CompiledInBaseIsAWebSocketOrigin) {
    const std::string& base = relayBase();
    EXPECT_TRUE(base.starts_with("wss://") || base.starts_with("ws://")) << base;
    // relayBase returns a reference to the same object on every call.
    EXPECT_EQ(&relayBase(), &base) << "parsed once";
    std::string expected = base;
    if (!expected.ends_with('/')) expected += '/';
    EXPECT_EQ(relayRequest("host", psk).url, expected + "host/" + room);
}

// Swapping the provider while other threads build requests must neither race nor tear: every
// request carries exactly one of the installed tokens, or none.
TEST_F(RelayRequestTest, ProviderSwapsWhileRequestsAreBuilt) {
    std::atomic<bool> done{false};
    std::thread swapper([&done] {
        for (int i = 0; !done.load(); ++i) {
            // i % 3 cycles through no provider, a provider of token-1 and a provider of token-2.
            if (i % 3 == 0)
                setAccountTokenProvider(nullptr);
            else
                setAccountTokenProvider([token = "token-" + std::to_string(i % 3)] { return std::optional(token); });
        }
    });
    auto build = [this] {
        for (int i = 0; i < 2000; ++i) {
            const auto request = relayRequest("ws://127.0.0.1:1", "host", psk);
            // An ASSERT here returns from build only, which ends that thread's loop at the first
            // bad request.
            ASSERT_GE(request.headers.size(), 1u);
            ASSERT_LE(request.headers.size(), 2u);
            if (request.headers.size() == 2) {
                const auto& value = request.headers[1].second;
                ASSERT_TRUE(value == "Bearer token-1" || value == "Bearer token-2") << value;
            }
        }
    };
    std::thread builder(build);
    build();
    builder.join();
    // The swapper keeps swapping until both builders have finished their 2000 requests each.
    done = true;
    swapper.join();
}

}  // namespace
}  // namespace brivel
