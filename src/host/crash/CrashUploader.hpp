#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/HttpTransport.hpp"
#include "base/Queue.hpp"
#include "host/crash/CrashDsn.hpp"
#include "host/crash/CrashRecord.hpp"

namespace brivel {

// Sends the records waiting in the records directory to the crash-report service, one envelope
// each, and deletes a record once the service accepted it (a 2xx answer) or refused it for good
// (a 4xx answer other than 429, which would come again at every start). Everything runs
// on the uploader's own queue; the requests on the transport's thread.
class CrashUploader : public std::enable_shared_from_this<CrashUploader> {
public:
    struct Options {
        std::string directory;
        std::optional<CrashDsn> dsn;  // none: records stay where they are
        HttpTransportPtr transport;   // needed with a DSN
        QueuePtr queue;               // the uploader's own; never the main queue
        std::string client;           // "<name>/<version>", for the service's log
        size_t keep = 20;             // records kept at most, the newest
        double requestTimeout = 30;   // seconds for one envelope
    };
    struct Summary {
        size_t sent = 0;     // accepted by the service and deleted
        size_t dropped = 0;  // refused by the service for good and deleted
        size_t kept = 0;     // still waiting for a later start
    };

    static std::shared_ptr<CrashUploader> create(Options options);

    // One round over the directory: drops the oldest records beyond `keep`, then sends the others,
    // oldest first, one at a time. A record the service refuses for the moment (429, 5xx) stays;
    // when the service cannot be reached the round stops and the rest stay too. `done` runs on
    // the uploader's queue once this round is over (a round asked for during another one runs
    // after it).
    void sendPending(std::function<void(Summary)> done = {});

    // Writes a record into the directory; readers see it only once it is complete.
    static bool saveRecord(const std::string& directory, const CrashRecord& record);

    struct Private {};
    CrashUploader(Private, Options options);

private:
    void startRound();          // queue
    void sendNext();            // queue
    void finishRound();         // queue
    void prune();               // queue
    std::vector<std::string> waitingRecords() const;

    Options options_;
    // Queue only.
    bool busy_ = false;
    std::vector<std::function<void(Summary)>> current_;
    std::vector<std::function<void(Summary)>> next_;
    bool again_ = false;
    std::deque<std::string> files_;
    Summary summary_;
};

}  // namespace brivel
