#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string stringOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lower-case, two digits a byte, no separators.
std::string toHex(ByteView bytes);
std::optional<Bytes> fromHex(std::string_view text);

// Standard alphabet with padding (RFC 4648). Decoding is strict: no whitespace, no missing or
// misplaced padding, no characters outside the alphabet, no non-zero bits in the last symbol.
std::string base64Encode(ByteView bytes);
std::optional<Bytes> base64Decode(std::string_view text);

inline void appendBE32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}
inline void appendBE64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}
inline std::uint32_t readBE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
inline std::uint64_t readBE64(const std::uint8_t* p) {
    return std::uint64_t(readBE32(p)) << 32 | readBE32(p + 4);
}
inline void writeBE32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(value >> (24 - 8 * i));
}
inline void writeBE64(std::uint8_t* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(value >> (56 - 8 * i));
}

}  // namespace brivel
