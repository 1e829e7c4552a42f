// A child process with the real crash handler crashes; the next start sends what it left to the
// loopback service, once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <future>

#include "CrashTestKit.hpp"
#include "account/CurlHttpTransport.hpp"
#include "host/crash/CrashReporting.hpp"
#include "host/crash/CrashUploader.hpp"
#include "support/account/FakeAccountServer.hpp"
#include "support/desktop/ChangeWatch.hpp"

namespace brivel {
namespace {

// True when `text` has `shape`'s form: 'x' stands for a lowercase hex digit, 'd' for a decimal
// digit, any other character for itself. (std::regex trips GCC 12's uninitialised-use warning
// under the sanitizers.)
bool hasShape(std::string_view text, std::string_view shape) {
    // The lengths must match first, so a shape also fixes the exact length of the text.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        // 'x' accepts only 0-9 and a-f, never uppercase; 'd' accepts only 0-9; any other shape
        // character must match exactly.
        const bool ok = shape[i] == 'x' ? digit || (c >= 'a' && c <= 'f') : shape[i] == 'd' ? digit : c == shape[i];
        if (!ok) return false;
    }
    return true;
}

// "2026-12-13T05:50:52Z", with or without a fraction of a second before the Z.
bool isUtcTimestamp(std::string_view text) {
    constexpr std::string_view seconds = "dddd-dd-ddTdd:dd:dd";
    // The text needs at least the 19 characters of seconds precision plus the trailing Z.
    if (text.size() < seconds.size() + 1 || text.back() != 'Z') return false;
    if (!hasShape(text.substr(0, seconds.size()), seconds)) return false;
    // The fraction is whatever lies between the seconds and the Z: empty for "...:52Z", ".123" for
    // "...:52.123Z".
    const auto fraction = text.substr(seconds.size(), text.size() - seconds.size() - 1);
    if (fraction.empty()) return true;
    // A lone dot fails, because a fraction needs the dot followed by at least one digit.
    return fraction.size() >= 2 && fraction[0] == '.' &&
           hasShape(fraction.substr(1), std::string(fraction.size() - 1, 'd'));
}

using json::Json;
using testing::ChildEnd;
using testing::FakeAccountServer;
using testing::ScratchDirectory;

// A lowercase key, shared by the DSN that dsnFor builds and the auth header the tests expect back.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// The fake server's route for project 42, the project in dsnFor's path.
constexpr const char* kRoute = "POST /api/42/envelope/";
constexpr const char* kClient = testing::kCrashTestClient;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's own handler takes the signal after ours and ends the process its way.
constexpr bool kSanitizerEndsFaults = true;
#else
// When this is true, the tests accept a child that ends without dying of a signal, and they check
// the signal number only for the signals sanitizerLeavesAlone names.
constexpr bool kSanitizerEndsFaults = false;
#endif

// A loopback DSN pointing at the fake server's port, with project 42 to match kRoute.
std::string dsnFor(const FakeAccountServer& server) {
    return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
}

// Resolves links and relative parts, so the path can be compared with the code_file paths the
// event lists.
std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

struct ProbeRun {
    ChildEnd end;
    int pid = 0;
};

// Runs crash_probe with the records folder and the mode, and waits up to two minutes. A child that
// does not end counts as a failure and yields a default ChildEnd, so the caller's later checks
// still run.
ProbeRun runProbe(const std::string& directory, const std::string& mode) {
    testing::Child child(CRASH_PROBE, {directory, mode});
    // If the wait times out, the child is still running; Child's destructor kills and reaps it
    // when child goes out of scope.
    auto end = child.wait(std::chrono::seconds(120));
    if (!end) ADD_FAILURE() << "crash_probe " << mode << " did not end";
    return {end.value_or(ChildEnd{}), child.pid()};
}

// Reads the whole record file into memory before parsing it as JSON.
Json readRecord(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
}

// The half-open address range [address, address + size) of one loaded image, as the event reports
// it.
struct Image {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    // The upper bound is exclusive, so an address exactly at address + size lies outside the
    // image.
    bool contains(std::uint64_t pc) const { return pc >= address && pc < address + size; }
};

// Expects "0x..." text: the first two characters are dropped without being checked, and the rest
// is read as base 16.
std::uint64_t hexValue(const Json& text) { return std::stoull(text.get<std::string>().substr(2), nullptr, 16); }

// The event's image of `path`, checked against the file's own build id.
Image imageOf(const Json& event, const std::string& path) {
    // Only the image whose code_file equals path counts. Its code_id must equal readelf's build id
    // for that file, and its debug_id must have the GUID shape.
    for (const auto& image : event.at("debug_meta").at("images")) {
        if (image.at("code_file") != path) continue;
        const std::string buildId = testing::buildIdOf(path);
        EXPECT_FALSE(buildId.empty());
        EXPECT_EQ(image.at("code_id"), buildId);
        EXPECT_EQ(image.at("type"), "elf");
        EXPECT_TRUE(hasShape(image.at("debug_id").get<std::string>(), "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"));
        return {hexValue(image.at("image_addr")), image.at("image_size").get<std::uint64_t>()};
    }
    // When no image matches, the failure is recorded and an empty range is returned, so contains
    // is false for every address.
    ADD_FAILURE() << "no image for " << path;
    return {};
}

// The sanitizers take over the faults they report, not these.
bool sanitizerLeavesAlone(int signal) { return signal == SIGABRT || signal == SIGTRAP || signal == SIGSYS; }

// One way for the probe to die, and what the record and the uploaded event must say about it.
struct CrashCase {
    const char* mode;
    int signal;             // the child dies of it
    const char* type;       // the event's exception type
    const char* value;      // and its value; nullptr where it varies
    const char* mechanism;  // and mechanism
    bool innermostInProbe;  // the faulting instruction is the probe's own code
    bool mainThread;
};

// Lets gtest print a case by its mode instead of dumping its raw bytes.
void PrintTo(const CrashCase& item, std::ostream* out) { *out << item.mode; }

// innermostInProbe is true only where the probe's own code does the faulting write. The other
// modes raise their signal from functions they call, so only some frame, not the last, has to lie
// inside the probe.
const CrashCase kCrashCases[] = {
    {"segv", SIGSEGV, "SIGSEGV", "Segmentation fault at 0x0", "signal", true, true},
    {"abort", SIGABRT, "SIGABRT", "Aborted", "abort", false, true},
    {"throw", SIGABRT, "probe::Failure", "Uncaught exception", "uncaught_exception", false, true},
    {"overflow", SIGSEGV, "SIGSEGV", nullptr, "signal", true, true},
    {"thread-segv", SIGSEGV, "SIGSEGV", "Segmentation fault at 0x0", "signal", true, false},
    // A breakpoint instruction or raise(SIGTRAP), as the processor GLib was built for has it.
    {"glib-error", SIGTRAP, "SIGTRAP", nullptr, "signal", false, true},
    {"raise-trap", SIGTRAP, "SIGTRAP", "Trace/breakpoint trap: SIGTRAP raised by the program itself", "signal", false,
     true},
    {"seccomp", SIGSYS, "SIGSYS", "Bad system call", "signal", false, true},
    // The record's file was opened beforehand.
    {"emfile-segv", SIGSEGV, "SIGSEGV", "Segmentation fault at 0x0", "signal", true, true},
};

class CrashedChild : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashedChild, LeavesOneRecordThatTheNextStartSendsOnce) {
    const CrashCase& crash = GetParam();
    ScratchDirectory directory;
    const std::string records = directory / "crashes";

