#include "host/crash/CrashHandler.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "base/Json.hpp"
#include "host/crash/CrashModules.hpp"
#include "host/crash/CrashRecord.hpp"
#include "host/crash/StackCapture.hpp"

namespace brivel {

namespace {

// Everything the handler reads is prepared here beforehand, in static storage: the handler
// formats numbers and copies bytes, nothing else.
// SIGTRAP is how GLib's fatal errors end the process; SIGSYS a system call a filter refused.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction g_previous[kSignalCount];
std::terminate_handler g_previousTerminate = nullptr;
std::atomic<bool> g_installed{false};

char g_directory[PATH_MAX];
size_t g_directoryLength = 0;
char g_fixedFields[4096];  // ,"release":...,"environment":... as JSON
size_t g_fixedFieldsLength = 0;

// The record's file, opened when the handler is installed: a crash that comes of running out of
// descriptors is recorded too. It is an unnamed file in the directory until a record is written
// into it and linked under its name, so a process that never crashes leaves nothing behind.
struct Reserve {
    int fd = -1;
    pid_t owner = 0;  // a child forked from the owner shares the file; it opens its own
    dev_t device = 0;
    ino_t inode = 0;
    char procPath[64] = {};  // "/proc/self/fd/<fd>", the name linkat takes the file by
};
Reserve g_reserve;

// Two copies of the module list: a refresh writes the one the handler does not read, then
// switches. Once a crash has begun, refreshes stop, so the copy being read is never rewritten.
constexpr size_t kModuleTextCapacity = 512 * 1024;
char g_moduleText[2][kModuleTextCapacity];
size_t g_moduleTextLength[2] = {0, 0};
std::atomic<int> g_activeModules{0};
std::atomic<bool> g_crashing{false};
std::mutex g_refreshMutex;
ModuleGeneration g_generation;

// The thread writing the record; another thread that crashes meanwhile waits for it.
std::atomic<pid_t> g_owner{0};
std::atomic<bool> g_terminating{false};
std::atomic<const char*> g_terminateType{nullptr};

constexpr size_t kMaxFrames = 256;
void* g_scratch[kMaxFrames];
std::uint64_t g_frames[kMaxFrames];

// Buffered writes to a file descriptor with async-signal-safe calls only.
class SafeWriter {
public:
    explicit SafeWriter(int fd) : fd_(fd) {}

    void raw(const char* data, size_t size) {
        while (size > 0) {
            if (used_ == sizeof buffer_) flush();
            const size_t chunk = std::min(size, sizeof buffer_ - used_);
            std::memcpy(buffer_ + used_, data, chunk);
            used_ += chunk;
            data += chunk;
            size -= chunk;
        }
    }
    void text(const char* data) { raw(data, std::strlen(data)); }
    void decimal(long long value) {
        char digits[24];
        size_t length = 0;
        const bool negative = value < 0;
        unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
        do {
            digits[length++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude > 0);
        if (negative) digits[length++] = '-';
        std::reverse(digits, digits + length);
        raw(digits, length);
    }
    void hex(std::uint64_t value) {
        static constexpr char kDigits[] = "0123456789abcdef";
        char digits[20];
        size_t length = 0;
        do {
            digits[length++] = kDigits[value & 15];
            value >>= 4;
        } while (value > 0);
        digits[length++] = 'x';
        digits[length++] = '0';
        std::reverse(digits, digits + length);
        raw(digits, length);
    }
    // A JSON string's content: printable ASCII as it is, anything else escaped.
    void escaped(const char* data) {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (; *data; ++data) {
            const auto c = static_cast<unsigned char>(*data);
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
                raw(data, 1);
            } else {
                const char escape[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 15]};
                raw(escape, sizeof escape);
            }
        }
    }
    bool finish() {
        flush();
        return ok_;
    }

private:
    void flush() {
        size_t done = 0;
        while (done < used_ && ok_) {
            const ssize_t written = write(fd_, buffer_ + done, used_ - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                ok_ = false;
                break;
            }
            done += size_t(written);
        }
        used_ = 0;
    }

