// brivel-devstack: the loopback account server and relay in one process, with one account and a
// pre-registered viewer device, so a developer can sign a host in and connect brivel-viewer on
// one machine. It prints what the host and the viewer need, the e-mail codes the account server
// "sends", and the pairing key of every host that signs in; then it runs until interrupted.
#include <getopt.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <future>

#include "account/AccountDevice.hpp"
#include "account/AccountStore.hpp"
#include "account/CurlHttpTransport.hpp"
#include "base/Queue.hpp"
#include "devstack/UsbDeviceGateway.hpp"
#include "platform/linux/secret/SecretKeychain.hpp"
#include "account/PairingKey.hpp"
#include "base/Bytes.hpp"
#include "base/Crypto.hpp"
#include "support/account/FakeAccountServer.hpp"
#include "support/relay/FakeRelay.hpp"
#include "support/usbmux/FakeUsbmuxd.hpp"

namespace brivel::tools {
namespace {

// usage() prints this text; it must list the same options that parse() accepts.
constexpr const char* kUsage = R"(Usage: brivel-devstack [OPTIONS]

  --account-port PORT     the account server's port (default: any free port)
  --relay-port PORT       the relay's port (default: any free port)
  --email ADDRESS         the account (default dev@brivel.test)
  --viewer-id ID          the pre-registered viewer's device id (default dev-viewer)
  --viewer-key BASE64     its X25519 private key (default: a new one)
  --more-viewers N        also register N more viewer devices (ID-2, ID-3, ...), each with a
                          new key; the env file names them BRIVEL_VIEWER_2_ID and so on
  --env-file FILE         also write the values as shell assignments (BRIVEL_*=...) to FILE,
                          and keep it current with e-mail codes and host pairing keys
  --usbmuxd PATH          also run a usbmuxd at PATH for the host's USB watcher, and a socket
                          at PATH.devices where brivel-viewer --usbmux PATH.devices --device N
                          plugs in device N (the host then tunnels to the viewer)
  --sign-in-host          sign a host identity in by e-mail code, with the host's own account
                          store, into this session's Secret Service keychain: a host started
                          afterwards on the same session bus finds itself signed in
)";

// Port 0 means any free port, and an empty viewerKey means a new pair is generated.
struct Arguments {
    std::uint16_t accountPort = 0;
    std::uint16_t relayPort = 0;
    std::string email = "dev@brivel.test";
    std::string viewerID = "dev-viewer";
    std::optional<Bytes> viewerKey;
    int moreViewers = 0;
    std::optional<std::string> envFile;
    bool signInHost = false;
    std::optional<std::string> usbmuxd;
};

// Every bad input exits with 2. --help has no case of its own, so it reaches usage("") through the
// default branch and prints the text with no problem line.
[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "brivel-devstack: " << problem << "\n\n";
    std::cerr << kUsage;
    std::exit(2);
}

// base 10 only: "8080x" stops at the x, so *end is non-zero and it is rejected; "-1" wraps to a
// huge unsigned value above 65535 and is rejected too; "0" passes and means any free port.
std::uint16_t port(const char* text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end || value > 65535) usage(std::string("bad port: ") + text);
    return std::uint16_t(value);
}

