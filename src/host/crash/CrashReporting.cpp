/*
 * Sets up crash reporting for the whole process and tears it down in a fixed order. start installs
 * the crash handler and creates the records directory first, so that a crash during the rest of
 * start-up is still written. It then makes a private queue and an uploader that sends what earlier
 * runs left; the uploader gets a transport only when the DSN parses. It also schedules a
 * once-a-second refresh of the handler's module list and, given a main queue, a hang tracker whose
 * reports are saved as records and then sent. The destructor stops the hang tracking and the
 * refresh before it releases the transport, uploader, tracker and queue.
 */
#include "host/crash/CrashReporting.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "account/CurlHttpTransport.hpp"
#include "base/Log.hpp"
#include "host/crash/AppHangTracker.hpp"
#include "host/crash/CrashHandler.hpp"
#include "host/crash/CrashUploader.hpp"

#ifndef BRIVEL_VERSION
#error "BRIVEL_VERSION must come from the build configuration"
#endif

namespace brivel {

namespace {

// Used both in the release name and in the client string sent with each upload.
constexpr const char* kClientName = "brivel-host";
constexpr double kModuleRefreshSeconds = 1;
// Seconds a hang report waits for the hung thread's stack before the record is saved without
// frames.
constexpr double kSampleTimeout = 0.5;

// HOME wins when it is set and non-empty; otherwise the password entry of the real user's id is
// used, and the result is empty when neither gives a directory.
std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Returns empty when neither an absolute XDG_STATE_HOME nor a home directory is found, e.g.
// XDG_STATE_HOME "state" with HOME unset and no password entry.
std::string defaultCrashDirectory() {
    // A relative XDG_STATE_HOME is treated as unset, as other desktop programs treat it.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/brivel/crashes";
    const std::string home = homeDirectory();
    if (home.empty()) return {};
    return home + "/.local/state/brivel/crashes";
}

std::string defaultCrashRelease() { return std::string(kClientName) + "@" + BRIVEL_VERSION; }

std::unique_ptr<CrashReporting> CrashReporting::start(Options options) {
    installCrashHandler({options.directory, options.release, options.environment});
    makeRecordDirectory(options.directory);

    std::unique_ptr<CrashReporting> reporting(new CrashReporting());
    reporting->queue_ = makeThreadQueue("brivel.crash");

    // An empty DSN leaves dsn unset without logging; only a DSN that fails to parse is logged.
    std::optional<CrashDsn> dsn;
    if (!options.dsn.empty()) {
        std::string why;
        dsn = CrashDsn::parse(options.dsn, &why);
        if (!dsn) log::info("Crash reports stay on this computer: the crash-report DSN is not usable (" + why + ")");
    }
    // Without a usable DSN no transport is made, and the uploader keeps every record where it is.
    if (dsn) reporting->transport_ = options.transport ? options.transport : std::make_shared<CurlHttpTransport>();

    CrashUploader::Options upload;
    upload.directory = options.directory;
    upload.dsn = std::move(dsn);
    upload.transport = reporting->transport_;
    upload.queue = reporting->queue_;
    upload.client = std::string(kClientName) + "/" + BRIVEL_VERSION;
    reporting->uploader_ = CrashUploader::create(std::move(upload));
    // This call only queues the first round; the work runs on the uploader's queue.
    reporting->uploader_->sendPending();

    // Libraries loaded later (plug-ins, drivers) must be in the list a crash writes.
    reporting->moduleRefresh_ = reporting->queue_->every(kModuleRefreshSeconds, [] { refreshCrashHandlerModules(); });

    if (options.mainQueue) {
        // The report holds only a weak reference, so a hang that comes after the uploader is gone
        // is still saved but not sent.
        std::weak_ptr<CrashUploader> uploader = reporting->uploader_;
        // The timeout in seconds becomes whole milliseconds, e.g. 2 becomes 2000.
        const std::int64_t hangMs = std::int64_t(options.appHangTimeout * 1000);
        auto report = [uploader, hangMs, directory = options.directory, release = options.release,
                       environment = options.environment](const AppHangTracker::Hang& hang) {
            CrashRecord record;
            record.kind = CrashRecord::Kind::hang;
            record.eventId = newEventId();
            record.release = release;
            record.environment = environment;
            record.timestampMs = nowMs();
            record.hangMs = hangMs;
            if (hang.thread) {
                record.threadId = hang.thread->id;
                // The stack is sampled only when the report runs on a thread other than the hung
                // one; otherwise frames stay empty.
                if (!pthread_equal(hang.thread->handle, pthread_self()))
                    record.frames = sampleThreadStack(hang.thread->handle, kSampleTimeout).value_or(std::vector<std::uint64_t>{});
            }
            record.modules = loadedModules();
            // A record that could not be saved is not sent either.
            if (!CrashUploader::saveRecord(directory, record)) return;
            if (auto live = uploader.lock()) live->sendPending();
        };
        reporting->hangs_ =
            AppHangTracker::create(reporting->queue_, options.mainQueue, options.appHangTimeout, std::move(report));
        reporting->hangs_->start();
    }
    return reporting;
}

// The producers are stopped first, so no new hang reports or module refreshes are queued while the
// members below are released.
CrashReporting::~CrashReporting() {
    if (hangs_) hangs_->stop();
    moduleRefresh_.cancel();
    // The transport ends its transfers first; their completions find the uploader gone.
    transport_.reset();
    uploader_.reset();
    hangs_.reset();
    queue_.reset();
}

}  // namespace brivel
