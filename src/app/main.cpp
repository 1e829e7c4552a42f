// The host without a window: the real Linux services wired into the host controller, running
// until SIGINT or SIGTERM.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "account/AccountStore.hpp"
#include "account/CurlHttpTransport.hpp"
#include "base/Log.hpp"
#include "base/Queue.hpp"
#include "host/HostController.hpp"
#include "host/LinuxHost.hpp"
#include "host/OpenFileLimit.hpp"
#include "platform/linux/secret/SecretKeychain.hpp"

namespace brivel {
namespace {

// Runs `work` on the queue and waits for it: the host's objects are made and let go on the main
// queue, as everything they publish expects.
template <class Work>
auto onQueue(const QueuePtr& queue, Work work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    queue->async([&task] { task(); });
    return result.get();
}

constexpr const char* kUsage = R"(Usage: brivel-host [--usbmuxd PATH]

  --usbmuxd PATH   the usbmuxd socket to watch for USB viewers (default /var/run/usbmuxd)
)";

// What the command line asks for; nothing when it is not understood.
std::optional<LinuxHostOptions> parse(int argc, char** argv) {
    LinuxHostOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--usbmuxd" && i + 1 < argc)
            options.usbmuxdSocket = argv[++i];
        else
            return std::nullopt;
    }
    return options;
}

int run(const LinuxHostOptions& options) {
    // Blocked before any thread exists, so every thread leaves them to the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QueuePtr main = makeThreadQueue("brivel.main");
    HostControllerPtr controller;
    AccountStorePtr store;
    const std::string failure = onQueue(main, [&]() -> std::string {
        store = AccountStore::create(
            {main, std::make_shared<SecretKeychain>(), nullptr, std::make_shared<CurlHttpTransport>()});
        auto dependencies = linuxHostDependencies(main, store, options);
        if (auto error = addLinuxDesktop(dependencies.session); !error.empty()) return error;
        // No overlays: this host has no window of its own.
        controller = HostController::create(std::move(dependencies));
        controller->start();
        log::info("Host " + controller->hostName() + " (" + controller->hostID() + ") started");
        return {};
    });
    if (!failure.empty()) {
        onQueue(main, [&] { store.reset(); });
        std::fprintf(stderr, "brivel-host: %s\n", failure.c_str());
        return 1;
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);
    log::info(std::string("Stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    onQueue(main, [&] {
        controller.reset();
        store.reset();
    });
    return 0;
}

}  // namespace
}  // namespace brivel

int main(int argc, char** argv) {
    // Frame-sized blocks (screen buffers, encoder planes) get mappings of their own, returned
    // when freed. Left to itself glibc raises this threshold once the first such block is freed
    // and keeps later ones in per-thread heaps, so each session left the host tens of MB larger.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (const auto problem = brivel::raiseOpenFileLimit())
        std::fprintf(stderr, "brivel-host: open-file limit left as it was: %s\n", problem->c_str());
    const auto options = brivel::parse(argc, argv);
    if (!options) {
        std::fputs(brivel::kUsage, stderr);
        return 2;
    }
    return brivel::run(*options);
}