    // The pid is kept so the test can tell a main-thread crash from one on another thread through
    // the recorded thread id.
    const auto [end, pid] = runProbe(records, crash.mode);
    ASSERT_TRUE(end.signaled || kSanitizerEndsFaults) << "exit code " << end.exitCode;
    // Under a sanitizer, the signal number is checked only for signals the sanitizer does not take
    // over.
    if (!kSanitizerEndsFaults || sanitizerLeavesAlone(crash.signal)) {
        EXPECT_EQ(end.signal, crash.signal);
    }

    const auto names = testing::filesEndingWith(records, ".json");
    // Exactly one record per crash.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(testing::filesEndingWith(records, ""), names);  // nothing half-written beside it
    const Json record = readRecord(records + "/" + names[0]);
    EXPECT_EQ(record.at("signal"), crash.signal);
    const std::string eventId = record.at("event_id");
    // Each record file is named after its event id.
    EXPECT_EQ(names[0], eventId + ".json");

    FakeAccountServer server;
    // The fake server answers the envelope route with status 200 and an empty JSON object.
    server.script(kRoute, 200, "{}", true);
    // One upload round over the records folder, sent through the real HTTP transport to the fake
    // server.
    const auto summary = testing::sendRound(records, CrashDsn::parse(dsnFor(server)));
    EXPECT_EQ(summary.sent, 1u);
    // A 200 answer must count the record as sent, with none kept, and the record must be gone from
    // the folder.
    EXPECT_EQ(summary.kept, 0u);
    EXPECT_TRUE(testing::filesEndingWith(records, ".json").empty());
    const auto requests = server.requests(kRoute);
    ASSERT_EQ(requests.size(), 1u);
    // The auth header carries protocol version 7, the DSN's key and the client name from
    // kCrashTestClient.
    EXPECT_EQ(requests[0].header("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_key=" + std::string(kKey) + ", sentry_client=" + kClient);
    EXPECT_EQ(requests[0].header("content-type"), "application/x-sentry-envelope");

    const auto envelope = testing::parseEnvelope(requests[0].body);
    EXPECT_EQ(envelope.header.at("event_id"), eventId);
    EXPECT_EQ(envelope.header.at("dsn"), dsnFor(server));
    // sent_at is checked by shape only, because its value is the time of sending.
    EXPECT_TRUE(isUtcTimestamp(envelope.header.at("sent_at").get<std::string>()));
    EXPECT_EQ(envelope.itemHeader.at("type"), "event");
    // The item header's length must equal the payload's byte count; parseEnvelope also relies on
    // it to cut out the payload.
    EXPECT_EQ(envelope.itemHeader.at("length"), envelope.payloadText.size());

    const Json& event = envelope.payload;
    EXPECT_EQ(event.at("event_id"), eventId);
    EXPECT_EQ(event.at("platform"), "native");
    EXPECT_EQ(event.at("environment"), "production");
    EXPECT_EQ(event.at("release"), defaultCrashRelease());
    EXPECT_EQ(event.at("level"), "fatal");
    EXPECT_FALSE(event.contains("user"));
    // Neither a user nor a host name is sent with the event.
    EXPECT_FALSE(event.contains("server_name"));
    const Json& exception = event.at("exception").at("values").at(0);
    EXPECT_EQ(exception.at("type"), crash.type);
    // Cases with a nullptr value, such as overflow and glib-error, skip the value check.
    if (crash.value) {
        EXPECT_EQ(exception.at("value"), crash.value);
    }
    EXPECT_EQ(exception.at("mechanism").at("type"), crash.mechanism);
    EXPECT_EQ(exception.at("mechanism").at("handled"), false);
    EXPECT_EQ(exception.at("mechanism").at("meta").at("signal").at("number"), crash.signal);
    EXPECT_EQ(exception.at("thread_id"), record.at("thread_id"));
    // The main thread's kernel id is the process id.
    EXPECT_EQ(record.at("thread_id") == pid, crash.mainThread);

    // The probe's address range, taken from the event once the image's build id has been checked
    // against the file.
    const Image probe = imageOf(event, canonical(CRASH_PROBE));
    const auto& frames = exception.at("stacktrace").at("frames");
    ASSERT_FALSE(frames.empty());
    bool anyInProbe = false;
    // instruction_addr is hex text, so it is parsed before the range check.
    for (const auto& frame : frames) anyInProbe |= probe.contains(hexValue(frame.at("instruction_addr")));
    EXPECT_TRUE(anyInProbe);
    if (crash.innermostInProbe) {
        // The last frame in the list is taken as the innermost one, where the fault happened.
        EXPECT_TRUE(probe.contains(hexValue(frames.back().at("instruction_addr"))));
    }
}

// Each instance is named after its mode, with '-' turned into '_', because gtest names allow only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, CrashedChild, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST(CrashHandler, NormalEndsLeaveNoRecord) {
    // exit() runs the static destructors while crash reporting's threads still run; returning
    // from main after letting it go is the program's own way out.
    for (const char* mode : {"exit", "return"}) {
        SCOPED_TRACE(mode);
        ScratchDirectory directory;
        const std::string records = directory / "crashes";
        const ChildEnd end = runProbe(records, mode).end;
        // A normal end must be an exit with code 0, not death by a signal.
        EXPECT_FALSE(end.signaled) << "signal " << end.signal;
        EXPECT_EQ(end.exitCode, 0);
        // The records folder is created even when nothing crashes, and it must stay empty.
        EXPECT_TRUE(std::filesystem::is_directory(records));
        EXPECT_TRUE(testing::filesEndingWith(records, "").empty());
    }
}

