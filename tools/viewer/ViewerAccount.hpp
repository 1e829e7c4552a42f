#pragma once

#include <optional>
#include <string>
#include <variant>

#include "account/AccountSnapshot.hpp"
#include "base/Bytes.hpp"

namespace brivel::tools {

// What a signed-in viewer device holds: its id on the account, its X25519 private key and its
// bearer token. With these the viewer derives the same pairing key as the host, from the host's
// public key on the account.
struct ViewerIdentity {
    std::string deviceID;
    Bytes privateKey;  // 32 bytes
    std::string token;
};

// GET /api/account at `origin` with the viewer's token; the account, or why it could not be read.
std::variant<AccountSnapshot, std::string> fetchAccount(const std::string& origin, const std::string& token);

// The host to connect to: the one with that id, or the only Mac on the account when no id is
// given. Nothing when there is no such host (or several Macs and no id).
std::optional<AccountDevice> findHost(const AccountSnapshot& account, const std::optional<std::string>& hostID);

// The pairing key the host derives for this viewer.
std::optional<Bytes> pairingKeyWith(const ViewerIdentity& viewer, const AccountDevice& host);

// The pairing key with the host of the account that has that id (or the only Mac when no id is
// given); nothing for a host the account does not hold or whose key is unusable.
std::optional<Bytes> pairingKeyFor(const AccountSnapshot& account, const ViewerIdentity& viewer,
                                   const std::optional<std::string>& hostID);

}  // namespace brivel::tools
