/*
 * Keeps one running copy of the program per user by pairing an flock on "<place>.lock" with a Unix
 * socket at "<place>.socket". claim takes the lock without blocking; the winner keeps the
 * descriptor in a SingleInstance and later calls listen to serve requests through Qt. A loser
 * calls askToShow, which connects with plain POSIX sockets, sends one "show" line and waits for
 * "shown". The destructor closes the server before the lock descriptor, so the socket file is
 * removed while the lock is still held.
 */
#include "platform/linux/instance/SingleInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace brivel {

namespace {

// Both lines end in a newline so each side reads up to '\n'; the answer is compared whole, so any
// extra byte fails it.
constexpr char kRequest[] = "show\n";
constexpr char kAnswer[] = "shown\n";
// A request is one short line; anything longer is not ours.
constexpr qint64 kLongestLine = 64;

using Clock = std::chrono::steady_clock;

std::string socketPath(const std::string& place) { return place + ".socket"; }

// A folder only this user can enter, made if missing; false when it is someone else's or open
// to others (a socket there could be another user's).
bool privateFolder(const std::string& path) {
    // EEXIST lets an existing folder on to the checks; lstat refuses a symlink at the path instead
    // of following it.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

// One connection to the running program, or -1 (not listening yet, or gone).
int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, so a path that exactly fills it is refused.
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to zero so poll returns at once after the deadline; a negative timeout would make
    // poll wait forever.
    return left > 0 ? int(left) : 0;
}

// Sends the request and waits for the answer line until the deadline.
bool requestShow(int fd, Clock::time_point deadline) {
    const std::string request = kRequest;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of killing this process with
        // SIGPIPE.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte send also ends the attempt, so the loop cannot spin without progress.
        if (n <= 0) return false;
        sent += std::size_t(n);
    }
    std::string answer;
    // Stops at the first newline or at 64 bytes; bytes after the newline stay in answer, so
    // "shown\nx" fails the comparison.
    while (answer.find('\n') == std::string::npos && answer.size() < std::size_t(kLongestLine)) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // ready == 0 means the deadline passed with nothing to read.
        if (ready <= 0) return false;
        char buffer[64];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        answer.append(buffer, std::size_t(n));
    }
    return answer == kAnswer;
}

}  // namespace

std::optional<std::string> SingleInstance::defaultPlace() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used, and as given, without the ownership check the /tmp
    // fallback gets.
    if (runtime && *runtime == '/') return std::string(runtime) + "/brivel-host";
    // The uid keeps users apart: uid 1000 gives /tmp/brivel-host-1000.
    const std::string folder = "/tmp/brivel-host-" + std::to_string(getuid());
    if (!privateFolder(folder)) return std::nullopt;
    return folder + "/brivel-host";
}

SingleInstance::Claim SingleInstance::claim(const std::string& place) {
    Claim claim;
    const std::string path = place + ".lock";
    // Close-on-exec: a program this one starts must not keep the lock after it has gone.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        claim.problem = "cannot open " + path + ": " + std::strerror(errno);
        return claim;
    }
    int result;
    // Retried only when a signal interrupts it; LOCK_NB makes a held lock fail at once instead of
    // waiting.
    do result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        close(fd);
        // Only EWOULDBLOCK, a lock held through another open file, counts as another program
        // running.
        if (error == EWOULDBLOCK)
            claim.otherRunning = true;
        else
            claim.problem = "cannot lock " + path + ": " + std::strerror(error);
        return claim;
    }
    // The descriptor stays open in the instance; closing it in the destructor releases the lock.
    claim.instance.reset(new SingleInstance(place, fd));
    return claim;
}

bool SingleInstance::askToShow(const std::string& place, double timeout) {
    // Seconds become whole milliseconds (2.5 gives 2500); one deadline covers the retries, the
    // send and the wait for the answer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(long(timeout * 1000));
    const std::string path = socketPath(place);
    for (;;) {
        // A program that holds the lock listens moments later, once its application exists.
        if (const int fd = connectTo(path); fd >= 0) {
            const bool shown = requestShow(fd, deadline);
            close(fd);
            return shown;
        }
        if (Clock::now() >= deadline) return false;
        // Retries every 50 ms; a lock holder that never listens makes this return false at the
        // deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

SingleInstance::SingleInstance(std::string place, int lockFd) : place_(std::move(place)), lockFd_(lockFd) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();  // removes the socket file
    server_.reset();
    close(lockFd_);
}

std::optional<std::string> SingleInstance::listen(std::function<void()> show) {
    server_ = std::make_unique<QLocalServer>();
    // UserAccessOption limits the socket file to this user.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = QString::fromStdString(socketPath(place_));
    // Left by a program that ended without closing it: the lock says no one else is using it.
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) {
        auto failure = server_->errorString().toStdString();
        server_.reset();
        return "cannot listen on " + path.toStdString() + ": " + failure;
    }
    QLocalServer* server = server_.get();
    // With the server as context, the handler is disconnected when the server is destroyed.
    QObject::connect(server, &QLocalServer::newConnection, server, [server, show = std::move(show)] {
        // Drains every pending connection, since one newConnection signal can stand for several.
        while (QLocalSocket* connection = server->nextPendingConnection()) {
            QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
            QObject::connect(connection, &QLocalSocket::readyRead, connection, [connection, show] {
                // Without a full line, waits for more data unless over 64 bytes have piled up,
                // which cannot be a request.
                if (!connection->canReadLine()) {
                    if (connection->bytesAvailable() > kLongestLine) {
                        connection->abort();
                        connection->deleteLater();
                    }
                    return;
                }
                const QByteArray line = connection->readLine(kLongestLine + 1);
                // Anything but exactly "show\n", a longer line included, drops the connection
                // without an answer.
                if (line != kRequest) {
                    connection->abort();
                    connection->deleteLater();
                    return;
                }
                // show runs before the answer is written, so true from askToShow means the handler
                // has already returned.
                show();
                connection->write(kAnswer);
                connection->flush();
                // Disconnects once the answer is written; the disconnected signal then deletes the
                // socket.
                connection->disconnectFromServer();
            });
        }
    });
    return std::nullopt;
}

}  // namespace brivel
