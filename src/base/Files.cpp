/*
 * Replaces a file so that readers see either the old contents or all of the new. The text goes to
 * a temporary file beside the target, which is given its mode, synced and then renamed over the
 * target. Once the temporary file exists, every failure removes it and returns a message built by
 * describe().
 */
#include "base/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brivel {

namespace {
std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}
}  // namespace

std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode,
                                               const std::string& temporarySuffix) {
    // mkostemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is
    // passed to it; a fixed suffix truncates any file already there.
    std::string temporary = path.string() + (temporarySuffix.empty() ? ".XXXXXX" : temporarySuffix);
    const int fd = temporarySuffix.empty() ? mkostemp(temporary.data(), O_CLOEXEC)
                                           : open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return describe("could not create", temporary, errno);
    auto fail = [&](const std::string& what) {
        // errno is saved first, because close and unlink may overwrite it.
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return describe(what, path, error);
    };
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        // A write interrupted by a signal is retried; a zero-byte write counts as a failure so the
        // loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("could not write");
        written += size_t(n);
    }
    if (fchmod(fd, mode) != 0) return fail("could not set the mode of");
    if (fsync(fd) != 0) return fail("could not flush");
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return describe("could not write", path, error);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return describe("could not replace", path, error);
    }
    return std::nullopt;
}

}  // namespace brivel
