#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/AccountConfig.hpp"
#include "account/AccountDevice.hpp"
#include "account/AccountError.hpp"
#include "account/AccountSnapshot.hpp"
#include "account/HttpTransport.hpp"
#include "account/PairingKey.hpp"
#include "account/ServerReachability.hpp"
#include "account/StoredAccount.hpp"
#include "base/Json.hpp"
#include "base/Locked.hpp"
#include "base/Published.hpp"
#include "base/Queue.hpp"
#include "platform/Keychain.hpp"
#include "platform/Settings.hpp"

namespace brivel {

// This computer's place on the account: its device identity and key, the bearer token, the last
// account snapshot and whether the server was unreachable, kept in the keychain across runs.
//
// Threads: the published values (snapshot, token, offline and the lists derived from them) are
// written and read on the main queue only. deviceID(), platform(), publicKey(), currentToken()
// and psk(with:) may be called from any thread. Every operation may be started from any thread;
// its completion runs on the main queue after the published changes it made.
class AccountStore : public std::enable_shared_from_this<AccountStore> {
public:
    struct Dependencies {
        QueuePtr mainQueue;
        KeychainPtr keychain;
        SettingsPtr settings;  // may be null: no fallback device id
        HttpTransportPtr transport;
    };

    // A QR sign-in waiting for approval.
    struct Link {
        std::string id;
        std::string code;
        double expires = 0;  // seconds since 1970
        bool operator==(const Link&) const = default;
    };

    using Done = std::function<void(std::optional<AccountError>)>;

    // Reads the keychain only; never touches the network.
    static std::shared_ptr<AccountStore> create(Dependencies dependencies, AccountConfig config = {});

    // Identity (any thread).
    const std::string& deviceID() const { return deviceID_; }
    AccountDevice::Platform platform() const { return AccountDevice::Platform::mac; }
    const Bytes& publicKey() const { return publicKey_; }
    const std::string& base() const { return config_.serverOrigin; }
    // The token as the requests see it (any thread; the relay's account-token provider).
    std::optional<std::string> currentToken() const { return tokenBox_.get(); }

    // Published state (main queue).
    const std::optional<AccountSnapshot>& snapshot() const { return *snapshot_; }
    const std::optional<std::string>& token() const { return *token_; }
    bool offline() const { return *offline_; }
    bool signedIn() const;
    std::vector<AccountDevice> otherDevices() const;
    std::vector<AccountDevice> viewers() const;
    // Handlers run on the main queue for every later change (not for the current value).
    [[nodiscard]] Subscription subscribeSnapshot(std::function<void(const std::optional<AccountSnapshot>&)> handler);
    [[nodiscard]] Subscription subscribeToken(std::function<void(const std::optional<std::string>&)> handler);
    [[nodiscard]] Subscription subscribeOffline(std::function<void(const bool&)> handler);

    // Account operations (any thread; completions on the main queue).
    void startEmail(std::string email, Done done = {});
    void verifyEmail(std::string email, std::string code, Done done = {});
    void startLink(std::function<void(AccountResult<Link>)> done);
    // Nothing while the link waits; after approval the store is signed in and the result is
    // the approver's name.
    void pollLink(Link link, std::function<void(AccountResult<std::optional<std::string>>)> done);
    // Re-reads the account; true when the server answered with success.
    void refresh(std::function<void(bool)> done = {});
    void setName(std::string name, Done done = {});
    void remove(std::string deviceID, Done done = {});
    void signOut(std::function<void()> done = {});
    void deleteAccount(Done done = {});

    // The pairing key shared with that device (any thread); nothing when its key is unusable.
    std::optional<Bytes> psk(const AccountDevice& device);

    // Main queue: take a new snapshot; forget the sign-in (identity and offline stay).
    void set(const AccountSnapshot& snapshot);
    void clearLocal();

private:
    AccountStore(Dependencies dependencies, AccountConfig config, StoredAccount stored);

    using ReplyHandler =
        std::function<void(AccountStore&, std::variant<json::Json, AccountError>, std::optional<std::string> sentToken)>;
    void call(std::string method, std::string path, std::optional<json::Json> body, bool auth, ReplyHandler handler,
              std::vector<std::pair<std::string, std::string>> extraHeaders = {});
    // Takes a sign-in reply off the main queue; `then` runs on the main queue after it.
    std::optional<AccountError> adopt(const json::Json& reply, std::function<void()> then);
    void applySnapshotReply(const json::Json& reply, const std::optional<std::string>& sentToken);
    bool applyRefreshReply(const std::variant<json::Json, AccountError>& reply, const std::optional<std::string>& sentToken);
    ReplyHandler takingSnapshot(Done done);
    template <class T>
    void deliver(std::function<void(T)> done, T value);
    static std::optional<AccountError> errorIn(const std::variant<json::Json, AccountError>& reply);
    bool stillHolds(const std::optional<std::string>& sentToken) const;
    json::Json deviceRecord() const;
    void onMain(std::function<void(AccountStore&)> work);

    const Dependencies dependencies_;
    const AccountConfig config_;
    const std::string deviceID_;
    const Bytes privateKey_;
    const Bytes publicKey_;
    Locked<std::optional<std::string>> tokenBox_;
    PairingKeyCache pskCache_;
    Published<std::optional<AccountSnapshot>> snapshot_;
    Published<std::optional<std::string>> token_;
    Published<bool> offline_;
    ServerReachability reachability_;
};

using AccountStorePtr = std::shared_ptr<AccountStore>;

}  // namespace brivel
