/*
 * Checks the JSON layer: integer reads that must fit the exact target width, optional and required
 * member access, refusal of non-finite numbers and invalid text, strict Base64 for Bytes, and
 * writers specialised after the layer's templates.
 */
#include <gtest/gtest.h>

#include "base/Json.hpp"

using namespace brivel;
using namespace brivel::json;

TEST(Json, IntegersMustFitTheirExactWidth) {
    struct Case {
        const char* text;
        // One flag per target type: whether reading the text's value as that type succeeds.
        bool u16, u32, i32, u64, i64;
    } cases[] = {
        {"0", true, true, true, true, true},
        {"-1", false, false, true, false, true},
        {"65535", true, true, true, true, true},
        {"70000", false, true, true, true, true},
        {"4294967295", false, true, false, true, true},
        {"4294967296", false, false, false, true, true},
        {"18446744073709551615", false, false, false, true, false},
        {"18446744073709551616", false, false, false, false, false},  // parsed as a double
        {"1.0", false, false, false, false, false},
        {"\"1\"", false, false, false, false, false},
        {"true", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const Json value = parse(c.text);
        // The null pointer only carries the type T; a read that throws JsonError means the value
        // does not fit T.
        auto fits = [&]<class T>(T*) {
            try {
                read<T>(value);
                return true;
            } catch (const JsonError&) {
                return false;
            }
        };
        EXPECT_EQ(fits((std::uint16_t*)nullptr), c.u16) << c.text;
        EXPECT_EQ(fits((std::uint32_t*)nullptr), c.u32) << c.text;
        EXPECT_EQ(fits((std::int32_t*)nullptr), c.i32) << c.text;
        EXPECT_EQ(fits((std::uint64_t*)nullptr), c.u64) << c.text;
        EXPECT_EQ(fits((std::int64_t*)nullptr), c.i64) << c.text;
    }
}

TEST(Json, OptionalsTreatNullAsAbsentAndRequiredFail) {
    const Json object = parse(R"({"a":null,"b":2,"s":"x","extra":[1]})");
    // A null member and a missing one both read as absent through optional, while required throws
    // for either.
    EXPECT_FALSE(optional<int>(object, "a").has_value());
    EXPECT_FALSE(optional<int>(object, "missing").has_value());
    EXPECT_EQ(optional<int>(object, "b"), 2);
    EXPECT_THROW(required<int>(object, "a"), JsonError);
    EXPECT_THROW(required<int>(object, "missing"), JsonError);
    EXPECT_THROW(required<std::string>(object, "b"), JsonError);
    // An integer number reads as a double, yet reading it as a string throws: numbers are never
    // coerced to text.
    EXPECT_EQ(required<double>(object, "b"), 2.0);

    Json out = Json::object();
    // An empty optional is left out of the object instead of being written as null, so only "y"
    // appears.
    putOptional(out, "x", std::optional<int>{});
    putOptional(out, "y", std::optional<int>{3});
    EXPECT_EQ(dump(out), R"({"y":3})");
}

TEST(Json, NonFiniteNumbersAndBadTextFail) {
    EXPECT_THROW(number(std::nan("")), JsonError);
    EXPECT_THROW(number(INFINITY), JsonError);
    EXPECT_EQ(dump(number(12.5)), "12.5");
    EXPECT_THROW(parse("{"), JsonError);
    // The byte 0xff cannot begin a UTF-8 sequence, and dump throws for it instead of emitting it.
    EXPECT_THROW(dump(Json(std::string("\xff"))), JsonError);
}

TEST(Json, BytesAreStrictBase64) {
    EXPECT_EQ(read<Bytes>(Json("AAE=")), (Bytes{0, 1}));
    // Unpadded text is refused, as the strict Base64 rules demand.
    EXPECT_THROW(read<Bytes>(Json("AAE")), JsonError);
    EXPECT_EQ(dump(write(Bytes{0, 1})), R"("AAE=")");
}

// A type whose writer is declared after the layer's templates, as the wire values' writers are.
namespace {
enum class Shade { light, dark };
}  // namespace

// The vector and optional writers must find this specialisation at instantiation even though it
// follows their declaration, which the test below checks.
template <>
struct brivel::json::Writer<Shade> {
    static Json write(Shade shade) { return Json(shade == Shade::dark ? "dark" : "light"); }
};

TEST(Json, VectorsAndOptionalsFindWritersDeclaredLater) {
    Json out = Json::object();
    putOptional(out, "one", std::optional<Shade>{Shade::dark});
    putOptional(out, "none", std::optional<Shade>{});
    out["all"] = write(std::vector<Shade>{Shade::light, Shade::dark});
    out["nested"] = write(std::vector<std::vector<Shade>>{{}, {Shade::dark}});
    // Keys come out sorted, so "all" and "nested" precede "one", and the empty optional "none" is
    // absent.
    EXPECT_EQ(dump(out), R"({"all":["light","dark"],"nested":[[],["dark"]],"one":"dark"})");
}
