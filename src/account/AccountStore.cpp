/*
 * Holds the sign-in: device identity and keys loaded at creation, the bearer token, and the last
 * snapshot, published as observable values on the main queue. Every operation goes through call,
 * which attaches the token when asked and sends the request. The transport callback holds the
 * store weakly and passes on the interpreted reply together with the token it was sent with. State
 * changes hop to the main queue through onMain, and replies to a token no longer held are ignored.
 * Pairing keys are derived per device and cached.
 */
#include "account/AccountStore.hpp"

#include "account/AccountApi.hpp"

namespace brivel {

namespace {
// Shown as the approver when a link-status reply has no approvedBy string.
constexpr const char* kDefaultApprover = "your iPhone";
// Used in the device record when computerName is unset or returns an empty name.
constexpr const char* kDefaultComputerName = "Mac";
constexpr const char* kModel = "Mac";
}  // namespace

// Stored state is loaded before construction, and the store is owned by a shared_ptr from the
// start so the weak_from_this calls in onMain and call find an owner.
std::shared_ptr<AccountStore> AccountStore::create(Dependencies dependencies, AccountConfig config) {
    StoredAccount stored = StoredAccount::load(*dependencies.keychain, dependencies.settings.get());
    return std::shared_ptr<AccountStore>(new AccountStore(std::move(dependencies), std::move(config), std::move(stored)));
}

// tokenBox_ copies stored.token, which token_ later moves from, and the published values read
// dependencies_; both depend on the members being declared in this order.
AccountStore::AccountStore(Dependencies dependencies, AccountConfig config, StoredAccount stored)
    : dependencies_(std::move(dependencies)),
      config_(std::move(config)),
      deviceID_(std::move(stored.deviceID)),
      privateKey_(std::move(stored.privateKey)),
      publicKey_(std::move(stored.publicKey)),
      tokenBox_(stored.token),
      snapshot_(std::move(stored.snapshot), dependencies_.mainQueue.get()),
      token_(std::move(stored.token), dependencies_.mainQueue.get()),
      offline_(false, dependencies_.mainQueue.get()) {}

// MARK: published state

bool AccountStore::signedIn() const { return token_->has_value() && snapshot_->has_value(); }

// Empty when no snapshot is held; otherwise every listed device whose id differs from this
// computer's.
std::vector<AccountDevice> AccountStore::otherDevices() const {
    std::vector<AccountDevice> out;
    if (!*snapshot_) return out;
    for (const auto& device : (*snapshot_)->devices)
        if (device.id != deviceID_) out.push_back(device);
    return out;
}

// The non-mac devices among otherDevices; its returned vector is a temporary, so its elements can
// be moved.
std::vector<AccountDevice> AccountStore::viewers() const {
    std::vector<AccountDevice> out;
    for (auto& device : otherDevices())
        if (device.platform != AccountDevice::Platform::mac) out.push_back(std::move(device));
    return out;
}

Subscription AccountStore::subscribeSnapshot(std::function<void(const std::optional<AccountSnapshot>&)> handler) {
    return snapshot_.subscribe(std::move(handler));
}

Subscription AccountStore::subscribeToken(std::function<void(const std::optional<std::string>&)> handler) {
    return token_.subscribe(std::move(handler));
}

Subscription AccountStore::subscribeOffline(std::function<void(const bool&)> handler) {
    return offline_.subscribe(std::move(handler));
}

// The keychain writes of set() and clearLocal() are queued, never waited for: the main queue
// must not wait on the Secret Service. They are queued from the main queue only, in the order of
// the changes they record, and the keychain keeps that order.
void AccountStore::set(const AccountSnapshot& snapshot) {
    snapshot_.set(snapshot);
    try {
        dependencies_.keychain->saveAsync(bytesOf(json::dump(snapshot.toJson())), Keychain::snapshotItem, {});
    } catch (const json::JsonError&) {
        // A snapshot that cannot be written stays in memory only.
    }
}

void AccountStore::clearLocal() {
    // Removals are queued first, then the token box, the pairing-key cache and the published
    // values are emptied; afterwards stillHolds fails for any request sent before.
    dependencies_.keychain->removeAsync(Keychain::tokenItem, {});
    dependencies_.keychain->removeAsync(Keychain::snapshotItem, {});
    tokenBox_.set(std::nullopt);
    pskCache_.clear();
    token_.set(std::nullopt);
    snapshot_.set(std::nullopt);
}

// MARK: plumbing

void AccountStore::onMain(std::function<void(AccountStore&)> work) {
    // The work is dropped if the store has ended before the queued step runs.
    dependencies_.mainQueue->async([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// True only when a token was sent and is still the one held; requests sent without a token never
// pass, so their replies never apply a snapshot.
bool AccountStore::stillHolds(const std::optional<std::string>& sentToken) const {
    return sentToken && tokenBox_.get() == sentToken;
}

// The public key is sent as Base64, and the name falls back to "Mac".
json::Json AccountStore::deviceRecord() const {
    std::string name = config_.computerName ? config_.computerName() : std::string();
    if (name.empty()) name = kDefaultComputerName;
    return json::Json{
        {"id", deviceID_},
        {"name", name},
        {"platform", rawValue(platform())},
        {"model", kModel},
        {"publicKey", base64Encode(publicKey_)},
    };
}

// The handler is always called. It is called at once with signInFirst (signedOut true) when auth
// is asked but no token is held, and at once with the JsonError text when the body cannot be
// serialised. Otherwise it is called later from the transport callback.
void AccountStore::call(std::string method, std::string path, std::optional<json::Json> body, bool auth,
                        ReplyHandler handler, std::vector<std::pair<std::string, std::string>> extraHeaders) {
    accountApi::Call request{std::move(method), std::move(path), std::move(body), std::nullopt, std::move(extraHeaders)};
    if (auth) {
        request.bearer = tokenBox_.get();
        if (!request.bearer) {
            handler(*this, AccountError{accountMessages::signInFirst, true}, std::nullopt);
            return;
        }
    }
    // The token actually attached (nullopt without auth) travels with the reply, so handlers can
    // tell whether the sign-in changed meanwhile.
    auto sentToken = request.bearer;
    HttpRequest built;
    try {
        built = accountApi::makeRequest(config_.serverOrigin, request, config_.requestTimeout);
    } catch (const json::JsonError& error) {
        handler(*this, AccountError{error.what(), false}, sentToken);
        return;
    }
    // The transport holds the store weakly, so the store never ends on a transport thread.
    dependencies_.transport->send(std::move(built), [weak = weak_from_this(), handler = std::move(handler),
                                                     sentToken](HttpResult result) {
        auto self = weak.lock();
        if (!self) return;
        // Every result, success or failure, is reported to reachability_ before the handler sees
        // it.
        self->reachability_.note(result);
        handler(*self, accountApi::interpret(result.response), sentToken);
    });
}

// Checks the reply at once and returns signInUnfinished when the token is not a string or the
// account is missing or invalid. On success nothing changes yet: the sign-in is queued, and
// nothing is returned.
std::optional<AccountError> AccountStore::adopt(const json::Json& reply, std::function<void()> then) {
    const AccountError unfinished{accountMessages::signInUnfinished, false};
    auto token = reply.find("token");
    auto account = reply.find("account");
    if (token == reply.end() || !token->is_string() || account == reply.end()) return unfinished;
    auto snapshot = AccountSnapshot::decode(*account);
    if (!snapshot) return unfinished;
    const std::string text = token->get<std::string>();
    // The token is stored and taken in the same main-queue step as it is published: a sign-out
    // that comes between the reply and that step then either precedes all of it or follows all
    // of it, in the keychain as in memory.
    onMain([text, snapshot = std::move(*snapshot), then = std::move(then)](AccountStore& store) {
        // The step queues the keychain save, then sets tokenBox_ so requests can use the token,
        // then publishes the token and the snapshot. then runs last, after observers have seen the
        // sign-in.
        store.dependencies_.keychain->saveAsync(bytesOf(text), Keychain::tokenItem, {});
        store.tokenBox_.set(text);
        store.token_.set(text);
        store.set(snapshot);
        if (then) then();
    });
    return std::nullopt;
}

// A reply to a request sent with a token that the store no longer holds (sign-out, account
// deletion or a lost sign-in happened meanwhile) must not bring the old account back.
void AccountStore::applySnapshotReply(const json::Json& reply, const std::optional<std::string>& sentToken) {
    if (!stillHolds(sentToken)) return;
    // A reply that does not decode as a snapshot leaves the current one in place.
    if (auto snapshot = AccountSnapshot::decode(reply)) set(*snapshot);
}

// MARK: operations

template <class T>
void AccountStore::deliver(std::function<void(T)> done, T value) {
    // Completion runs on the main queue and only while the store lives; a null done is skipped.
    onMain([done = std::move(done), value = std::move(value)](AccountStore&) {
        if (done) done(value);
    });
}

// Under the Done convention, no error means success.
std::optional<AccountError> AccountStore::errorIn(const accountApi::Reply& reply) {
    if (accountApi::isError(reply)) return accountApi::errorOf(reply);
    return std::nullopt;
}

void AccountStore::startEmail(std::string email, Done done) {
    call("POST", "/api/auth/email/start", json::Json{{"email", std::move(email)}}, false,
         [done = std::move(done)](AccountStore& self, accountApi::Reply reply, std::optional<std::string>) {
             self.deliver(done, errorIn(reply));
         });
}

void AccountStore::verifyEmail(std::string email, std::string code, Done done) {
    json::Json body{{"email", std::move(email)}, {"code", std::move(code)}, {"device", deviceRecord()}};
    call("POST", "/api/auth/email/verify", std::move(body), false,
         [done = std::move(done)](AccountStore& self, accountApi::Reply reply, std::optional<std::string>) {
             if (auto error = errorIn(reply)) return self.deliver(done, error);
             // A successful adoption reports from its own main-queue step, after the sign-in.
             auto error = self.adopt(accountApi::objectOf(reply), [done] {
                 if (done) done(std::nullopt);
             });
             // Only a malformed success reply reports from here, through the main queue.
             if (error) self.deliver(done, error);
         });
}

namespace {
// A link needs a string id, a string code and a numeric expires. expires is divided by 1000, so
// 90000 becomes 90.
AccountResult<AccountStore::Link> linkFrom(const accountApi::Reply& reply) {
    if (accountApi::isError(reply)) return accountApi::errorOf(reply);
    const auto& object = accountApi::objectOf(reply);
    const json::Json* id = json::member(object, "id");
    const json::Json* code = json::member(object, "code");
    const json::Json* expires = json::member(object, "expires");
    if (!id || !id->is_string() || !code || !code->is_string() || !expires || !expires->is_number())
        return AccountError{accountMessages::noLinkCode, false};
    return AccountStore::Link{id->get<std::string>(), code->get<std::string>(), expires->get<double>() / 1000};
}
}  // namespace

void AccountStore::startLink(std::function<void(AccountResult<Link>)> done) {
    call("POST", "/api/link/start", json::Json{{"device", deviceRecord()}}, false,
         [done = std::move(done)](AccountStore& self, accountApi::Reply reply, std::optional<std::string>) {
             self.deliver(done, linkFrom(reply));
         });
}

void AccountStore::pollLink(Link link, std::function<void(AccountResult<std::optional<std::string>>)> done) {
    using Result = AccountResult<std::optional<std::string>>;
    // There are three outcomes. An error reply is reported as that error, and pending set to true
    // is reported as an empty optional. Anything else is taken as approval and adopted, and the
    // approver's name is reported after the sign-in.
    auto handler = [done = std::move(done)](AccountStore& self, accountApi::Reply reply, std::optional<std::string>) {
        if (auto error = errorIn(reply)) return self.deliver(done, Result(*error));
        const auto& object = accountApi::objectOf(reply);
        const json::Json* pending = json::member(object, "pending");
        if (pending && pending->is_boolean() && pending->get<bool>()) return self.deliver(done, Result(std::nullopt));
        const json::Json* approvedBy = json::member(object, "approvedBy");
        const std::string approver = approvedBy && approvedBy->is_string() ? approvedBy->get<std::string>() : kDefaultApprover;
        auto error = self.adopt(object, [done, approver] {
            if (done) done(Result(std::optional<std::string>(approver)));
        });
        if (error) self.deliver(done, Result(*error));
    };
    // The link id goes in a header rather than the path, so it is not percent-encoded.
    call("GET", "/api/link/status", std::nullopt, false, std::move(handler), {{"X-Link-Id", link.id}});
}

void AccountStore::refresh(std::function<void(bool)> done) {
    // Without a token nothing is sent and false is reported through the main queue.
    if (!tokenBox_.get()) return deliver(std::move(done), false);
    call("GET", "/api/account", std::nullopt, true,
         [done = std::move(done)](AccountStore& self, accountApi::Reply reply, std::optional<std::string> sentToken) {
             self.onMain([done, reply = std::move(reply), sentToken](AccountStore& store) {
                 const bool succeeded = store.applyRefreshReply(reply, sentToken);
                 if (done) done(succeeded);
             });
         });
}

// Main queue. A reply for a sign-in that has ended since (or been replaced) changes nothing.
bool AccountStore::applyRefreshReply(const accountApi::Reply& reply, const std::optional<std::string>& sentToken) {
    if (!stillHolds(sentToken)) return false;
    // Only a 401 clears the whole local sign-in. Any other error, including no response at all,
    // just marks the store offline and keeps the snapshot.
    if (auto error = errorIn(reply)) {
        if (error->signedOut)
            clearLocal();
        else
            offline_.set(true);
        return false;
    }
    // Success clears offline and returns true even when the reply does not decode as a snapshot.
    applySnapshotReply(accountApi::objectOf(reply), sentToken);
    offline_.set(false);
    return true;
}

// Shared by setName and remove. On success the reply is applied under the sent-token check, and
// done receives the error or nothing either way.
AccountStore::ReplyHandler AccountStore::takingSnapshot(Done done) {
    return [done = std::move(done)](AccountStore& self, accountApi::Reply reply, std::optional<std::string> sentToken) {
        self.onMain([done, reply = std::move(reply), sentToken](AccountStore& store) {
            const auto error = errorIn(reply);
            if (!error) store.applySnapshotReply(accountApi::objectOf(reply), sentToken);
            if (done) done(error);
        });
    };
}

void AccountStore::setName(std::string name, Done done) {
    call("PATCH", "/api/account", json::Json{{"name", std::move(name)}}, true, takingSnapshot(std::move(done)));
}

void AccountStore::remove(std::string deviceID, Done done) {
    // "a/b" becomes "a%2Fb", keeping the id within one segment.
    call("DELETE", "/api/devices/" + accountApi::percentEncodePathSegment(deviceID), std::nullopt, true,
         takingSnapshot(std::move(done)));
}

void AccountStore::signOut(std::function<void()> done) {
    auto finish = [done](AccountStore& store) {
        store.clearLocal();
        if (done) done();
    };
    // With no token, the local sign-in is cleared without contacting the server.
    if (!tokenBox_.get()) return onMain(finish);
    // The server's answer does not matter: this computer signs out either way.
    call("POST", "/api/signout", std::nullopt, true,
         [finish](AccountStore& self, accountApi::Reply, std::optional<std::string>) { self.onMain(finish); });
}

void AccountStore::deleteAccount(Done done) {
    call("DELETE", "/api/account", std::nullopt, true,
         [done = std::move(done)](AccountStore& self, accountApi::Reply reply, std::optional<std::string>) {
             // Local state is cleared only after the server confirms; on failure the account stays
             // signed in and done gets the error.
             self.onMain([done, error = errorIn(reply)](AccountStore& store) {
                 if (!error) store.clearLocal();
                 if (done) done(error);
             });
         });
}

// MARK: pairing keys

std::optional<Bytes> AccountStore::psk(const AccountDevice& device) {
    // Keyed by device id and public key, so a changed key is derived afresh; a failed derivation
    // is not cached and is tried again on the next call.
    if (auto cached = pskCache_.find(device.id, device.publicKey)) return cached;
    auto key = derivePairingKey(privateKey_, deviceID_, platform(), device.id, device.publicKey);
    if (key) pskCache_.insert(device.id, device.publicKey, *key);
    return key;
}

}  // namespace brivel
