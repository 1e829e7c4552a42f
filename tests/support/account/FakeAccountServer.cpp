/*
 * Serves a scripted account service over HTTP, or HTTPS when both a certificate and key file are
 * given, on 127.0.0.1. Runner runs one asio context on its own thread, accepting connections and
 * giving each to a Connection that reads a request, records it, asks the shared State for a Reply
 * and writes it back, optionally after a delay, looping while the request asks for keep-alive.
 * State, under one mutex, holds accounts, bearer tokens, e-mail codes, pending device links,
 * scripted replies and per-route delays; respond first records the request, then uses a scripted
 * reply for "METHOD path" if one is queued and otherwise runs the real endpoint. The public
 * controls take the same mutex to seed accounts and devices, approve or expire links, script and
 * delay routes, and read or wait for recorded requests.
 */
#include "support/account/FakeAccountServer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/Json.hpp"

namespace brivel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json::Json;

namespace {

// Milliseconds since the epoch as a double, the unit used for link expiry and a device's lastSeen.
double nowMilliseconds() {
    using namespace std::chrono;
    return double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The generator and its mutex are shared by every caller, so codes and tokens can be drawn from
// any thread; each character is one draw taken modulo 10.
std::string randomDigits(size_t count) {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::string out;
    for (size_t i = 0; i < count; ++i) out.push_back(char('0' + generator() % 10));
    return out;
}

// Decodes "%xx" only when fromHex yields exactly one byte; any other '%' is copied unchanged, and
// '+' stays '+'. E.g. "a%2Fb" becomes "a/b".
std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            auto hex = fromHex(text.substr(i + 1, 2));
            if (hex && hex->size() == 1) {
                out.push_back(char((*hex)[0]));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// A status, a body and a delay in seconds before the reply is written.
struct Reply {
    int status = 200;
    std::string body = "{}";
    double delay = 0;
};

Reply jsonReply(int status, const Json& body) { return Reply{status, json::dump(body), 0}; }
// Error bodies are always the object {"error": message}.
Reply errorReply(int status, const std::string& message) { return jsonReply(status, Json{{"error", message}}); }

}  // namespace

// Headers are stored with lowercased names, so `lowerName` must already be lowercase to match.
std::optional<std::string> FakeAccountServer::RecordedRequest::header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

// MARK: state and endpoints

struct FakeAccountServer::State {
    struct Account {
        std::string userID;
        std::string email;
        std::optional<std::string> name;
        std::vector<AccountDevice> devices;
    };
    // Whom a token was issued to; the device id lets deleting a device revoke just that device's
    // tokens.
    struct TokenOwner {
        std::string email;
        std::string deviceID;
    };
    // A link awaiting approval: the code shown to the user, the device to register, expiry in
    // epoch milliseconds, and the e-mail and approver name set by approveLink.
    struct PendingLink {
        std::string code;
        AccountDevice device;
        double expires = 0;
        std::optional<std::string> approvedEmail;
        std::string approver;
    };
    // Replies queued for one route, used in order; when sticky, the last one is kept and served on
    // every later request.
    struct Scripted {
        std::deque<Reply> replies;
        bool sticky = false;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable requested;  // told of every request recorded
    std::map<std::string, Account> accounts;  // by e-mail
    // By token string.
    std::map<std::string, TokenOwner> tokens;
    // By e-mail; a new start replaces the earlier code.
    std::map<std::string, std::string> emailCodes;
    std::map<std::string, PendingLink> links;  // by link id
    // Keyed "METHOD /path", query removed, as respond builds it.
    std::map<std::string, Scripted> scripts;
    std::map<std::string, double> delays;
    std::vector<RecordedRequest> recorded;
    // Only ever grows, so user IDs are never reused, even after an account is deleted.
    int nextUser = 1;

    // operator[] creates the entry on first use; an empty userID marks a fresh one, which gets the
    // next number, e.g. "user-1", then "user-2".
    Account& ensureAccount(const std::string& email) {
        auto& account = accounts[email];
        if (account.userID.empty()) {
            account.userID = "user-" + std::to_string(nextUser++);
            account.email = email;
        }
        return account;
    }

    // Each call mints a new token; earlier tokens for the same device stay valid.
    std::string issueToken(const std::string& email, const std::string& deviceID) {
        std::string token = "token-" + randomDigits(24);
        tokens[token] = {email, deviceID};
        return token;
    }

    // Stamps the device as online now, then replaces an entry with the same id or appends it.
    static void registerDevice(Account& account, AccountDevice device) {
        device.lastSeen = nowMilliseconds();
        device.online = true;
        for (auto& existing : account.devices)
            if (existing.id == device.id) {
                existing = std::move(device);
                return;
            }
        account.devices.push_back(std::move(device));
    }

    // The account as JSON: user (name only when set), the caller's device id as thisDevice, and
    // every device.
    Json snapshotFor(const Account& account, const std::string& deviceID) const {
        Json user{{"id", account.userID}, {"email", account.email}};
        if (account.name) user["name"] = *account.name;
        Json devices = Json::array();
        for (const auto& device : account.devices) devices.push_back(device.toJson());
        return Json{{"user", user}, {"thisDevice", deviceID}, {"devices", devices}};
    }

    // Creates the account if needed, registers the device, mints a token for it and returns both
    // with a snapshot.
    Reply signInReply(const std::string& email, const AccountDevice& device) {
        auto& account = ensureAccount(email);
        registerDevice(account, device);
        const std::string token = issueToken(email, device.id);
        return jsonReply(200, Json{{"token", token}, {"account", snapshotFor(account, device.id)}});
    }

    // Needs a "device" object with string id, name, platform and publicKey, model optional; a
    // missing or mistyped field, or an unknown platform, gives nullopt.
    static std::optional<AccountDevice> deviceFromRecord(const Json& body) {
        const Json* record = json::member(body, "device");
        if (!record || !record->is_object()) return std::nullopt;
        try {
            AccountDevice device;
            device.id = json::required<std::string>(*record, "id");
            device.name = json::required<std::string>(*record, "name");
            auto platform = platformFromRawValue(json::required<std::string>(*record, "platform"));
            if (!platform) return std::nullopt;
            device.platform = *platform;
            device.model = json::optional<std::string>(*record, "model");
            device.publicKey = json::required<std::string>(*record, "publicKey");
            return device;
        } catch (const json::JsonError&) {
            return std::nullopt;
        }
    }

    // Needs "Bearer " (7 characters, case as written) then a known token whose account still
    // exists; the returned pointer points into `tokens` and goes stale once that map changes.
    const TokenOwner* authorize(const RecordedRequest& request) const {
        auto header = request.header("authorization");
        if (!header || header->rfind("Bearer ", 0) != 0) return nullptr;
        auto found = tokens.find(header->substr(7));
        if (found == tokens.end() || !accounts.count(found->second.email)) return nullptr;
        return &found->second;
    }

    // Non-sticky replies are used once each and then the route falls back to its endpoint; sticky
    // ones are popped until one remains, e.g. [503, 200] gives 503 and then 200 forever.
    std::optional<Reply> scriptedReply(const std::string& route) {
        auto found = scripts.find(route);
        if (found == scripts.end() || found->second.replies.empty()) return std::nullopt;
        Reply reply = found->second.replies.front();
        if (!found->second.sticky || found->second.replies.size() > 1) found->second.replies.pop_front();
        return reply;
    }

    // Runs on the server thread. Every request is recorded and waiters woken before any reply is
    // chosen, scripted ones included; the query is cut from the route, and a route's delay applies
    // to scripted and endpoint replies alike.
    Reply respond(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        recorded.push_back(request);
        requested.notify_all();
        const std::string path = request.target.substr(0, request.target.find('?'));
        const std::string route = request.method + " " + path;
        auto scripted = scriptedReply(route);
        // A scripted reply skips the endpoint, so it changes no accounts, tokens or links.
        Reply reply = scripted ? *scripted : endpoint(request, path);
        auto delay = delays.find(route);
        if (delay != delays.end()) reply.delay = delay->second;
        return reply;
    }

    // An empty body counts as an empty object; a body that is not JSON or not an object is
    // rejected with 400 before routing.
    Reply endpoint(const RecordedRequest& request, const std::string& path) {
        Json body = Json::object();
        if (!request.body.empty()) {
            try {
                body = json::parse(request.body);
            } catch (const json::JsonError&) {
                return errorReply(400, "Bad request.");
            }
            if (!body.is_object()) return errorReply(400, "Bad request.");
        }
        const std::string& method = request.method;
        if (method == "POST" && path == "/api/auth/email/start") return emailStart(body);
        if (method == "POST" && path == "/api/auth/email/verify") return emailVerify(body);
        if (method == "POST" && path == "/api/link/start") return linkStart(body);
        if (method == "GET" && path == "/api/link/status") return linkStatus(request);
        // Any method on these paths goes to accountEndpoint, which checks the token before the
        // method, so an unknown method with a bad token still answers 401.
        if (path == "/api/account" || path == "/api/signout" || path.rfind("/api/devices/", 0) == 0)
            return accountEndpoint(request, path, body);
        return errorReply(404, "Not found.");
    }

    // The e-mail must be a string containing '@'; the six-digit code is only stored, and tests
    // read it through emailCode.
    Reply emailStart(const Json& body) {
        const Json* email = json::member(body, "email");
        if (!email || !email->is_string() || email->get<std::string>().find('@') == std::string::npos)
            return errorReply(400, "Enter a valid e-mail address.");
        emailCodes[email->get<std::string>()] = randomDigits(6);
        return jsonReply(200, Json::object());
    }

    // The code is consumed only after the device record also parses, so a request with a bad
    // device leaves the code usable.
    Reply emailVerify(const Json& body) {
        const Json* email = json::member(body, "email");
        const Json* code = json::member(body, "code");
        if (!email || !email->is_string() || !code || !code->is_string()) return errorReply(400, "Bad request.");
        auto expected = emailCodes.find(email->get<std::string>());
        if (expected == emailCodes.end() || expected->second != code->get<std::string>())
            return errorReply(400, "That code didn\u2019t work. Check it and try again.");
        auto device = deviceFromRecord(body);
        if (!device) return errorReply(400, "Bad request.");
        emailCodes.erase(expected);
        return signInReply(email->get<std::string>(), *device);
    }

    // Each start makes a new link with its own id and eight-digit code, expiring 5 * 60 * 1000 =
    // 300,000 ms from now.
    Reply linkStart(const Json& body) {
        auto device = deviceFromRecord(body);
        if (!device) return errorReply(400, "Bad request.");
        const std::string id = "link-" + randomDigits(12);
        PendingLink link{randomDigits(8), *device, nowMilliseconds() + 5 * 60 * 1000, std::nullopt, {}};
        links[id] = link;
        return jsonReply(200, Json{{"id", id}, {"code", link.code}, {"expires", link.expires}});
    }

    // The link id comes from the x-link-id header; a missing, unknown or expired id answers 410.
    // Until approveLink runs the reply is pending; once approved, the link is removed and the
    // device is signed in, with approvedBy added when an approver name was given.
    Reply linkStatus(const RecordedRequest& request) {
        auto id = request.header("x-link-id");
        auto found = id ? links.find(*id) : links.end();
        if (found == links.end() || found->second.expires < nowMilliseconds())
            return errorReply(410, "This code expired. Make a new one.");
        if (!found->second.approvedEmail) return jsonReply(200, Json{{"pending", true}});
        PendingLink link = found->second;
        links.erase(found);
        Reply reply = signInReply(*link.approvedEmail, link.device);
        if (!link.approver.empty()) {
            Json object = json::parse(reply.body);
            object["approvedBy"] = link.approver;
            reply.body = json::dump(object);
        }
        return reply;
    }

    // The owner is copied because device deletion and account deletion erase from `tokens`, which
    // would leave the pointer dangling.
    Reply accountEndpoint(const RecordedRequest& request, const std::string& path, const Json& body) {
        const TokenOwner* owner = authorize(request);
        if (!owner) return errorReply(401, "Your session ended. Sign in again.");
        const TokenOwner caller = *owner;
        Account& account = accounts.at(caller.email);
        const std::string& method = request.method;
        if (method == "GET" && path == "/api/account") return jsonReply(200, snapshotFor(account, caller.deviceID));
        if (method == "PATCH" && path == "/api/account") {
            const Json* name = json::member(body, "name");
            if (!name || !name->is_string()) return errorReply(400, "Bad request.");
            account.name = name->get<std::string>();
            return jsonReply(200, snapshotFor(account, caller.deviceID));
        }
        if (method == "DELETE" && path.rfind("/api/devices/", 0) == 0) {
            // The device id is the rest of the path, percent-decoded, so ids with reserved
            // characters can be addressed.
            const std::string id = percentDecode(path.substr(std::string("/api/devices/").size()));
            auto& devices = account.devices;
            auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
            if (found == devices.end()) return errorReply(404, "That device is not on your account.");
            devices.erase(found);
            // Revokes every token issued to the removed device on this account, including the
            // caller's own when it deleted itself.
            std::erase_if(tokens, [&](const auto& entry) { return entry.second.email == caller.email && entry.second.deviceID == id; });
            return jsonReply(200, snapshotFor(account, caller.deviceID));
        }
        if (method == "POST" && path == "/api/signout") {
            // authorize already proved the header is present and starts with "Bearer ", so
            // dereferencing and cutting 7 characters hold here.
            const std::string token = request.header("authorization")->substr(7);
            tokens.erase(token);
            return jsonReply(200, Json::object());
        }
        // Drops every token of the account and then the account with its devices; later requests
        // with those tokens get 401.
        if (method == "DELETE" && path == "/api/account") {
            std::erase_if(tokens, [&](const auto& entry) { return entry.second.email == caller.email; });
            accounts.erase(caller.email);
            return jsonReply(200, Json::object());
        }
        return errorReply(404, "Not found.");
    }
};

// MARK: HTTP over Beast

namespace {

// One client connection over a plain or TLS stream; each pending handler holds a shared_ptr to it,
// so it lives while an operation is pending and is released once a read, write or handshake fails.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(Stream stream, std::shared_ptr<FakeAccountServer::State> state)
        : stream_(std::move(stream)), timer_(stream_.get_executor()), state_(std::move(state)) {}

    // Over TLS the server handshake comes first, and a failed handshake ends the connection
    // without reading.
    void start() {
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code error) {
                if (!error) self->read();
            });
        } else {
            read();
        }
    }

private:
    // The request is reset before each read so fields of the previous one do not carry over;
    // buffer_ is kept because it can hold bytes already read past the last request.
    void read() {
        request_ = {};
        http::async_read(stream_, buffer_, request_, [self = this->shared_from_this()](beast::error_code error, size_t) {
            if (!error) self->handle();
        });
    }

