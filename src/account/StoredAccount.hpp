#pragma once

#include <optional>
#include <string>

#include "account/AccountSnapshot.hpp"
#include "base/Bytes.hpp"
#include "platform/Keychain.hpp"
#include "platform/Settings.hpp"

namespace brivel {

// What the account store starts from: its identity and the sign-in kept from the last run.
struct StoredAccount {
    std::string deviceID;
    Bytes privateKey;  // raw X25519, 32 bytes
    Bytes publicKey;
    std::optional<std::string> token;
    std::optional<AccountSnapshot> snapshot;

    // Reads the keychain (and the "hostID" setting as a fallback id). A missing or rejected
    // identity item is replaced by a new identity whose save is queued (only the reads are waited
    // for); an item that could not be read at all is left alone and the new identity lives for
    // this run only.
    static StoredAccount load(Keychain& keychain, const Settings* settings);
};

// A random (version 4) UUID as upper-case 8-4-4-4-12 hex digits.
std::string makeUpperCaseUUID();

// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(ByteView bytes);

}  // namespace brivel
