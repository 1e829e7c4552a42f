// The host without a window: the real Linux services wired into the host controller, running
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "account/AccountStore.hpp"
#include "account/CurlHttpTransport.hpp"
#include "base/Log.hpp"
#include "base/Queue.hpp"
#include "host/HostController.hpp"
#include "host/LinuxHost.hpp"
#include "platform/linux/ffmpeg/FfmpegAudioCompression.hpp"
#include "platform/linux/ffmpeg/FfmpegVideoCompression.hpp"
#include "platform/linux/pulse/PulseSoundCapture.hpp"
#include "platform/linux/secret/SecretKeychain.hpp"
#include "platform/linux/x11/X11DisplayPower.hpp"
#include "platform/linux/x11/X11Displays.hpp"
#include "platform/linux/x11/X11ScreenCapture.hpp"
#include "platform/linux/x11/XTestInputBackend.hpp"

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

// The desktop services every session shares; an empty error when all of them are there.
std::string addDesktop(StreamSession::Dependencies& session) {
    std::string error;
    auto displays = X11Displays::create(error);
    if (!displays) return "displays: " + error;
    auto input = XTestInputBackend::create(error);
    if (!input) return "input: " + error;
    auto power = X11DisplayPower::create(error);
    if (!power) return "display power: " + error;
    session.makeQueue = [](std::string label) { return makeThreadQueue(std::move(label)); };
    session.displays = std::move(displays);
    session.input = std::move(input);
    session.power = std::move(power);
    session.makeCapture = [] {
        return std::make_shared<X11ScreenCapture>([] { return std::make_shared<PulseSoundCapture>(); });
    };
    session.videoCompression = makeFfmpegVideoCompression();
    session.audioCompression = makeFfmpegAudioCompression();
    return {};
}

int run() {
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
        auto dependencies = linuxHostDependencies(main, store);
        dependencies.session.computerName = dependencies.computerName;
        if (auto error = addDesktop(dependencies.session); !error.empty()) return error;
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

int main() { return brivel::run(); }