    void handle() {
        FakeAccountServer::RecordedRequest recorded;
        recorded.method = std::string(request_.method_string());
        recorded.target = std::string(request_.target());
        for (const auto& field : request_) {
            std::string name(field.name_string());
            // Lowercased so RecordedRequest::header lookups do not depend on the client's
            // spelling; a repeated header keeps its last value.
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            recorded.headers[name] = std::string(field.value());
        }
        recorded.body = request_.body();
        const Reply reply = state_->respond(recorded);

        // Fresh response each time, with the request's HTTP version and keep-alive choice.
        response_ = {};
        response_.version(request_.version());
        response_.result(unsigned(reply.status));
        response_.keep_alive(request_.keep_alive());
        // A JSON content type is set only when there is a body to describe.
        if (!reply.body.empty()) response_.set(http::field::content_type, "application/json");
        response_.body() = reply.body;
        // Sets Content-Length from the body so the client knows where the reply ends on a
        // kept-alive connection.
        response_.prepare_payload();
        // The delay in seconds becomes a steady_clock duration, e.g. 0.25 gives 250 ms, and the
        // write waits for the timer.
        if (reply.delay > 0) {
            timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(reply.delay)));
            timer_.async_wait([self = this->shared_from_this()](beast::error_code error) {
                if (!error) self->write();
            });
        } else {
            write();
        }
    }

    void write() {
        // With keep-alive the connection reads the next request; otherwise no new operation is
        // started and the connection is released.
        http::async_write(stream_, response_, [self = this->shared_from_this()](beast::error_code error, size_t) {
            if (!error && self->response_.keep_alive()) self->read();
        });
    }

    Stream stream_;
    asio::steady_timer timer_;
    std::shared_ptr<FakeAccountServer::State> state_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

}  // namespace

