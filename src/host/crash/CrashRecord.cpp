/*
 * Converts crash and hang records between their on-disk JSON form and C++ fields, and turns a
 * record into the event and envelope the crash-report service receives. fromJson checks the format
 * number, the kind, the event id's length and every address string, and throws json::JsonError at
 * the first bad field. toJson writes the crash fields only for crashes and hang_ms only for hangs.
 * crashEvent builds one exception from the record (hang, uncaught exception, bare terminate or
 * signal), reverses its frames and lists as images only the modules that have build ids.
 * crashEnvelope then wraps that event in a header and an item header that carries its length.
 */
#include "host/crash/CrashRecord.hpp"

#include <cxxabi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/Crypto.hpp"

namespace brivel {

using json::Json;

namespace {

#if defined(__x86_64__)
// Written into each image's arch and into the device context; chosen at compile time from the
// build's target.
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "x86";
#else
constexpr const char* kArch = "unknown";
#endif

// Lower-case hex with a 0x prefix and no padding, e.g. 4096 gives "0x1000"; the longest value is
// 18 characters, which fits in 24 bytes with the terminator.
std::string hexAddress(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Accepts the form hexAddress writes, "0x" followed by 1 to 16 digits: "0x1000" gives 4096, while
// "0x" alone, a missing prefix or 17 digits throw. The end check turns any trailing non-hex text
// into an error.
std::uint64_t parseAddress(const Json& value) {
    const std::string text = json::read<std::string>(value);
    if (text.size() < 3 || text.size() > 18 || text.compare(0, 2, "0x") != 0) throw json::JsonError("expected an address");
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str() + 2, &end, 16);
    if (*end != '\0') throw json::JsonError("expected an address");
    return parsed;
}

// The compiler's readable name of a mangled type name; the mangled one when it cannot be read.
std::string demangled(std::string mangled) {
    // GCC marks the names of types that are local to their file with a leading '*'.
    if (!mangled.empty() && mangled[0] == '*') mangled.erase(0, 1);
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, so it is freed with std::free; on failure it gives
    // null and a nonzero status, and the mangled text is returned instead.
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                      &std::free);
    return status == 0 && name ? std::string(name.get()) : mangled;
}

// A signal's number, the short name used as the exception type, and the description that starts
// the event's value.
struct SignalName {
    int number;
    const char* name;
    const char* description;
};
// The fatal signals that events name; any other number gets the generic entry from signalName.
constexpr SignalName kSignals[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGFPE, "SIGFPE", "Floating-point exception"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGTRAP, "SIGTRAP", "Trace/breakpoint trap"},
    {SIGSYS, "SIGSYS", "Bad system call"},
};

// Linear search over kSignals; an unlisted number such as 15 keeps its number but is named
// "signal" and described as "Fatal signal".
SignalName signalName(int number) {
    for (const auto& known : kSignals)
        if (known.number == number) return known;
    return {number, "signal", "Fatal signal"};
}

// UTC with millisecond precision: 1500 ms gives whole second 1 and fraction 500, printed as
// ":01.500Z" after the date and hour.
std::string rfc3339(std::int64_t unixMs) {
    const std::time_t seconds = std::time_t(unixMs / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(unixMs % 1000));
    return text;
}

// The same object is used by toJson and by modulesJson, so both write the same module keys.
Json moduleToJson(const LoadedModule& module) {
    return Json{{"path", module.path},
                {"address", hexAddress(module.address)},
                {"size", module.size},
                {"build_id", module.buildId}};
}