Arguments parse(int argc, char** argv) {
    // The values start at 1000 so they cannot collide with short-option characters; the
    // short-option string is empty.
    enum { accountPort = 1000, relayPort, email, viewerID, viewerKey, moreViewers, envFile, signInHost, usbmuxd, help };
    static const option options[] = {{"account-port", required_argument, nullptr, accountPort},
                                     {"relay-port", required_argument, nullptr, relayPort},
                                     {"email", required_argument, nullptr, email},
                                     {"viewer-id", required_argument, nullptr, viewerID},
                                     {"viewer-key", required_argument, nullptr, viewerKey},
                                     {"more-viewers", required_argument, nullptr, moreViewers},
                                     {"env-file", required_argument, nullptr, envFile},
                                     {"sign-in-host", no_argument, nullptr, signInHost},
                                     {"usbmuxd", required_argument, nullptr, usbmuxd},
                                     {"help", no_argument, nullptr, help},
                                     {nullptr, 0, nullptr, 0}};
    Arguments a;
    int option;
    // An unknown option or a missing argument comes back as '?' and lands in the default branch.
    while ((option = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (option) {
            case accountPort: a.accountPort = port(optarg); break;
            case relayPort: a.relayPort = port(optarg); break;
            case email: a.email = optarg; break;
            case viewerID: a.viewerID = optarg; break;
            case viewerKey:
                a.viewerKey = base64Decode(optarg);
                // The decoded key must be exactly 32 bytes.
                if (!a.viewerKey || a.viewerKey->size() != 32) usage("--viewer-key needs Base64 of 32 bytes");
                break;
            case moreViewers: {
                char* end = nullptr;
                const long count = std::strtol(optarg, &end, 10);
                if (end == optarg || *end || count < 0 || count > 16) usage("--more-viewers takes 0 to 16");
                a.moreViewers = int(count);
                break;
            }
            case envFile: a.envFile = optarg; break;
            case signInHost: a.signInHost = true; break;
            case usbmuxd: a.usbmuxd = optarg; break;
            default: usage("");
        }
    }
    // Positional arguments are not accepted.
    if (optind < argc) usage(std::string("unexpected argument ") + argv[optind]);
    return a;
}

// Set only by the signal handlers in main; run's loop checks it every 250 ms.
std::atomic<bool> stopping{false};

// What the host itself does when its user types the e-mailed code, done here by the host's own
// account store so the keychain holds exactly what the host reads at start.
std::optional<std::string> signInHost(testing::FakeAccountServer& accounts, const std::string& email) {
    auto mainQueue = makeThreadQueue("brivel.main");
    AccountConfig config;
    config.serverOrigin = accounts.origin();
    auto keychain = std::make_shared<SecretKeychain>();
    auto store = AccountStore::create({mainQueue, keychain, nullptr, std::make_shared<CurlHttpTransport>()}, config);
    // Turns one of the store's callback calls into a blocking one: it starts the operation and
    // waits on the future until the callback delivers an error or none, so it blocks for as long
    // as the callback has not run.
    auto step = [](auto start) {
        std::promise<std::optional<AccountError>> done;
        start([&done](std::optional<AccountError> error) { done.set_value(std::move(error)); });
        return done.get_future().get();
    };
    if (auto error = step([&](AccountStore::Done done) { store->startEmail(email, std::move(done)); }))
        return error->message;
    // The code is read straight from the fake server, in place of the e-mail the user would
    // receive.
    auto code = accounts.emailCode(email);
    if (!code) return std::string("the account server made no code");
    if (auto error = step([&](AccountStore::Done done) { store->verifyEmail(email, *code, std::move(done)); }))
        return error->message;
    // The store queues its keychain writes; a read waits behind them, so after it they have landed.
    if (!keychain->load(Keychain::snapshotItem).isFound()) return std::string("the keychain did not keep the sign-in");
    std::cout << "Host signed in as " << store->deviceID() << "; its identity, token and account are in the keychain"
              << std::endl;
    return std::nullopt;
}

// The values a script needs, rewritten whole whenever one changes (a reader never sees half).
class EnvFile {
public:
    // With no path, values are kept in memory only and nothing is written.
    explicit EnvFile(std::optional<std::string> path) : path_(std::move(path)) {}

    void set(const std::string& name, const std::string& value) {
        values_[name] = value;
        if (!path_) return;
        // The temporary file sits beside the target, so the rename stays on one filesystem and
        // replaces the file in one step.
        const std::string temporary = *path_ + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            // The map keeps keys sorted, so the file's order is alphabetical whatever order the
            // values were set in.
            for (const auto& [key, text] : values_) out << key << "='" << text << "'\n";
        }
        std::rename(temporary.c_str(), path_->c_str());
    }

private:
    std::optional<std::string> path_;
    std::map<std::string, std::string> values_;
};