// Owns the listening socket and the single thread that runs every connection, so State::respond is
// only entered from that thread.
struct FakeAccountServer::Runner {
    asio::io_context context{1};
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor{context};
    std::shared_ptr<State> state;
    std::thread thread;

    Runner(const Options& options, std::shared_ptr<State> sharedState) : state(std::move(sharedState)) {
        if (!options.certificateFile.empty() && !options.privateKeyFile.empty()) {
            tls.emplace(asio::ssl::context::tls_server);
            tls->use_certificate_chain_file(options.certificateFile);
            tls->use_private_key_file(options.privateKeyFile, asio::ssl::context::pem);
            // A non-zero maxTlsVersion caps the protocol version the server will negotiate.
            if (options.maxTlsVersion) SSL_CTX_set_max_proto_version(tls->native_handle(), options.maxTlsVersion);
        }
        // Listens on loopback only; with port 0 the system picks a free port, which port() reads
        // back.
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        // The first accept is queued before the thread starts, so context.run() has work and does
        // not return at once.
        accept();
        thread = std::thread([this] { context.run(); });
    }

    // Stopping the context abandons pending connections and timers; join waits until the thread
    // leaves run().
    ~Runner() {
        context.stop();
        thread.join();
    }

    void accept() {
        // An accept error ends the accept loop for good.
        acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error) return;
            if (tls) {
                std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                    beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), state)
                    ->start();
            } else {
                std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), state)->start();
            }
            // Re-arms so the server keeps taking new connections.
            accept();
        });
    }
};