// Module paths are the file system's bytes; a record must stay valid JSON whatever they hold.
std::string dumpLenient(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What a signal's event says of it: where a fault hit, or who sent the signal.
std::string signalValue(const CrashRecord& record, const SignalName& signal) {
    std::string value = signal.description;
    // A positive code marks a fault raised by an instruction, so no sender is reported; only
    // SIGSEGV and SIGBUS add the address.
    if (record.code > 0) {
        if (record.signal == SIGSEGV || record.signal == SIGBUS) value += " at " + hexAddress(record.address);
        return value;
    }
    // Without a sender pid, only the description is left.
    if (!record.senderPid) return value;
    // A processId of 0 means it was not recorded, so the sender cannot be compared with it and
    // counts as another process.
    const bool raisedHere = record.processId != 0 && *record.senderPid == record.processId;
    // abort() is the program's own way to end itself; saying so again adds nothing.
    if (raisedHere && record.signal == SIGABRT) return value;
    value += std::string(": ") + signal.name;
    if (raisedHere) return value + " raised by the program itself";
    value += " sent by another process";
    // A sender pid of 0 or less stays out of the text. For example, signal 15 with code 0, sender
    // 1234 and processId 99 gives "Fatal signal: signal sent by another process (pid 1234)".
    if (*record.senderPid > 0) value += " (pid " + std::to_string(*record.senderPid) + ")";
    return value;
}

// Hangs get a fixed type and the configured duration. Crashes are split by terminate and
// exceptionType, and each one carries handled false and the signal's number, code and name as
// meta.
Json exceptionOf(const CrashRecord& record) {
    Json exception;
    Json mechanism;
    if (record.kind == CrashRecord::Kind::hang) {
        exception["type"] = "App Hanging";
        exception["value"] = "App hanging for at least " + std::to_string(record.hangMs) + " ms.";
        mechanism["type"] = "AppHang";
    } else {
        const SignalName signal = signalName(record.signal);
        // A terminate with an exception in flight reports the demangled exception type instead of
        // the signal.
        if (record.terminate && !record.exceptionType.empty()) {
            exception["type"] = demangled(record.exceptionType);
            exception["value"] = "Uncaught exception";
            mechanism["type"] = "uncaught_exception";
        } else if (record.terminate) {
            exception["type"] = "std::terminate";
            exception["value"] = "std::terminate was called without an exception";
            mechanism["type"] = "terminate";
        } else {
            exception["type"] = signal.name;
            exception["value"] = signalValue(record, signal);
            // SIGABRT is labelled "abort" so that it is told apart from the other signals.
            mechanism["type"] = record.signal == SIGABRT ? "abort" : "signal";
        }
        mechanism["handled"] = false;
        mechanism["meta"] = Json{{"signal", Json{{"number", record.signal}, {"code", record.code}, {"name", signal.name}}}};
    }
    exception["mechanism"] = std::move(mechanism);
    exception["thread_id"] = record.threadId;
    // With no frames, the stacktrace key is left out entirely.
    if (!record.frames.empty()) {
        // The service lists frames from the outermost caller to the innermost one.
        Json frames = Json::array();
        // The record stores frames innermost first, so walking them backwards gives outermost
        // first: {a, b, c} becomes c, b, a.
        for (auto frame = record.frames.rbegin(); frame != record.frames.rend(); ++frame)
            frames.push_back(Json{{"instruction_addr", hexAddress(*frame)}});
        exception["stacktrace"] = Json{{"frames", std::move(frames)}};
    }
    return exception;
}

}  // namespace

// Reads the fields in order and throws at the first problem. Optional fields fall back to zero,
// false or empty, while senderPid stays unset when absent, so it can be told apart from a recorded
// 0.
CrashRecord CrashRecord::fromJson(const Json& value) {
    json::requireObject(value, "crash record");
    CrashRecord record;
    // Only format 1 is understood; any other number is rejected before any other field is read.
    if (json::required<int>(value, "format") != 1) throw json::JsonError("unknown record format");
    const std::string kind = json::required<std::string>(value, "kind");
    if (kind == "crash")
        record.kind = Kind::crash;
    else if (kind == "hang")
        record.kind = Kind::hang;
    else
        throw json::JsonError("unknown record kind");
    record.eventId = json::required<std::string>(value, "event_id");
    // Only the length is checked here, not that the characters are hex digits.
    if (record.eventId.size() != 32) throw json::JsonError("bad event id");
    record.release = json::required<std::string>(value, "release");
    record.environment = json::required<std::string>(value, "environment");
    record.timestampMs = json::required<std::int64_t>(value, "timestamp_ms");
    record.threadId = json::optional<std::int64_t>(value, "thread_id").value_or(0);
    record.signal = json::optional<int>(value, "signal").value_or(0);
    record.code = json::optional<int>(value, "code").value_or(0);
    // The address may be absent, but when present it must be in hexAddress form.
    if (const Json* address = json::member(value, "address")) record.address = parseAddress(*address);
    record.processId = json::optional<std::int64_t>(value, "process_id").value_or(0);
    record.senderPid = json::optional<std::int64_t>(value, "sender_pid");
    record.terminate = json::optional<bool>(value, "terminate").value_or(false);
    record.exceptionType = json::optional<std::string>(value, "exception_type").value_or("");
    record.hangMs = json::optional<std::int64_t>(value, "hang_ms").value_or(0);
    // A frames or modules member that is not an array is an error; an absent one leaves the list
    // empty.
    if (const Json* frames = json::member(value, "frames")) {
        if (!frames->is_array()) throw json::JsonError("expected frames");
        for (const auto& frame : *frames) record.frames.push_back(parseAddress(frame));
    }
    if (const Json* modules = json::member(value, "modules")) {
        if (!modules->is_array()) throw json::JsonError("expected modules");
        for (const auto& entry : *modules) {
            LoadedModule module;
            // Each module needs a path, an address and a size; only the build id may be missing,
            // and then it is read as empty.
            module.path = json::required<std::string>(entry, "path");
            const Json* address = json::member(entry, "address");
            if (!address) throw json::JsonError("a module without its address");
            module.address = parseAddress(*address);
            module.size = json::required<std::uint64_t>(entry, "size");
            module.buildId = json::optional<std::string>(entry, "build_id").value_or("");
            record.modules.push_back(std::move(module));
        }
    }
    return record;
}