// A fatal signal another process sent is no fault: the event says who sent it, not an address.
struct SentCase {
    // The gtest name suffix for the case.
    const char* name;
    int signal;
    const char* said;  // the event's value, before the sender's process id
};

void PrintTo(const SentCase& item, std::ostream* out) { *out << item.name; }

const SentCase kSentCases[] = {
    {"segv", SIGSEGV, "Segmentation fault: SIGSEGV sent by another process"},
    {"bus", SIGBUS, "Bus error: SIGBUS sent by another process"},
    {"trap", SIGTRAP, "Trace/breakpoint trap: SIGTRAP sent by another process"},
    {"sys", SIGSYS, "Bad system call: SIGSYS sent by another process"},
    {"abort", SIGABRT, "Aborted: SIGABRT sent by another process"},
};

class SentSignal : public ::testing::TestWithParam<SentCase> {};

TEST_P(SentSignal, TheRecordNamesItsSender) {
    const SentCase& sent = GetParam();
    ScratchDirectory directory;
    const std::string records = directory / "crashes";
    // stderr is captured so the test can wait for the probe's ready line; the probe prints that
    // line only after CrashReporting::start has returned.
    testing::Child probe(CRASH_PROBE, {records, "wait"}, {}, true);
    ASSERT_TRUE(probe.waitForStderr("crash_probe: ready", std::chrono::seconds(60))) << probe.stderrText();
    // The test process sends the signal itself, so the record's senderPid must be this process's
    // pid.
    probe.signal(sent.signal);
    const auto end = probe.wait(std::chrono::seconds(60));
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->signaled || kSanitizerEndsFaults) << "exit code " << end->exitCode;
    if (!kSanitizerEndsFaults || sanitizerLeavesAlone(sent.signal)) {
        EXPECT_EQ(end->signal, sent.signal);
    }

    const auto names = testing::filesEndingWith(records, ".json");
    ASSERT_EQ(names.size(), 1u);
    // Here the record is turned into an event locally through crashEvent, with no upload.
    const auto record = CrashRecord::fromJson(readRecord(records + "/" + names[0]));
    EXPECT_EQ(record.signal, sent.signal);
    EXPECT_EQ(record.processId, probe.pid());
    EXPECT_EQ(record.senderPid, std::int64_t(getpid()));
    const Json exception = crashEvent(record).at("exception").at("values").at(0);
    EXPECT_EQ(exception.at("mechanism").at("meta").at("signal").at("number"), sent.signal);
    // The value is the case's text followed by " (pid N)", where N is the pid of the test process
    // that sent the signal.
    EXPECT_EQ(exception.at("value"), std::string(sent.said) + " (pid " + std::to_string(getpid()) + ")");
}