// MARK: controls

FakeAccountServer::FakeAccountServer() : FakeAccountServer(Options{}) {}

// The same State is shared with the Runner and every connection, so test controls and served
// requests see one set of data.
FakeAccountServer::FakeAccountServer(Options options)
    : state_(std::make_shared<State>()), runner_(std::make_unique<Runner>(options, state_)) {}

FakeAccountServer::~FakeAccountServer() = default;

std::uint16_t FakeAccountServer::port() const { return runner_->acceptor.local_endpoint().port(); }

std::string FakeAccountServer::origin() const {
    // The scheme follows whether TLS was set up, so clients can be pointed at origin() in either
    // mode.
    return std::string(runner_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Creates the account if needed; the name is overwritten only when one is given.
std::string FakeAccountServer::createAccount(const std::string& email, std::optional<std::string> name) {
    std::lock_guard lock(state_->mutex);
    auto& account = state_->ensureAccount(email);
    if (name) account.name = std::move(name);
    return account.userID;
}

// Registers or replaces the device and returns a fresh token the test can send as a Bearer header.
std::string FakeAccountServer::addDevice(const std::string& email, const AccountDevice& device) {
    std::lock_guard lock(state_->mutex);
    auto& account = state_->ensureAccount(email);
    State::registerDevice(account, device);
    return state_->issueToken(email, device.id);
}

std::vector<AccountDevice> FakeAccountServer::devices(const std::string& email) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->accounts.find(email);
    return found == state_->accounts.end() ? std::vector<AccountDevice>{} : found->second.devices;
}

std::optional<std::string> FakeAccountServer::accountName(const std::string& email) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->accounts.find(email);
    return found == state_->accounts.end() ? std::nullopt : found->second.name;
}

