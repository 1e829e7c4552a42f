// The control-message text as a peer may send it, after the kind byte of a sealed record. Decoding
// either gives a message or throws DecodingError, never anything else; a decoded message writes
// back as JSON (decoded numbers are finite, decoded strings valid UTF-8) and reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/ControlMessage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using brivel::ControlMessage;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<ControlMessage> message;
    try {
        message = ControlMessage::decode(text);
    } catch (const brivel::DecodingError&) {
        return 0;
    }
    const std::string again = message->encode();
    if (ControlMessage::decode(again) != *message) std::abort();
    const auto plaintext = message->encoded();
    if (plaintext.empty() || plaintext[0] != std::uint8_t(brivel::PlaintextKind::control) ||
        std::string_view(reinterpret_cast<const char*>(plaintext.data() + 1), plaintext.size() - 1) != again)
        std::abort();
    return 0;
}
