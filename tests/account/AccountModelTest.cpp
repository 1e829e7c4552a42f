/*
 * Checks how an account snapshot decodes from JSON text and encodes back. It covers which device
 * and user fields may be absent, null or unknown, which types and platform names are rejected, and
 * that encoding leaves out absent optionals and round-trips.
 */
#include <gtest/gtest.h>

#include "account/AccountSnapshot.hpp"

using namespace brivel;

namespace {

// A valid Mac device placed first in every snapshot, so each case varies only the second device.
const char* kMacDevice = R"({"id":"M1","name":"Studio","platform":"mac","model":"Mac","publicKey":"AAAA","lastSeen":1700000000000,"online":true})";

std::string snapshotText(const std::string& device) {
    return R"({"user":{"id":"u1","email":"a@b.c"},"thisDevice":"M1","devices":[)" + std::string(kMacDevice) + "," + device + "]}";
}

}  // namespace

TEST(AccountModel, DecodesOrRejectsSnapshots) {
    struct Case {
        const char* what;
        std::string text;
        bool decodes;
    };
    // One bad device rejects the whole snapshot, as the failing rows show. Platform names match
    // case-sensitively, so iPhone fails where iphone passes.
    const std::vector<Case> cases = {
        {"ipad without model", R"({"id":"P1","name":"Pad","platform":"ipad","publicKey":"k","lastSeen":5,"online":false})", true},
        {"model null", R"({"id":"P1","name":"Pad","platform":"iphone","model":null,"publicKey":"k","lastSeen":5,"online":false})", true},
        {"fractional lastSeen", R"({"id":"P1","name":"Pad","platform":"iphone","publicKey":"k","lastSeen":1.5e12,"online":true})", true},
        {"unknown keys ignored", R"({"id":"P1","name":"Pad","platform":"iphone","publicKey":"k","lastSeen":5,"online":true,"x":[1]})", true},
        {"unknown platform", R"({"id":"P1","name":"Pad","platform":"android","publicKey":"k","lastSeen":5,"online":true})", false},
        {"platform in capitals", R"({"id":"P1","name":"Pad","platform":"iPhone","publicKey":"k","lastSeen":5,"online":true})", false},
        {"lastSeen as text", R"({"id":"P1","name":"Pad","platform":"ipad","publicKey":"k","lastSeen":"5","online":true})", false},
        {"online missing", R"({"id":"P1","name":"Pad","platform":"ipad","publicKey":"k","lastSeen":5})", false},
        {"model of the wrong type", R"({"id":"P1","name":"Pad","platform":"ipad","model":7,"publicKey":"k","lastSeen":5,"online":true})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AccountSnapshot::decodeText(snapshotText(c.text)).has_value(), c.decodes);
    }
}

TEST(AccountModel, UserFieldsMayBeAbsentOrNullButNotMistyped) {
    auto user = [](const std::string& fields) {
        return AccountSnapshot::decodeText(R"({"user":{)" + fields + R"(},"thisDevice":"M1","devices":[]})");
    };
    // email, name and the last user field may each be null, and each decodes as absent.
    auto nulls = user(R"("id":"u1","email":null,"name":null,"apple":null)");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->user, (AccountUser{"u1", std::nullopt, std::nullopt, std::nullopt}));
    auto full = user(R"("id":"u1","email":"a@b.c","name":"Ada","apple":true)");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->user.apple, true);
    // id is required, and a present field with the wrong type fails as surely as a missing id.
    EXPECT_FALSE(user(R"("email":"a@b.c")"));
    EXPECT_FALSE(user(R"("id":"u1","apple":"yes")"));
    EXPECT_FALSE(user(R"("id":"u1","email":5)"));
    // A snapshot without thisDevice, or a top level that is not an object, does not decode.
    EXPECT_FALSE(AccountSnapshot::decodeText(R"({"user":{"id":"u1"},"devices":[]})"));
    EXPECT_FALSE(AccountSnapshot::decodeText("[]"));
}

TEST(AccountModel, EncodingOmitsAbsentOptionalsAndRoundTrips) {
    auto snapshot = AccountSnapshot::decodeText(snapshotText(
        R"({"id":"P1","name":"Pad","platform":"ipad","model":null,"publicKey":"k","lastSeen":1700000000123.5,"online":false})"));
    ASSERT_TRUE(snapshot);
    const auto encoded = snapshot->toJson();
    // A null model is dropped when encoding rather than written as null, while the Mac's model
    // stays.
    EXPECT_FALSE(encoded["devices"][1].contains("model"));
    EXPECT_EQ(encoded["devices"][0]["model"], "Mac");
    EXPECT_FALSE(encoded["user"].contains("name"));
    EXPECT_FALSE(encoded["user"].contains("apple"));
    EXPECT_EQ(encoded["devices"][1]["platform"], "ipad");
    // Decoding the encoded form gives back an equal snapshot, including a lastSeen with a
    // fractional millisecond.
    EXPECT_EQ(AccountSnapshot::decode(encoded), snapshot);
    EXPECT_DOUBLE_EQ(snapshot->devices[1].lastSeen, 1700000000123.5);
}
