/*
 * Turns the account user's fields into display text and converts the user to and from JSON.
 * displayName prefers a non-empty name, then the e-mail unless it contains the private-relay
 * domain. initials splits the same source at spaces, dots and '@', keeps at most two pieces, and
 * upper-cases the first grapheme cluster of each with ICU.
 */
#include "account/AccountUser.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace brivel {

namespace {

constexpr const char* kPrivateRelayDomain = "privaterelay.appleid.com";
constexpr const char* kFallbackName = "Your account";
constexpr const char* kFallbackInitials = "M";

// Works byte by byte; no byte of a multi-byte UTF-8 character equals these ASCII separators, so
// characters are never cut. Runs of separators yield no empty pieces: "a..b" gives {"a","b"}, ""
// gives none.
std::vector<std::string> splitAtSeparators(const std::string& text) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '.' || c == '@') {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string is valid but unspecified, so clear() makes it empty before the
            // next piece.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

// The first user-perceived character (grapheme cluster) of the text, upper-cased with the full
// root-locale mapping, so "ß" becomes "SS" and an emoji with modifiers stays whole.
std::string upperFirstCharacter(const std::string& piece) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(piece);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Defaults to the whole text, so an empty piece yields an empty result.
    int32_t end = text.length();
    if (U_SUCCESS(status) && characters) {
        characters->setText(text);
        characters->first();
        const int32_t next = characters->next();
        if (next != icu::BreakIterator::DONE) end = next;
    } else {
        // Without a break iterator this falls back to the first code point, which drops any
        // modifier or combining mark after it.
        end = text.moveIndex32(0, 1);
    }
    icu::UnicodeString first(text, 0, end);
    first.toUpper(icu::Locale::getRoot());
    std::string out;
    first.toUTF8String(out);
    return out;
}

}  // namespace

std::string AccountUser::displayName() const {
    if (name && !name->empty()) return *name;
    if (email) {
        // This matches the relay domain anywhere in the address, not only after the '@'.
        if (email->find(kPrivateRelayDomain) != std::string::npos) return kFallbackName;
        return *email;
    }
    return kFallbackName;
}

std::string AccountUser::initials() const {
    std::string source = kFallbackInitials;
    if (name && !name->empty())
        source = *name;
    else if (email)
        source = *email;
    const auto pieces = splitAtSeparators(source);
    std::string out;
    for (size_t i = 0; i < pieces.size() && i < 2; ++i) out += upperFirstCharacter(pieces[i]);
    // Pieces are empty when the source is only separators, such as a name of "..." or an empty
    // e-mail, so the fallback is returned.
    return out.empty() ? kFallbackInitials : out;
}

AccountUser AccountUser::fromJson(const json::Json& value) {
    json::requireObject(value, "user");
    return AccountUser{
        .id = json::required<std::string>(value, "id"),
        .email = json::optional<std::string>(value, "email"),
        .name = json::optional<std::string>(value, "name"),
        .apple = json::optional<bool>(value, "apple"),
    };
}

json::Json AccountUser::toJson() const {
    json::Json out = json::Json::object();
    out["id"] = id;
    json::putOptional(out, "email", email);
    json::putOptional(out, "name", name);
    json::putOptional(out, "apple", apple);
    return out;
}

}  // namespace brivel
