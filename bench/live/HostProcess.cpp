/*
 * Runs the host program as a child through posix_spawn and reads its figures from /proc files on
 * each call, keeping no cache. spawn points stdin at /dev/null and both stdout and stderr at the
 * log file. running() reaps the child without blocking and stores its wait status in exitStatus_.
 * Once a status is stored, running() answers false without asking the kernel again, and stop() and
 * the destructor rely on that. stop() goes from SIGTERM to SIGKILL and turns the stored status
 * into text.
 */
#include "live/HostProcess.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

// Declared so that posix_spawn can hand the benchmark's whole environment on to the child.
extern char** environ;

namespace brivel::bench {
namespace {

// The inodes of the process's open sockets, from the "socket:[N]" targets of /proc/PID/fd.
std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(dir.c_str());
    if (!listing) return inodes;
    // Each entry of the fd directory is a symlink. Entries that readlink cannot read, such as .
    // and .. which are directories, give n <= 0 and are skipped, and so does a descriptor closed
    // meanwhile.
    while (dirent* entry = readdir(listing)) {
        char target[128];
        // readlink does not terminate the text, so the string below is built from the returned
        // length n alone.
        const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string text(target, size_t(n));
        // Only socket targets are kept, with the bracketed number cut out: "socket:[12345]" has 14
        // characters, and substr(8, 5) gives "12345". Pipes and files are left out.
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']') inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(listing);
    return inodes;
}

// A listening socket among `inodes` in one of /proc/PID/net/tcp or tcp6.
std::optional<std::uint16_t> listeningPortIn(const std::string& table, const std::set<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // Whitespace splits the row into its first ten columns; the tenth is the inode, which is
        // compared with the strings from socketInodes. Rows with fewer columns are skipped.
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        // In these tables the kernel writes the state in hex, and 0A is the listening state.
        constexpr const char* kListen = "0A";
        if (state != kListen || !inodes.count(inode)) continue;
        // The local address ends in :PORT in hex, for example 0100007F:1F90 gives 8080. Taking the
        // last colon lets the longer tcp6 addresses parse the same way. The first matching row
        // wins.
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        return std::uint16_t(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
    return std::nullopt;
}

// Turns a waitpid status into text: a normal exit with code 3 gives "exit status 3", and a signal
// gives "killed by" followed by the system's description of that signal.
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

// The file actions run in the child before the program starts. stdin reads /dev/null, and stdout
// opens the log, creating it with mode 0644 or truncating it.
std::unique_ptr<HostProcess> HostProcess::spawn(const std::string& program, const std::string& logPath,
                                                std::string& error, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // This must come after the open of fd 1, so that stderr duplicates the log rather than the
    // benchmark's own stdout; both streams then share one file offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // argv points into `program` and `arguments`, which outlive the posix_spawn call. argv[0] is
    // the path itself, and the list ends with the null pointer that exec requires.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn uses the path as given, with no PATH search. It returns an error number instead
    // of setting errno, which is why strerror takes `failed`.
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        error = "cannot start " + program + ": " + std::strerror(failed);
        return nullptr;
    }
    return std::unique_ptr<HostProcess>(new HostProcess(pid));
}

// Uses stop()'s default grace of 5 s.
HostProcess::~HostProcess() { stop(); }

// Once exitStatus_ holds a value, the child has been reaped and its status cannot be fetched
// again, so the stored value is the only answer from then on.
bool HostProcess::running() {
    if (exitStatus_) return false;
    int status = 0;
    // waitpid with WNOHANG returns pid_ only once the child has ended, and reaps it then. A 0
    // (still running) or -1 (error) leaves exitStatus_ empty, so the answer stays true.
    if (waitpid(pid_, &status, WNOHANG) == pid_) exitStatus_ = status;
    return !exitStatus_;
}

// Without any socket inode there is nothing to match, so the net tables are not read.
std::optional<std::uint16_t> HostProcess::listeningPort() const {
    const auto inodes = socketInodes(pid_);
    if (inodes.empty()) return std::nullopt;
    // The net tables under /proc/PID list every socket of the process's network namespace, so only
    // the inode match ties a row to this process. tcp6 is searched before tcp.
    const std::string net = "/proc/" + std::to_string(pid_) + "/net/";
    if (auto port = listeningPortIn(net + "tcp6", inodes)) return port;
    return listeningPortIn(net + "tcp", inodes);
}

// Finds the line "FIELD:" (the colon stops VmRSS from matching a longer name) and converts
// kibibytes to megabytes: 123456 kB gives 123456 * 1024 / 1e6, about 126.4. An unreadable file or
// a missing field gives nothing.
std::optional<double> HostProcess::statusMegabytes(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream value(line.substr(field.size() + 1));
        double kibibytes = 0;
        if (value >> kibibytes) return kibibytes * 1024 / 1e6;
    }
    return std::nullopt;
}