int run(const Arguments& a) {
    testing::FakeAccountServer accounts(testing::FakeAccountServer::Options{a.accountPort, {}, {}});
    test::FakeRelay::Options relayOptions;
    relayOptions.port = a.relayPort;
    relayOptions.keepHostBytes = false;  // it runs as long as the developer likes
    test::FakeRelay relay(relayOptions);

    // Passing the same --viewer-key again gives the same public key, so the viewer keeps its
    // identity across runs; without it each run registers a new pair.
    const auto keys = a.viewerKey ? *crypto::X25519KeyPair::fromPrivateKey(*a.viewerKey) : crypto::X25519KeyPair::generate();
    accounts.createAccount(a.email, "Developer");
    AccountDevice viewer;
    viewer.id = a.viewerID;
    viewer.name = "Dev iPhone";
    viewer.platform = AccountDevice::Platform::iphone;
    viewer.model = "iPhone";
    viewer.publicKey = base64Encode(keys.publicKey);
    // addDevice returns the token the viewer authenticates with.
    const std::string token = accounts.addDevice(a.email, viewer);
    const std::string privateKey = base64Encode(keys.privateKey);

    EnvFile env(a.envFile);
    env.set("BRIVEL_ACCOUNT_ORIGIN", accounts.origin());
    env.set("BRIVEL_RELAY_URL", relay.baseURL());
    env.set("BRIVEL_EMAIL", a.email);
    env.set("BRIVEL_VIEWER_ID", viewer.id);
    env.set("BRIVEL_VIEWER_PRIVATE_KEY", privateKey);
    env.set("BRIVEL_VIEWER_TOKEN", token);
    // With --more-viewers 2, ids "ID-2" and "ID-3" are registered under env names
    // BRIVEL_VIEWER_2_* and BRIVEL_VIEWER_3_*.
    for (int n = 2; n < 2 + a.moreViewers; ++n) {
        const auto moreKeys = crypto::X25519KeyPair::generate();
        // Copying the first viewer shares its platform and model; only the id, name and key
        // differ.
        AccountDevice more = viewer;
        more.id = a.viewerID + "-" + std::to_string(n);
        more.name = "Dev iPhone " + std::to_string(n);
        more.publicKey = base64Encode(moreKeys.publicKey);
        const std::string prefix = "BRIVEL_VIEWER_" + std::to_string(n) + "_";
        env.set(prefix + "TOKEN", accounts.addDevice(a.email, more));
        env.set(prefix + "ID", more.id);
        env.set(prefix + "PRIVATE_KEY", base64Encode(moreKeys.privateKey));
    }

    std::cout << "Account server: " << accounts.origin() << "\n"
              << "Relay:          " << relay.baseURL() << "\n"
              << "Account:        " << a.email << "\n"
              << "Viewer device:  " << viewer.id << " (public key " << viewer.publicKey << ")\n"
              << "  private key:  " << privateKey << "\n"
              << "  token:        " << token << "\n\n"
              << "Sign the host in with the e-mail address above; its code is printed here.\n"
              << "Then connect the viewer, for example:\n"
              << "  brivel-viewer --relay " << relay.baseURL() << " --account " << accounts.origin() << " --token "
              << token << " --device-id " << viewer.id << " --private-key " << privateKey << " --record session.mkv\n"
              << std::endl;

    // devices is declared after usbmuxd, so it is destroyed first: the gateway's threads use the
    // daemon through a reference until its destructor has joined them.
    std::unique_ptr<test::FakeUsbmuxd> usbmuxd;
    std::unique_ptr<UsbDeviceGateway> devices;
    if (a.usbmuxd) {
        usbmuxd = std::make_unique<test::FakeUsbmuxd>(*a.usbmuxd);
        // The viewer socket's path is the usbmuxd path with ".devices" added.
        devices = std::make_unique<UsbDeviceGateway>(*usbmuxd, *a.usbmuxd + ".devices");
        std::cout << "usbmuxd:        " << usbmuxd->path() << " (for the host)\n"
                  << "USB devices:    " << devices->path() << " (for brivel-viewer --usbmux ... --device N)\n"
                  << std::endl;
        env.set("BRIVEL_USBMUXD", usbmuxd->path());
        env.set("BRIVEL_USB_DEVICES", devices->path());
    }

    // Sign-in comes after every server is up and before the loop; a failure returns 1, which tears
    // the servers down.
    if (a.signInHost) {
        if (auto problem = signInHost(accounts, a.email)) {
            std::cerr << "brivel-devstack: could not sign the host in: " << *problem << "\n";
            return 1;
        }
    }

    // The server keeps its state to itself; the stack reads it a few times a second.
    std::optional<std::string> lastCode;
    // A host that comes back under the same id with a new public key is printed again with its new
    // pairing key.
    std::map<std::string, std::string> knownHosts;  // id -> public key
    while (!stopping) {
        // The code is printed only when it differs from the last one seen, since the server keeps
        // returning the same code.
        if (auto code = accounts.emailCode(a.email); code && code != lastCode) {
            lastCode = code;
            std::cout << "E-mail code for " << a.email << ": " << *code << std::endl;
            env.set("BRIVEL_EMAIL_CODE", *code);
        }
        for (const AccountDevice& device : accounts.devices(a.email)) {
            // Only devices with the mac platform count as hosts; viewer devices are skipped.
            if (device.platform != AccountDevice::Platform::mac) continue;
            auto known = knownHosts.find(device.id);
            if (known != knownHosts.end() && known->second == device.publicKey) continue;
            knownHosts[device.id] = device.publicKey;
            // The key is derived from this viewer's private key, its id and platform, and the
            // host's id and public key; an empty result means the host's key could not be used.
            auto psk = derivePairingKey(keys.privateKey, viewer.id, viewer.platform, device.id, device.publicKey);
            std::cout << "Host on the account: " << device.name << " (" << device.id << ")\n";
            if (psk) {
                std::cout << "  pairing key: " << toHex(*psk) << "\n"
                          << "  brivel-viewer --relay " << relay.baseURL() << " --pair-id " << viewer.id << " --psk "
                          << toHex(*psk) << std::endl;
                // With several hosts, these two entries hold whichever was handled last.
                env.set("BRIVEL_HOST_ID", device.id);
                env.set("BRIVEL_PSK", toHex(*psk));
            } else {
                std::cout << "  its public key is unusable" << std::endl;
            }
        }
        // The 250 ms pause bounds how long a stop request or a new code waits to be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::cout << "Stopping" << std::endl;
    return 0;
}

}  // namespace
}  // namespace brivel::tools

int main(int argc, char** argv) {
    // Arguments are parsed before anything starts, so a usage error exits before any server opens
    // a port.
    const auto arguments = brivel::tools::parse(argc, argv);
    // The handlers only set the flag; run returns on its next pass, and its servers are destroyed
    // in order.
    std::signal(SIGINT, [](int) { brivel::tools::stopping = true; });
    std::signal(SIGTERM, [](int) { brivel::tools::stopping = true; });
    // With SIGPIPE ignored, a write to a closed socket fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return brivel::tools::run(arguments);
    } catch (const std::exception& error) {
        std::cerr << "brivel-devstack: " << error.what() << "\n";
        return 1;
    }
}
