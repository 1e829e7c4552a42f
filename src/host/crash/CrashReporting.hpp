#pragma once

#include <memory>
#include <string>

#include "account/HttpTransport.hpp"
#include "base/Queue.hpp"

namespace brivel {

class AppHangTracker;
class CrashUploader;

// "$XDG_STATE_HOME/brivel/crashes", or "~/.local/state/brivel/crashes" without it.
std::string defaultCrashDirectory();
// "brivel-host@<project version>".
std::string defaultCrashRelease();

// Crash reporting for the whole process: a handler that records fatal signals and uncaught
// exceptions, the upload of what earlier runs recorded, and app-hang tracking on the main queue.
// Reports name no user and no server, and nothing else is collected: no traces, sessions or
// breadcrumbs.
class CrashReporting {
public:
    struct Options {
        std::string dsn;  // the crash-report service's DSN; empty: records stay on this computer
        std::string environment = "production";
        std::string release = defaultCrashRelease();
        std::string directory = defaultCrashDirectory();
        QueuePtr mainQueue;           // watched for hangs once it runs; none: no hang tracking
        double appHangTimeout = 2;    // seconds the main queue may be blocked before it is a hang
        HttpTransportPtr transport;   // none: libcurl (TLS 1.2 or later)
    };

    // Installs the crash handler (for the rest of the process's life), then, on a queue of its
    // own, sends the records earlier runs left and watches the main queue from the moment it
    // first runs: a start-up that keeps the main thread busy before its loop runs (a slow
    // keychain) is not a hang, and a crash during it is still recorded. A DSN that cannot be used
    // is logged once, and records then stay on this computer.
    static std::unique_ptr<CrashReporting> start(Options options);

    // Stops the hang tracking and the uploads (a record whose upload was cut short is sent next
    // time). The crash handler stays installed.
    ~CrashReporting();
    CrashReporting(const CrashReporting&) = delete;
    CrashReporting& operator=(const CrashReporting&) = delete;

private:
    CrashReporting() = default;

    QueuePtr queue_;
    HttpTransportPtr transport_;
    std::shared_ptr<CrashUploader> uploader_;
    std::shared_ptr<AppHangTracker> hangs_;
    Cancelable moduleRefresh_;
};

}  // namespace brivel
