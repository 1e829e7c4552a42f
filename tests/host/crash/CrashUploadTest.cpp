// What a start does with the records waiting: which it sends, which it keeps, which it drops.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include "CrashTestKit.hpp"
#include "account/CurlHttpTransport.hpp"
#include "base/Log.hpp"
#include "host/crash/CrashReporting.hpp"
#include "host/crash/CrashUploader.hpp"
#include "support/account/FakeAccountServer.hpp"

namespace brivel {
namespace {

using testing::sendRound;

using testing::FakeAccountServer;
using testing::ScratchDirectory;

// The tests script the fake server on this route and count requests on it; its 42 matches the
// project path that dsnForPort puts at the end of the DSN.
constexpr const char* kKey = "fedcba9876543210fedcba9876543210";
constexpr const char* kRoute = "POST /api/42/envelope/";

std::string dsnForPort(int port) {
    return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(port) + "/42";
}

// A loopback port nothing listens on.
int closedPort() {
    // Binding port 0 on loopback (sin_port stays zero from the value-initialised address) lets the
    // kernel pick a free port, and getsockname reads it back. Closing the socket leaves that port
    // with no listener, so a connection to it is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Every field is fixed except eventId, which is new on each call, so records saved to one
// directory get distinct "<eventId>.json" files. The modules come from the running test process.
CrashRecord sampleRecord() {
    CrashRecord record;
    record.eventId = newEventId();
    record.release = "brivel-host@9.9.9";
    record.environment = "production";
    record.timestampMs = 1700000000123;
    record.threadId = 4321;
    record.signal = SIGBUS;
    record.code = 2;
    record.address = 0xdead0;
    record.frames = {0x401000, 0x402000};
    record.modules = loadedModules();
    return record;
}

// What becomes of the record after one round.
enum class Fate { sent, dropped, kept };

// posted is how many requests the fake server must see; fate is where the record ends up after one
// sendRound.
struct OutcomeCase {
    const char* name;
    int status;      // the service's answer; 0: no service at all
    bool configured; // a DSN is set
    size_t posted;
    Fate fate;
};

// Lets gtest print a case by its name and not by its bytes.
void PrintTo(const OutcomeCase& item, std::ostream* out) { *out << item.name; }

// 5xx answers and 429 keep the record for a later start. Status 0 points the DSN at closedPort(),
// so nothing is posted. no_dsn scripts a 200, but with no DSN nothing is sent at all.
const OutcomeCase kOutcomes[] = {
    {"accepted", 200, true, 1, Fate::sent},
    {"accepted_later", 202, true, 1, Fate::sent},
    {"server_error", 500, true, 1, Fate::kept},
    {"unavailable", 503, true, 1, Fate::kept},
    {"rate_limited", 429, true, 1, Fate::kept},
    // Refusals about the record itself: sending it again at every start would be refused again.
    {"refused", 400, true, 1, Fate::dropped},
    {"forbidden", 403, true, 1, Fate::dropped},
    {"too_large", 413, true, 1, Fate::dropped},
    {"unreachable", 0, true, 0, Fate::kept},
    {"no_dsn", 200, false, 0, Fate::kept},
};

class UploadOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(UploadOutcome, ARecordIsDeletedOnceTheServiceAcceptedOrRefusedItForGood) {
    const OutcomeCase& outcome = GetParam();
    ScratchDirectory directory;
    const auto record = sampleRecord();
    ASSERT_TRUE(CrashUploader::saveRecord(directory.path(), record));
    FakeAccountServer server;
    // The route is scripted in every case; status 0 falls back to 200 only so the script gets a
    // real code, since that server is never reached.
    server.script(kRoute, outcome.status ? outcome.status : 200, "{}", true);
    std::optional<CrashDsn> dsn;
    if (outcome.configured) dsn = CrashDsn::parse(dsnForPort(outcome.status ? server.port() : closedPort()));

    const auto summary = sendRound(directory.path(), dsn);
    EXPECT_EQ(server.requests(kRoute).size(), outcome.posted);
    EXPECT_EQ(summary.sent, outcome.fate == Fate::sent ? 1u : 0u);
    EXPECT_EQ(summary.dropped, outcome.fate == Fate::dropped ? 1u : 0u);
    EXPECT_EQ(summary.kept, outcome.fate == Fate::kept ? 1u : 0u);
    // The record file is named after its eventId and must exist exactly when the round kept it.
    EXPECT_EQ(std::filesystem::exists(directory / (record.eventId + ".json")), outcome.fate == Fate::kept);
    if (outcome.posted) {
        // Parses the one posted body as a single-item envelope to check that it carries this
        // record.
        const auto event = testing::parseEnvelope(server.requests(kRoute)[0].body).payload;
        EXPECT_EQ(event.at("event_id"), record.eventId);
        EXPECT_EQ(event.at("release"), "brivel-host@9.9.9");
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, UploadOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashUploader, AnUnreachableServiceEndsTheRoundAndEveryRecordWaits) {
    ScratchDirectory directory;
    // Three records make sure the round does not post each one: after the first failed connection
    // all three must still wait on disk.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(CrashUploader::saveRecord(directory.path(), sampleRecord()));
    const auto summary = sendRound(directory.path(), CrashDsn::parse(dsnForPort(closedPort())));
    EXPECT_EQ(summary.sent, 0u);
    EXPECT_EQ(summary.kept, 3u);
    EXPECT_EQ(testing::filesEndingWith(directory.path(), ".json").size(), 3u);
}

TEST(CrashUploader, OnlyTheNewestRecordsAreKept) {
    ScratchDirectory directory;
    // 25 records, a crash loop's worth, each a minute newer than the one before.
    std::vector<std::string> names;
    // The first record is set an hour back and each later one a minute newer. That gives the round
    // a strict age order, which files written in the same instant would not have.
    const auto start = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 25; ++i) {
        auto record = sampleRecord();
        ASSERT_TRUE(CrashUploader::saveRecord(directory.path(), record));
        names.push_back(record.eventId + ".json");
        std::filesystem::last_write_time(directory / names.back(), start + std::chrono::minutes(i));
    }
    // A record left half-written long ago goes; one being written right now stays.
    std::ofstream(directory / "old.json.tmp") << "{";
    std::filesystem::last_write_time(directory / "old.json.tmp", start);
    std::ofstream(directory / "young.json.tmp") << "{";

    const auto summary = sendRound(directory.path(), std::nullopt);
    // 25 records with a cap of 20 means the 5 oldest, names[0..4], are deleted and the rest are
    // kept.
    EXPECT_EQ(summary.kept, 20u);
    std::vector<std::string> newest(names.begin() + 5, names.end());
    std::sort(newest.begin(), newest.end());
    // filesEndingWith returns sorted names, so the expected newest names are sorted too. The .tmp
    // files do not end with ".json" and stay out of this list.
    EXPECT_EQ(testing::filesEndingWith(directory.path(), ".json"), newest);
    // old.json.tmp carries the hour-old time and is removed; young.json.tmp has the current time
    // and must survive.
    EXPECT_EQ(testing::filesEndingWith(directory.path(), ".tmp"), std::vector<std::string>{"young.json.tmp"});
}

TEST(CrashUploader, AnUnreadableRecordIsDroppedAndTheOthersStillGo) {
    ScratchDirectory directory;
    // Truncated JSON cannot be read as a record. It must be deleted without stopping the round
    // from posting the valid record next to it.
    std::ofstream(directory / "0123.json") << "{\"format\":1,\"kind\":";
    const auto record = sampleRecord();
    ASSERT_TRUE(CrashUploader::saveRecord(directory.path(), record));
    FakeAccountServer server;
    server.script(kRoute, 200, "{}", true);
    const auto summary = sendRound(directory.path(), CrashDsn::parse(dsnForPort(server.port())));
    EXPECT_EQ(summary.sent, 1u);
    EXPECT_EQ(server.requests(kRoute).size(), 1u);
    // Both files are gone: the unreadable one was dropped and the valid one was sent.
    EXPECT_TRUE(testing::filesEndingWith(directory.path(), ".json").empty());
}

TEST(CrashUploader, ARecordAnotherInstanceIsSendingIsLeftToIt) {
    ScratchDirectory directory;
    const auto record = sampleRecord();
    ASSERT_TRUE(CrashUploader::saveRecord(directory.path(), record));
    const std::string path = directory / (record.eventId + ".json");
    // The test holds an exclusive non-blocking flock on the record, as another instance sending it
    // would. The round must neither post nor delete a file it cannot lock.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    FakeAccountServer server;
    server.script(kRoute, 200, "{}", true);
    sendRound(directory.path(), CrashDsn::parse(dsnForPort(server.port())));
    EXPECT_TRUE(server.requests(kRoute).empty());
    EXPECT_TRUE(std::filesystem::exists(path));
    // Closing the descriptor releases the lock only after the checks.
    close(fd);
}

// MARK: the DSN a start is given

struct DsnCase {
    const char* name;
    const char* dsn;
    size_t logLines;
};

void PrintTo(const DsnCase& item, std::ostream* out) { *out << item.name; }

class StartDsn : public ::testing::TestWithParam<DsnCase> {};

TEST_P(StartDsn, RecordsStayLocalWithoutAUsableDsn) {
    const DsnCase& item = GetParam();
    ScratchDirectory directory;
    const auto record = sampleRecord();
    ASSERT_TRUE(CrashUploader::saveRecord(directory.path(), record));
    std::vector<std::string> lines;
    std::mutex mutex;
    // The sink collects every log line under a mutex because the reporting it starts may log from
    // another thread.
    log::setSink([&](log::Level, std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    CrashReporting::Options options;
    options.dsn = item.dsn;
    options.directory = directory.path();
    auto reporting = CrashReporting::start(options);
    // Reporting is ended before the sink is removed and the lines are counted, so nothing it logs
    // is missed.
    reporting.reset();
    log::setSink({});
    EXPECT_EQ(lines.size(), item.logLines);
    // Every line logged about a bad DSN must name the DSN.
    for (const auto& line : lines) EXPECT_NE(line.find("DSN"), std::string::npos) << line;
    // With no usable DSN nothing is sent, so the saved record must stay.
    EXPECT_TRUE(std::filesystem::exists(directory / (record.eventId + ".json")));
}

// An empty DSN means reporting is off and logs nothing. A DSN with no key, or with a key too
// short, logs one line.
const DsnCase kDsns[] = {
    {"empty", "", 0},
    {"malformed", "https://reports.example.com/42", 1},
    {"short_key", "https://abc@reports.example.com/42", 1},
};

INSTANTIATE_TEST_SUITE_P(Dsns, StartDsn, ::testing::ValuesIn(kDsns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivel
