#pragma once

#include <memory>

#include "platform/Keychain.hpp"
#include "platform/linux/secret/BoundedCallQueue.hpp"

namespace brivel {

struct SecretKeychainSession;

// The keychain on the desktop's Secret Service (gnome-keyring, KWallet's bridge, ...) through
// libsecret. Items carry the attributes service and account (the item's name); values are raw
// bytes. Each call gives up after `timeout` seconds, so a missing or locked keyring, or a
// prompt nobody answers, cannot hold the caller. Calls reach the service in the order they are
// made, the queued writes included; those get their `timeout` from their turn on the worker.
// A save updates the item already stored under the same service and account, whatever schema
// (tool) wrote it, so there is never more than one item per name.
// Every call runs on one GLib main context made with the keychain, and the Secret Service is
// reached once and kept: a call needs no new descriptor, so a process out of descriptors keeps
// its keychain working (libsecret's blocking calls make a context, a descriptor, each, and GLib
// aborts when it cannot). Reaching the service again needs a few; a keychain holds those in
// reserve, and a call that finds neither the service nor a reserve fails at once.
class SecretKeychain final : public Keychain {
public:
    explicit SecretKeychain(double timeout = 5);
    ~SecretKeychain() override;

    Read load(std::string_view name) override;
    bool save(ByteView data, std::string_view name) override;
    bool remove(std::string_view name) override;
    void saveAsync(Bytes data, std::string name, Written written) override;
    void removeAsync(std::string name, Written written) override;

    // Waits until every write queued so far has reached the service or given up, each within
    // its bound: a program about to exit calls it, so that its last sign-out or save is not lost
    // with the worker thread.
    void finishWrites();

private:
    double timeout_;
    // The calls' context and service; shared with them, as they may outlive the keychain.
    std::shared_ptr<SecretKeychainSession> session_;
    std::unique_ptr<BoundedCallQueue> calls_;
};

}  // namespace brivel
