/*
 * Sends each log line either to a sink set by tests or to the system log plus standard error. The
 * sink lives in a function-local static guarded by its own mutex. The system log is opened once,
 * when the first line reaches it.
 */
#include "base/Log.hpp"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace brivel::log {

namespace {
constexpr const char* kSubsystem = "com.marbleway.brivel";

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}
Sink& currentSink() {
    static Sink sink;
    return sink;
}

void openSystemLog() {
    static std::once_flag once;
    std::call_once(once, [] { openlog(kSubsystem, LOG_PID, LOG_USER); });
}

void write(Level level, std::string_view category, std::string_view message) {
    {
        std::lock_guard lock(sinkMutex());
        // While a sink is set, it receives the level and message without the category, and the
        // default outputs are skipped. The sink runs with the mutex held, so calling setSink or
        // logging from inside it would block.
        if (currentSink()) {
            currentSink()(level, message);
            return;
        }
    }
    openSystemLog();
    const int priority = level == Level::error ? LOG_ERR : LOG_INFO;
    syslog(priority, "[%.*s] %.*s", int(category.size()), category.data(), int(message.size()), message.data());
    std::fprintf(stderr, "%s[%.*s] %.*s\n", kSubsystem, int(category.size()), category.data(), int(message.size()),
                 message.data());
}
}  // namespace

void info(std::string_view message) { write(Level::info, "host", message); }
void error(std::string_view message) { write(Level::error, "host", message); }
// Process lines always use error priority under the "process" category.
void process(std::string_view message) { write(Level::error, "process", message); }

void setSink(Sink sink) {
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
}

}  // namespace brivel::log
