/*
 * Builds the starting account from the keychain. The device id and X25519 key pair always come
 * back, either loaded or made new. The token and snapshot are kept only when a non-empty token is
 * stored. A new identity item is saved with saveAsync only when its read did not fail outright.
 */
#include "account/StoredAccount.hpp"

#include <unicode/ustring.h>

#include <cctype>

#include "base/Crypto.hpp"

namespace brivel {

namespace {

constexpr const char* kHostIDSetting = "hostID";

// Found but not well-formed UTF-8 counts as absent.
std::optional<std::string> textOf(const Keychain::Read& read) {
    if (!read.isFound() || !isValidUTF8(read.data)) return std::nullopt;
    return stringOf(read.data);
}

std::string loadDeviceID(Keychain& keychain, const Settings* settings) {
    const auto read = keychain.load(Keychain::deviceIDItem);
    if (auto stored = textOf(read)) return *stored;
    // Order of preference: the keychain item, then the hostID setting, then a fresh UUID; a null
    // settings skips the middle step.
    std::optional<std::string> fallback = settings ? settings->string(kHostIDSetting) : std::nullopt;
    std::string id = fallback ? *fallback : makeUpperCaseUUID();
    if (!read.isFailed()) keychain.saveAsync(bytesOf(id), Keychain::deviceIDItem, {});
    return id;
}

crypto::X25519KeyPair loadKey(Keychain& keychain) {
    const auto read = keychain.load(Keychain::keyItem);
    // A stored private key that the key-pair type rejects falls through to a fresh pair, as if it
    // were missing.
    if (read.isFound())
        if (auto pair = crypto::X25519KeyPair::fromPrivateKey(read.data)) return *pair;
    auto pair = crypto::X25519KeyPair::generate();
    if (!read.isFailed()) keychain.saveAsync(pair.privateKey, Keychain::keyItem, {});
    return pair;
}

}  // namespace

StoredAccount StoredAccount::load(Keychain& keychain, const Settings* settings) {
    StoredAccount stored;
    stored.deviceID = loadDeviceID(keychain, settings);
    auto pair = loadKey(keychain);
    stored.privateKey = std::move(pair.privateKey);
    stored.publicKey = std::move(pair.publicKey);

    auto token = textOf(keychain.load(Keychain::tokenItem));
    // An empty token counts as no sign-in, and the snapshot is then not read at all.
    if (!token || token->empty()) return stored;
    stored.token = std::move(token);
    const auto snapshot = keychain.load(Keychain::snapshotItem);
    if (snapshot.isFound()) stored.snapshot = AccountSnapshot::decodeText(stringOf(snapshot.data));
    return stored;
}

std::string makeUpperCaseUUID() {
    Bytes raw = crypto::randomBytes(16);
    // Sets version 4 in the high nibble of byte 6 and variant bits 10 at the top of byte 8; for
    // example, byte 6 = 0xA7 becomes 0x47.
    raw[6] = std::uint8_t((raw[6] & 0x0f) | 0x40);
    raw[8] = std::uint8_t((raw[8] & 0x3f) | 0x80);
    std::string hex = toHex(raw);
    for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The 32 hex digits split 8-4-4-4-12 make 36 characters with the dashes.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

bool isValidUTF8(ByteView bytes) {
    if (bytes.empty()) return true;
    // ICU takes an int32_t length, so larger input is refused rather than cut short.
    if (bytes.size() > size_t(INT32_MAX)) return false;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // With no destination and zero capacity ICU only measures: well-formed input ends in
    // U_BUFFER_OVERFLOW_ERROR or a success code, and malformed input in another error.
    u_strFromUTF8(nullptr, 0, &length, reinterpret_cast<const char*>(bytes.data()), int32_t(bytes.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

}  // namespace brivel