std::optional<double> HostProcess::residentMegabytes() const { return statusMegabytes("VmRSS"); }

std::optional<double> HostProcess::peakResidentMegabytes() const { return statusMegabytes("VmHWM"); }

std::optional<double> HostProcess::cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(nameEnd + 1));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // Field 3 (state) is values[0]; utime and stime are fields 14 and 15.
    if (values.size() < 13) return std::nullopt;
    // Clock ticks become seconds through _SC_CLK_TCK. At 100 ticks a second, 250 user ticks plus
    // 50 system ticks give 3 s.
    const double ticks = double(std::stoull(values[11]) + std::stoull(values[12]));
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// One thread's CPU seconds: the scheduler's own sum where the kernel shows it (to the
// nanosecond), else user plus system clock ticks.
static std::optional<double> threadSeconds(const std::string& task) {
    // A line such as "se.sum_exec_runtime : 1234.567890" gives 1.23456789 s. When the sched file
    // or that line is missing, the loop ends and the stat fallback below is used.
    std::ifstream sched(task + "/sched");
    for (std::string line; std::getline(sched, line);) {
        if (line.rfind("se.sum_exec_runtime", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon != std::string::npos) return std::stod(line.substr(colon + 1)) / 1000;  // milliseconds
    }
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Same parsing as cpuSeconds, but on the thread's own stat file: values[11] and values[12] are
    // utime and stime in ticks.
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(nameEnd + 1));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    if (values.size() < 13) return std::nullopt;
    return double(std::stoull(values[11]) + std::stoull(values[12])) / double(sysconf(_SC_CLK_TCK));
}

// Threads that share a comm name are added into one entry, for example a pool of workers with one
// name. A map key holds that name's total.
std::map<std::string, double> HostProcess::threadCpuSeconds() const {
    std::map<std::string, double> seconds;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* listing = opendir(tasks.c_str());
    if (!listing) return seconds;
    while (dirent* entry = readdir(listing)) {
        // Skips the . and .. entries of the task directory.
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        // The main thread carries the program's name; it runs the main queue.
        std::string name;
        // getline drops the newline that ends comm. A thread that ended after readdir leaves an
        // empty name.
        std::getline(std::ifstream(task + "/comm"), name);
        if (name.empty()) continue;  // the thread ended meanwhile
        // The main thread's task id equals the process id, so this renames exactly that entry.
        if (std::string(entry->d_name) == std::to_string(pid_)) name = kMainThreadName;
        if (auto cpu = threadSeconds(task)) seconds[name] += *cpu;
    }
    closedir(listing);
    return seconds;
}

// A child that has already ended is not signalled. The call to running() here also reaps a child
// that has just exited, so its status is reported.
std::string HostProcess::stop(double graceSeconds) {
    if (!running()) return exitStatus_ ? describe(*exitStatus_) : std::string("not started");
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
    // Polls every 20 ms until the child is reaped or the grace time has passed; the default 5 s
    // allows about 250 polls.
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) {
        // SIGKILL cannot be caught, so the blocking waitpid returns once the kernel has ended the
        // child.
        kill(pid_, SIGKILL);
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) exitStatus_ = status;
        // int() truncates, so a grace of 2.5 s is printed as "2 s".
        return "did not stop on SIGTERM within " + std::to_string(int(graceSeconds)) + " s; " +
               (exitStatus_ ? describe(*exitStatus_) : std::string("gone"));
    }
    // Reaching here means running() returned false, which it does only once exitStatus_ holds a
    // value.
    return describe(*exitStatus_);
}

}  // namespace brivel::bench
