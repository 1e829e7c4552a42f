#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "host/crash/CrashDsn.hpp"
#include "host/crash/CrashModules.hpp"

namespace brivel {

// What a crash (written by the signal handler) or an app hang left in the records directory: one
// JSON object per file, "<event id>.json". The signal handler writes the same fields by hand.
struct CrashRecord {
    enum class Kind { crash, hang };

    Kind kind = Kind::crash;
    std::string eventId;  // 32 lower-case hex digits
    std::string release;
    std::string environment;
    std::int64_t timestampMs = 0;  // when it happened, Unix time
    std::int64_t threadId = 0;     // the kernel's id of the crashed (or hanging) thread
    // Crashes: the signal and its code, the faulting address, and whether std::terminate raised
    // it, with the mangled type of the exception in flight if there was one. A code of 0 or less
    // is a signal sent rather than a fault: it has no address, and the sender's process id when
    // the kernel tells it (records of older versions have none).
    int signal = 0;
    int code = 0;
    std::uint64_t address = 0;
    std::int64_t processId = 0;  // the crashed process's own id; 0 when not recorded
    std::optional<std::int64_t> senderPid;
    bool terminate = false;
    std::string exceptionType;
    // Hangs: how long the main thread had been blocked when it was reported.
    std::int64_t hangMs = 0;
    std::vector<std::uint64_t> frames;  // instruction addresses, innermost first
    std::vector<LoadedModule> modules;

    static CrashRecord fromJson(const json::Json& value);  // throws json::JsonError
    json::Json toJson() const;
};

// The event the crash-report service receives for a record: an exception with its mechanism and
// stack, the images to symbolise it with, platform "native", the record's environment and
// release. It names no user and no server.
json::Json crashEvent(const CrashRecord& record);

// The envelope that carries one event to the service: the envelope header (event id, DSN, time
// sent), one item header (type "event" and the payload's length) and the payload.
std::string crashEnvelope(const json::Json& event, const CrashDsn& dsn, std::int64_t sentAtMs);

// A new random event id: 32 lower-case hex digits.
std::string newEventId();

// The record's JSON text for `modules`, as the signal handler copies it into a record.
std::string modulesJson(const std::vector<LoadedModule>& modules);

}  // namespace brivel
