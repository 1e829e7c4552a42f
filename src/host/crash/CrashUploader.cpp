#include "host/crash/CrashUploader.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <tuple>

#include "base/Files.hpp"
#include "base/Log.hpp"

namespace brivel {

namespace fs = std::filesystem;

namespace {

constexpr double kStaleTemporarySeconds = 300;

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A record opened and locked for sending: another instance of the program starting at the same
// time leaves it alone, and one that opened it just before it was deleted sees that it is gone.
struct LockedRecord {
    int fd = -1;
    ~LockedRecord() {
        if (fd >= 0) close(fd);
    }
};

std::shared_ptr<LockedRecord> lockRecord(const std::string& path) {
    auto record = std::make_shared<LockedRecord>();
    record->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (record->fd < 0) return nullptr;
    if (flock(record->fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
    struct stat opened {}, named {};
    if (fstat(record->fd, &opened) != 0 || stat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev)
        return nullptr;
    return record;
}

std::optional<std::string> readAll(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, size_t(got));
        if (text.size() > 16 * 1024 * 1024) return std::nullopt;  // no record of ours is that large
    }
}

// A client error other than "too many requests" is about the record itself, not the moment.
bool refusedForGood(int status) { return status >= 400 && status < 500 && status != 429; }

}  // namespace

std::shared_ptr<CrashUploader> CrashUploader::create(Options options) {
    return std::make_shared<CrashUploader>(Private{}, std::move(options));
}

CrashUploader::CrashUploader(Private, Options options) : options_(std::move(options)) {}

void CrashUploader::sendPending(std::function<void(Summary)> done) {
    std::weak_ptr<CrashUploader> weak = shared_from_this();
    options_.queue->async([weak, done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (self->busy_) {
            if (done) self->next_.push_back(std::move(done));
            self->again_ = true;
            return;
        }
        if (done) self->current_.push_back(std::move(done));
        self->startRound();
    });
}

void CrashUploader::startRound() {
    busy_ = true;
    summary_ = {};
    prune();
    const auto records = waitingRecords();
    files_.assign(records.begin(), records.end());
    sendNext();
}

void CrashUploader::sendNext() {
    for (;;) {
        if (files_.empty()) return finishRound();
        if (!options_.dsn) {
            summary_.kept += files_.size();
            files_.clear();
            continue;
        }
        const std::string path = files_.front();
        files_.pop_front();
        auto locked = lockRecord(path);
        if (!locked) continue;  // gone, or another instance is sending it
        const auto text = readAll(locked->fd);
        std::optional<CrashRecord> record;
        if (text) {
            try {
                record = CrashRecord::fromJson(json::parse(*text));
            } catch (const json::JsonError&) {
            }
        }
        if (!record) {
            // No later start could read it either.
            unlink(path.c_str());
            continue;
        }

        const CrashDsn& dsn = *options_.dsn;
        HttpRequest request;
        request.method = "POST";
        request.url = dsn.envelopeUrl;
        request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                           {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=" + dsn.publicKey +
                                                 ", sentry_client=" + options_.client}};
        request.body = crashEnvelope(crashEvent(*record), dsn, nowMs());
        request.timeout = options_.requestTimeout;
        std::weak_ptr<CrashUploader> weak = shared_from_this();
        QueuePtr queue = options_.queue;
        options_.transport->send(std::move(request), [weak, queue, path, locked](HttpResult result) {
            queue->async([weak, path, locked, result = std::move(result)] {
                auto self = weak.lock();
                if (!self) return;
                if (!result.response) {
                    // Unreachable: the others would fail the same way; they wait for the next start.
                    self->summary_.kept += 1 + self->files_.size();
                    self->files_.clear();
                } else if (const int status = result.response->status; status >= 200 && status < 300) {
                    unlink(path.c_str());
                    ++self->summary_.sent;
                } else if (refusedForGood(status)) {
                    // The same record would be refused at every start.
                    log::info("A crash report the service refused (HTTP " + std::to_string(status) + ") is deleted");
                    unlink(path.c_str());
                    ++self->summary_.dropped;
                } else {
                    ++self->summary_.kept;
                }
                self->sendNext();
            });
        });
        return;
    }
}

void CrashUploader::finishRound() {
    busy_ = false;
    auto callbacks = std::move(current_);
    current_ = std::move(next_);
    next_.clear();
    const Summary summary = summary_;
    for (auto& done : callbacks) done(summary);
    if (std::exchange(again_, false)) startRound();
}

std::vector<std::string> CrashUploader::waitingRecords() const {
    struct Entry {
        fs::file_time_type time;
        std::string path;
    };
    std::vector<Entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(options_.directory, error), end; !error && it != end; it.increment(error)) {
        const std::string path = it->path().string();
        if (!endsWith(path, ".json")) continue;
        std::error_code statError;
        const auto time = fs::last_write_time(it->path(), statError);
        if (statError) continue;
        entries.push_back({time, path});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return std::tie(a.time, a.path) < std::tie(b.time, b.path); });
    std::vector<std::string> paths;
    for (auto& entry : entries) paths.push_back(std::move(entry.path));
    return paths;
}

void CrashUploader::prune() {
    // A crash loop must not fill the disk: only the newest records are kept.
    const auto records = waitingRecords();
    if (records.size() > options_.keep) {
        for (size_t i = 0; i < records.size() - options_.keep; ++i) unlink(records[i].c_str());
    }
    // Half-written records of a handler that died while writing; a young one may still be being
    // written by another instance.
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(options_.directory, error), end; !error && it != end; it.increment(error)) {
        if (!endsWith(it->path().string(), ".json.tmp")) continue;
        std::error_code statError;
        const auto time = fs::last_write_time(it->path(), statError);
        if (!statError && now - time > std::chrono::duration<double>(kStaleTemporarySeconds))
            fs::remove(it->path(), statError);
    }
}

bool CrashUploader::saveRecord(const std::string& directory, const CrashRecord& record) {
    // Named as the crash handler names its temporaries, so one rule clears what either left.
    const std::string text = record.toJson().dump(-1, ' ', false, json::Json::error_handler_t::replace) + "\n";
    return !writeFileAtomically(directory + "/" + record.eventId + ".json", text, 0600, ".tmp");
}

}  // namespace brivel