INSTANTIATE_TEST_SUITE_P(Signals, SentSignal, ::testing::ValuesIn(kSentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashHandler, TheNextStartSendsTheRecordAndDeletesIt) {
    ScratchDirectory directory;
    const std::string records = directory / "crashes";
    runProbe(records, "segv");
    ASSERT_EQ(testing::filesEndingWith(records, ".json").size(), 1u);

    FakeAccountServer server;
    server.script(kRoute, 200, "{}", true);
    CrashReporting::Options options;
    options.dsn = dsnFor(server);
    options.directory = records;
    // Starting reporting with a DSN and a records folder is what sends the pending record; the
    // test only waits for the effect.
    auto reporting = CrashReporting::start(options);
    // The record goes from the folder once the endpoint has taken it.
    EXPECT_TRUE(test::ChangeWatch().folder(records).until(
        [&] { return server.requests(kRoute).size() == 1 && testing::filesEndingWith(records, ".json").empty(); }, std::chrono::seconds(30)));
    reporting.reset();
    // Once reporting has stopped, exactly one request must be recorded, so the record was not sent
    // twice.
    ASSERT_EQ(server.requests(kRoute).size(), 1u);
    const auto envelope = testing::parseEnvelope(server.requests(kRoute)[0].body);
    EXPECT_EQ(envelope.payload.at("exception").at("values").at(0).at("type"), "SIGSEGV");
    const std::string auth = server.requests(kRoute)[0].header("x-sentry-auth").value_or("");
    // This path uses the default client name, which starts with brivel-host/, unlike the
    // kCrashTestClient name that sendRound sets.
    EXPECT_NE(auth.find("sentry_client=brivel-host/"), std::string::npos) << auth;
}

// MARK: the host program itself

// brivel-host on nothing but an offscreen Qt: no desktop, sound server, session bus or usbmuxd.
// Its runtime folder is its own, so its one-instance guard sees no other test's host.
std::map<std::string, std::string> bareHostEnvironment(const ScratchDirectory& directory) {
    // The runtime folder is made owner-only, as an XDG runtime directory is expected to be.
    std::filesystem::create_directory(directory / "runtime");
    std::filesystem::permissions(directory / "runtime", std::filesystem::perms::owner_all);
    // Every bus, display and sound address points nowhere or is disabled, and the state folder is
    // where crash records end up.
    return {{"HOME", directory / "home"},
            {"XDG_STATE_HOME", directory / "state"},
            {"XDG_CONFIG_HOME", directory / "config"},
            {"XDG_RUNTIME_DIR", directory / "runtime"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (directory / "no-system-bus")},
            {"AT_SPI_BUS_ADDRESS", "unix:path=" + (directory / "no-accessibility-bus")},
            {"PULSE_SERVER", "unix:" + (directory / "no-sound-server")},
            // Leaks at the end of the whole program are not what these tests look at.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// The host gets SIGSEGV from outside once it reports that it has started. Its record must list the
// host executable first, with readelf's build id.
TEST(CrashHostProgram, ASegfaultLeavesARecordWithTheHostsBuildId) {
    ScratchDirectory directory;
    testing::Child host(BRIVEL_HOST_PROGRAM, {"--usbmuxd", directory / "usbmuxd"}, bareHostEnvironment(directory), true);
    // Waiting for ") started" on stderr makes sure the host is running before the signal is sent.
    ASSERT_TRUE(host.waitForStderr(") started", std::chrono::seconds(90))) << host.stderrText();
    host.signal(SIGSEGV);
    const auto end = host.wait(std::chrono::seconds(60));
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->signaled || kSanitizerEndsFaults) << host.stderrText();
    if (!kSanitizerEndsFaults) {
        EXPECT_EQ(end->signal, SIGSEGV);
    }

    // With XDG_STATE_HOME set to the scratch folder's state, records go under
    // state/brivel/crashes.
    const std::string records = directory / "state/brivel/crashes";
    const auto names = testing::filesEndingWith(records, ".json");
    ASSERT_EQ(names.size(), 1u);
    const auto record = CrashRecord::fromJson(readRecord(records + "/" + names[0]));
    EXPECT_EQ(record.signal, SIGSEGV);
    ASSERT_FALSE(record.modules.empty());
    EXPECT_EQ(record.modules.front().path, canonical(BRIVEL_HOST_PROGRAM));
    EXPECT_EQ(record.modules.front().buildId, testing::buildIdOf(BRIVEL_HOST_PROGRAM));
}

// SIGTERM is a requested stop: the host must exit with code 0 instead of dying of the signal, and
// must leave the records folder empty.
TEST(CrashHostProgram, AStopLeavesNoRecord) {
    ScratchDirectory directory;
    testing::Child host(BRIVEL_HOST_PROGRAM, {"--usbmuxd", directory / "usbmuxd"}, bareHostEnvironment(directory), true);
    ASSERT_TRUE(host.waitForStderr(") started", std::chrono::seconds(90))) << host.stderrText();
    host.signal(SIGTERM);
    const auto end = host.wait(std::chrono::seconds(60));
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->signaled) << host.stderrText();
    EXPECT_EQ(end->exitCode, 0) << host.stderrText();
    const std::string records = directory / "state/brivel/crashes";
    EXPECT_TRUE(std::filesystem::is_directory(records));
    EXPECT_TRUE(testing::filesEndingWith(records, "").empty());
}

}  // namespace
}  // namespace brivel
