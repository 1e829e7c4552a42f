/*
 * Reads the computer's display name: PRETTY_HOSTNAME from a machine-info file parsed as
 * shell-style KEY=value lines, else gethostname. environmentFileValue splits the text into lines,
 * skips blank and comment lines, and passes the text after '=' of each line whose key matches to
 * unquote. The last match wins, even when it cannot be parsed. nonEmpty turns an empty value into
 * nothing so the caller falls back.
 */
#include "platform/linux/hostname/LinuxComputerName.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace brivel {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Undoes shell quoting of one value: '...' literally, "..." with \ before " \ $ ` and newline,
// unquoted text with \ before any character; an unquoted blank or # ends the value.
std::optional<std::string> unquote(std::string_view raw) {
    std::string value;
    size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '\'') {
            const size_t end = raw.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            value.append(raw.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < raw.size()) {
                const char d = raw[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`\n").find(raw[i + 1]) != std::string_view::npos) {
                    // Backslash-newline adds nothing; a backslash before the other listed
                    // characters keeps only that character.
                    if (raw[i + 1] != '\n') value += raw[i + 1];
                    i += 2;
                    continue;
                }
                value += d;
                ++i;
            }
            if (!closed) return std::nullopt;
        } else if (c == '\\') {
            // A lone trailing backslash makes the whole value unreadable.
            if (i + 1 >= raw.size()) return std::nullopt;
            value += raw[i + 1];
            i += 2;
        } else if (isBlank(c) || c == '#') {
            break;
        } else {
            value += c;
            ++i;
        }
    }
    return value;
}

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> environmentFileValue(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    size_t start = 0;
    // <= lets text without a final newline still yield its last line; after a final newline one
    // extra empty line is visited and skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        // The key must match exactly up to '=', so "KEY =" or "export KEY=" lines do not count.
        if (equals == std::string_view::npos || line.substr(0, equals) != key) continue;
        found = unquote(line.substr(equals + 1));  // the last assignment wins, as in a shell
    }
    return found;
}

LinuxComputerName::LinuxComputerName(std::string machineInfoPath) : machineInfoPath_(std::move(machineInfoPath)) {}

std::optional<std::string> LinuxComputerName::localizedName() {
    std::ifstream file(machineInfoPath_);
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        if (auto pretty = nonEmpty(environmentFileValue(text.str(), "PRETTY_HOSTNAME"))) return pretty;
    }
    // gethostname gets one byte less than the zeroed buffer, so the name stays terminated even if
    // truncated.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    return nonEmpty(std::string(host));
}

}  // namespace brivel