    int fd_;
    char buffer_[1024];
    size_t used_ = 0;
    bool ok_ = true;
};

void appendText(char* target, size_t& length, size_t capacity, const char* text) {
    while (*text && length + 1 < capacity) target[length++] = *text++;
    target[length] = '\0';
}

// 32 hex digits from the kernel's random source; should it fail, from what tells this moment apart.
void makeEventId(char* id) {
    unsigned char random[16];
    ssize_t got = getrandom(random, sizeof random, GRND_NONBLOCK);
    if (got != ssize_t(sizeof random)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::uint64_t seed = std::uint64_t(now.tv_sec) * 1000000007ULL ^ std::uint64_t(now.tv_nsec) ^
                             (std::uint64_t(getpid()) << 32) ^ std::uint64_t(gettid());
        for (size_t i = 0; i < sizeof random; ++i) {
            seed += 0x9e3779b97f4a7c15ULL;  // splitmix64
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            random[i] = static_cast<unsigned char>(z ^ (z >> 31));
        }
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof random; ++i) {
        id[2 * i] = kDigits[random[i] >> 4];
        id[2 * i + 1] = kDigits[random[i] & 15];
    }
    id[32] = '\0';
}

// The record's bytes; false when they could not all be written.
bool writeRecordText(int fd, const char* eventId, int signal, const siginfo_t* info, const void* context,
                     pid_t thread) {
    SafeWriter out(fd);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    out.text("{\"format\":1,\"kind\":\"crash\",\"event_id\":\"");
    out.raw(eventId, 32);
    out.text("\"");
    out.raw(g_fixedFields, g_fixedFieldsLength);
    out.text(",\"timestamp_ms\":");
    out.decimal(static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    out.text(",\"thread_id\":");
    out.decimal(thread);
    out.text(",\"process_id\":");
    out.decimal(getpid());
    out.text(",\"signal\":");
    out.decimal(signal);
    out.text(",\"code\":");
    out.decimal(info ? info->si_code : 0);
    out.text(",\"address\":\"");
    // si_addr means something only for a fault; a sent signal shares its space with the sender.
    out.hex(info && info->si_code > 0 ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    out.text("\"");
    if (info && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL)) {
        out.text(",\"sender_pid\":");
        out.decimal(info->si_pid);
    }
    if (signal == SIGABRT && g_terminating.load()) {
        out.text(",\"terminate\":true");
        if (const char* type = g_terminateType.load()) {
            out.text(",\"exception_type\":\"");
            out.escaped(type);
            out.text("\"");
        }
    }
    const size_t frames = interruptedStack(context, g_scratch, kMaxFrames, g_frames, kMaxFrames);
    out.text(",\"frames\":[");
    for (size_t i = 0; i < frames; ++i) {
        out.text(i == 0 ? "\"" : ",\"");
        out.hex(g_frames[i]);
        out.text("\"");
    }
    out.text("],\"modules\":");
    const int slot = g_activeModules.load();
    if (g_moduleTextLength[slot] > 0)
        out.raw(g_moduleText[slot], g_moduleTextLength[slot]);
    else
        out.text("[]");
    out.text("}\n");
    return out.finish();
}

// The reserved file, if this process opened it and it is still the file opened then (not a
// descriptor something closed and reused).
bool reserveUsable() {
    if (g_reserve.fd < 0 || g_reserve.owner != getpid()) return false;
    struct stat status {};
    return fstat(g_reserve.fd, &status) == 0 && status.st_dev == g_reserve.device && status.st_ino == g_reserve.inode &&
           status.st_size == 0 && status.st_nlink == 0;
}

// Readers only ever see complete records: the name appears once the bytes are all there.
bool writeIntoReserve(const char* finalPath, const char* eventId, int signal, const siginfo_t* info,
                      const void* context, pid_t thread) {
    if (!reserveUsable()) return false;
    if (!writeRecordText(g_reserve.fd, eventId, signal, info, context, thread)) return false;
    if (linkat(AT_FDCWD, g_reserve.procPath, AT_FDCWD, finalPath, AT_SYMLINK_FOLLOW) == 0) return true;
    // Without /proc: allowed to a process that may look up any file.
    return linkat(g_reserve.fd, "", AT_FDCWD, finalPath, AT_EMPTY_PATH) == 0;
}

void writeIntoNewFile(const char* finalPath, const char* eventId, int signal, const siginfo_t* info,
                      const void* context, pid_t thread) {
    char temporaryPath[PATH_MAX + 80] = {};
    size_t temporaryLength = 0;
    appendText(temporaryPath, temporaryLength, sizeof temporaryPath, finalPath);
    appendText(temporaryPath, temporaryLength, sizeof temporaryPath, ".tmp");
    const int fd = open(temporaryPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool complete = writeRecordText(fd, eventId, signal, info, context, thread);
    close(fd);
    if (complete)
        rename(temporaryPath, finalPath);
    else
        unlink(temporaryPath);
}

void writeRecord(int signal, const siginfo_t* info, const void* context, pid_t thread) {
    if (g_directoryLength == 0) return;
    char eventId[33];
    makeEventId(eventId);
    char finalPath[PATH_MAX + 64] = {};
    size_t length = 0;
    appendText(finalPath, length, sizeof finalPath, g_directory);
    appendText(finalPath, length, sizeof finalPath, "/");
    appendText(finalPath, length, sizeof finalPath, eventId);
    appendText(finalPath, length, sizeof finalPath, ".json");
    // A file system without unnamed files, or a child of this process: a file of its own, while
    // there are descriptors left.
    if (!writeIntoReserve(finalPath, eventId, signal, info, context, thread))
        writeIntoNewFile(finalPath, eventId, signal, info, context, thread);
}

void waitForOwner() {
    // The owner re-raises once its record is written, which ends the process; should it hang,
    // this thread goes on after a while and lets its own signal do so.
    for (int i = 0; i < 200; ++i) {
        timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

int signalIndex(int signal) {
    for (size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == signal) return int(i);
    return -1;
}

// A fault whose instruction runs again when the handler returns. A trap's instruction is done by
// then and a refused system call returns, so those, like sent signals, must be raised again.
bool comesBackByItself(int signal, const siginfo_t* info) {
    if (!info || info->si_code <= 0) return false;
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

// Hands the signal to whoever handled it before: by default the process dies of it.
void passOn(int signal, const siginfo_t* info) {
    const int index = signalIndex(signal);
    struct sigaction action {};
    if (index >= 0) action = g_previous[index];
    if (index < 0 || (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN)) {
        action = {};
        action.sa_handler = SIG_DFL;
    }
    sigaction(signal, &action, nullptr);
    if (!comesBackByItself(signal, info)) raise(signal);
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const pid_t self = gettid();
    pid_t owner = 0;
    if (g_owner.compare_exchange_strong(owner, self)) {
        g_crashing.store(true);
        writeRecord(signal, info, context, self);
    } else if (owner != self) {
        waitForOwner();
    }
    // owner == self: the handler itself, or a handler it passed the signal on to, failed; the
    // record is written or lost already.
    passOn(signal, info);
    errno = savedErrno;
}

[[noreturn]] void onTerminate() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    g_terminateType.store(type ? type->name() : nullptr);
    g_terminating.store(true);
    // The library's own handler prints the exception, then aborts; the SIGABRT writes the record.
    if (g_previousTerminate) g_previousTerminate();
    std::abort();
}

void giveThreadAnAlternateStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t size = std::max<size_t>(64 * 1024, size_t(sysconf(_SC_SIGSTKSZ)));
    // A guard page below, so a handler that overflows this stack faults instead of writing over
    // other memory.
    void* memory = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) munmap(memory, size + page);
}

void refreshModules(bool force) {
    std::lock_guard lock(g_refreshMutex);
    const ModuleGeneration generation = moduleGeneration();
    if (!force && generation == g_generation) return;
    if (g_crashing.load()) return;
    auto modules = loadedModules();
    std::string text = modulesJson(modules);
    while (text.size() > kModuleTextCapacity && !modules.empty()) {
        modules.pop_back();
        text = modulesJson(modules);
    }
    const int next = 1 - g_activeModules.load();
    std::memcpy(g_moduleText[next], text.data(), text.size());
    g_moduleTextLength[next] = text.size();
    g_activeModules.store(next);
    g_generation = generation;
}

void reserveRecordFile() {
    const int fd = open(g_directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        close(fd);
        return;
    }
    g_reserve.device = status.st_dev;
    g_reserve.inode = status.st_ino;
    g_reserve.owner = getpid();
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    std::memcpy(g_reserve.procPath, procPath.c_str(), procPath.size() + 1);
    g_reserve.fd = fd;
}

}  // namespace

bool makeRecordDirectory(const std::string& directory) {
    if (directory.empty()) return false;
    for (size_t slash = directory.find('/', 1); slash != std::string::npos; slash = directory.find('/', slash + 1))
        mkdir(directory.substr(0, slash).c_str(), 0700);
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat status {};
    return stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool installCrashHandler(const CrashHandlerConfig& config) {
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) return false;
    prepareStackCapture();

    if (makeRecordDirectory(config.directory) && config.directory.size() < sizeof g_directory) {
        std::memcpy(g_directory, config.directory.data(), config.directory.size());
        g_directory[config.directory.size()] = '\0';
        g_directoryLength = config.directory.size();
        reserveRecordFile();
    }
    const std::string fixed = ",\"release\":" +
                              json::Json(config.release).dump(-1, ' ', false, json::Json::error_handler_t::replace) +
                              ",\"environment\":" +
                              json::Json(config.environment).dump(-1, ' ', false, json::Json::error_handler_t::replace);
    if (fixed.size() <= sizeof g_fixedFields) {
        std::memcpy(g_fixedFields, fixed.data(), fixed.size());
        g_fixedFieldsLength = fixed.size();
    }
    refreshModules(true);

    giveThreadAnAlternateStack();
    for (size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(kSignals[i], &action, &g_previous[i]);
    }
    g_previousTerminate = std::set_terminate(onTerminate);
    return true;
}

void refreshCrashHandlerModules() {
    if (g_installed.load()) refreshModules(false);
}

}  // namespace brivel