bool FakeAccountServer::hasAccount(const std::string& email) const {
    std::lock_guard lock(state_->mutex);
    return state_->accounts.count(email) > 0;
}

std::optional<std::string> FakeAccountServer::emailCode(const std::string& email) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->emailCodes.find(email);
    if (found == state_->emailCodes.end()) return std::nullopt;
    return found->second;
}

// Approves the first link whose code matches, creating the account if needed; expiry is not
// checked here, and false means no link has that code.
bool FakeAccountServer::approveLink(const std::string& code, const std::string& email, const std::string& approverName) {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, link] : state_->links)
        if (link.code == code) {
            state_->ensureAccount(email);
            link.approvedEmail = email;
            link.approver = approverName;
            return true;
        }
    return false;
}

// An expiry of 0 is in the past, so the next status poll of any pending link answers 410.
void FakeAccountServer::expireLinks() {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, link] : state_->links) link.expires = 0;
}

void FakeAccountServer::revokeToken(const std::string& token) {
    std::lock_guard lock(state_->mutex);
    state_->tokens.erase(token);
}

std::vector<std::string> FakeAccountServer::liveTokens() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& [token, owner] : state_->tokens) out.push_back(token);
    return out;
}

// Appends to the route's queue; `sticky` is per route, so the last call sets it for every reply
// queued there.
void FakeAccountServer::script(const std::string& route, int status, std::string body, bool sticky) {
    std::lock_guard lock(state_->mutex);
    auto& scripted = state_->scripts[route];
    scripted.replies.push_back(Reply{status, std::move(body), 0});
    scripted.sticky = sticky;
}

void FakeAccountServer::clearScripts() {
    std::lock_guard lock(state_->mutex);
    state_->scripts.clear();
}

// A delay of zero or less removes the route's delay.
void FakeAccountServer::delay(const std::string& route, double seconds) {
    std::lock_guard lock(state_->mutex);
    if (seconds > 0)
        state_->delays[route] = seconds;
    else
        state_->delays.erase(route);
}

std::vector<FakeAccountServer::RecordedRequest> FakeAccountServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

namespace {
// Builds the same "METHOD path" key as respond, ignoring the query string.
bool onRoute(const FakeAccountServer::RecordedRequest& request, const std::string& route) {
    return request.method + " " + request.target.substr(0, request.target.find('?')) == route;
}
}  // namespace

std::vector<FakeAccountServer::RecordedRequest> FakeAccountServer::requests(const std::string& route) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& request : state_->recorded)
        if (onRoute(request, route)) out.push_back(request);
    return out;
}

// Counts requests already recorded too; wakes on each newly recorded request and returns false
// only if `count` is not reached within `timeout`.
bool FakeAccountServer::waitForRequests(const std::string& route, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->requested.wait_for(lock, timeout, [&] {
        return std::size_t(std::count_if(state_->recorded.begin(), state_->recorded.end(),
                                         [&](const RecordedRequest& request) { return onRoute(request, route); })) >=
               count;
    });
}

}  // namespace brivel::testing
