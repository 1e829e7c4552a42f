/*
 * Converts bytes to and from lower-case hex and padded standard Base64. The decoders return
 * nothing on any malformed input, never a partial result.
 */
#include "base/Bytes.hpp"

#include <array>

namespace brivel {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Accepts either case, so fromHex reads upper-case text although toHex writes lower-case.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Builds a 256-entry reverse table at compile time, with -1 for every byte outside the alphabet,
// '=' included.
constexpr std::array<std::int8_t, 256> makeBase64Table() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[std::uint8_t(kBase64Alphabet[i])] = std::int8_t(i);
    return table;
}
constexpr auto kBase64Table = makeBase64Table();
}  // namespace

std::string toHex(ByteView bytes) {
    std::string out(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first: 0xA7 gives 'a' then '7'.
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
    return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
    // An odd length cannot make whole bytes; empty text decodes to no bytes.
    if (text.size() % 2) return std::nullopt;
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = hexValue(text[2 * i]), low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = std::uint8_t(high << 4 | low);
    }
    return out;
}

std::string base64Encode(ByteView bytes) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4+2)/3*4 = 8.
    out.resize((bytes.size() + 2) / 3 * 4);
    size_t o = 0, i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out[o++] = kBase64Alphabet[v >> 18];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = kBase64Alphabet[(v >> 6) & 63];
        out[o++] = kBase64Alphabet[v & 63];
    }
    // One or two leftover bytes are filled out with zero bits: the single byte 0xFF becomes
    // "/w==", and two bytes get one '='.
    const size_t rest = bytes.size() - i;
    if (rest) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
        out[o++] = kBase64Alphabet[v >> 18];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Only whole groups of four pass, so text without its padding fails.
    if (text.size() % 4) return std::nullopt;
    size_t padding = 0;
    // At most two trailing '=' count as padding; a third stays in the body, where the table
    // rejects it.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    const size_t body = text.size() - padding;
    std::uint32_t accumulator = 0;
    for (size_t i = 0; i < body; ++i) {
        const int value = kBase64Table[std::uint8_t(text[i])];
        if (value < 0) return std::nullopt;  // also rejects '=' inside the text
        accumulator = accumulator << 6 | std::uint32_t(value);
        // Each fourth symbol completes 24 bits, written out as three bytes.
        if (i % 4 == 3) {
            out.push_back(std::uint8_t(accumulator >> 16));
            out.push_back(std::uint8_t(accumulator >> 8));
            out.push_back(std::uint8_t(accumulator));
            accumulator = 0;
        }
    }
    // Two pads leave two symbols, which is 12 bits: the top 8 are the byte and the low 4 must be
    // zero, so "/w==" gives 0xFF while "/x==" is refused.
    if (padding == 2) {
        if (accumulator & 0x0f) return std::nullopt;
        out.push_back(std::uint8_t(accumulator >> 4));
    } else if (padding == 1) {
        // One pad leaves three symbols, which is 18 bits: two bytes and two low bits that must be
        // zero.
        if (accumulator & 0x03) return std::nullopt;
        out.push_back(std::uint8_t(accumulator >> 10));
        out.push_back(std::uint8_t(accumulator >> 2));
    }
    return out;
}

}  // namespace brivel