// Writes format 1 and the shared fields, then only the fields of its kind. A crash's processId,
// senderPid, terminate and exceptionType are written only when set, and fromJson reads their
// absence back as the same defaults.
Json CrashRecord::toJson() const {
    Json value{{"format", 1},
               {"kind", kind == Kind::hang ? "hang" : "crash"},
               {"event_id", eventId},
               {"release", release},
               {"environment", environment},
               {"timestamp_ms", timestampMs},
               {"thread_id", threadId}};
    if (kind == Kind::crash) {
        value["signal"] = signal;
        value["code"] = code;
        value["address"] = hexAddress(address);
        if (processId) value["process_id"] = processId;
        if (senderPid) value["sender_pid"] = *senderPid;
        if (terminate) value["terminate"] = true;
        if (!exceptionType.empty()) value["exception_type"] = exceptionType;
    } else {
        value["hang_ms"] = hangMs;
    }
    // Frames and modules are always written, as empty arrays when there are none.
    Json frameList = Json::array();
    for (auto frame : frames) frameList.push_back(hexAddress(frame));
    value["frames"] = std::move(frameList);
    Json moduleList = Json::array();
    for (const auto& module : modules) moduleList.push_back(moduleToJson(module));
    value["modules"] = std::move(moduleList);
    return value;
}

// Joins the modules' texts by hand, adding a comma once the text holds more than the opening
// bracket: two modules give "[{...},{...}]", and none gives "[]".
std::string modulesJson(const std::vector<LoadedModule>& modules) {
    std::string text = "[";
    for (const auto& module : modules) {
        if (text.size() > 1) text += ',';
        text += dumpLenient(moduleToJson(module));
    }
    return text + "]";
}

Json crashEvent(const CrashRecord& record) {
    Json images = Json::array();
    for (const auto& module : record.modules) {
        // An image without a build id cannot be matched with its debug file.
        if (module.buildId.empty()) continue;
        images.push_back(Json{{"type", "elf"},
                              {"code_file", module.path},
                              {"code_id", module.buildId},
                              {"debug_id", debugIdFromBuildId(module.buildId)},
                              {"image_addr", hexAddress(module.address)},
                              {"image_size", module.size},
                              {"arch", kArch}});
    }
    // The timestamp is in seconds as a floating number, e.g. 1500 ms gives 1.5; hangs get level
    // error, crashes fatal.
    Json event{{"event_id", record.eventId},
               {"timestamp", json::number(double(record.timestampMs) / 1000.0)},
               {"platform", "native"},
               {"level", record.kind == CrashRecord::Kind::hang ? "error" : "fatal"},
               {"environment", record.environment},
               {"release", record.release},
               {"exception", Json{{"values", Json::array({exceptionOf(record)})}}},
               {"debug_meta", Json{{"images", std::move(images)}}},
               {"contexts", Json{{"os", Json{{"name", "Linux"}}}, {"device", Json{{"arch", kArch}}}}}};
    return event;
}

std::string crashEnvelope(const Json& event, const CrashDsn& dsn, std::int64_t sentAtMs) {
    // The payload is serialised once, so the item header's length is the byte count of exactly the
    // text that follows it; each of the three parts ends with a newline.
    const std::string payload = dumpLenient(event);
    // The event id is copied from the event, and is empty when the event has none.
    const Json header{{"event_id", event.value("event_id", "")}, {"dsn", dsn.text}, {"sent_at", rfc3339(sentAtMs)}};
    const Json item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    return dumpLenient(header) + "\n" + dumpLenient(item) + "\n" + payload + "\n";
}

// Each of the 16 random bytes becomes two hex digits, high nibble first, e.g. byte 0xa7 gives
// "a7". That makes 32 characters, the length fromJson requires.
std::string newEventId() {
    static constexpr char digits[] = "0123456789abcdef";
    const Bytes random = crypto::randomBytes(16);
    std::string id;
    for (auto byte : random) {
        id.push_back(digits[byte >> 4]);
        id.push_back(digits[byte & 15]);
    }
    return id;
}

}  // namespace brivel
