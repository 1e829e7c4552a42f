/*
 * Registers the program to start at login by writing a desktop entry into the user's autostart
 * folder, and unregisters it by deleting that file. No state is kept beyond the file name,
 * executable and display name: every call works out the entry's path again from XDG_CONFIG_HOME or
 * HOME. enable creates the folder and writes the text from entryText through writeFileAtomically,
 * while isEnabled reads the file back looking for keys that switch it off. desktopExecValue turns
 * the executable path into an Exec value in two passes: argument quoting first, then string-value
 * escaping.
 */
#include "platform/linux/autostart/XdgAutostartLoginItem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/Files.hpp"

namespace brivel {

namespace fs = std::filesystem;

namespace {

// When /proc/self/exe cannot be read, the entry gets the bare name "brivel" instead of an absolute
// path.
std::string runningProgram() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string("brivel") : path.string();
}

std::string describe(const std::string& what, const fs::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

bool reservedInExec(char c) {
    return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr;
}

}  // namespace

std::string desktopExecValue(const std::string& program) {
    // First the argument rules: double quotes around anything with a reserved character, and a
    // backslash before ", `, $ and \ inside them; a literal % is written %%.
    std::string argument;
    // An empty program is quoted as well, so the Exec line holds "" rather than nothing.
    bool quote = program.empty();
    for (char c : program) quote = quote || reservedInExec(c);
    if (quote) argument += '"';
    for (char c : program) {
        // Percent signs are doubled whether or not the argument is quoted, so a%b becomes a%%b.
        if (c == '%') {
            argument += "%%";
            continue;
        }
        // Example: a path containing a backslash is quoted, because backslash is reserved, and
        // here becomes two backslashes. The second pass below doubles each of those again, so one
        // backslash in the path ends up as four in the file.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        argument += c;
    }
    if (quote) argument += '"';
    // Then the string-value rules of the whole line.
    std::string value;
    for (char c : argument) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

XdgAutostartLoginItem::XdgAutostartLoginItem(std::string fileName, std::optional<std::string> executable,
                                             std::string displayName)
    : fileName_(std::move(fileName)),
      executable_(executable ? std::move(*executable) : runningProgram()),
      displayName_(std::move(displayName)) {}

std::optional<fs::path> XdgAutostartLoginItem::entryPath() const {
    // A relative XDG_CONFIG_HOME is treated as unset, as other desktop programs treat it.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path is accepted; anything else falls through to HOME.
    if (config && config[0] == '/') return fs::path(config) / "autostart" / fileName_;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".config" / "autostart" / fileName_;
    return std::nullopt;
}

std::string XdgAutostartLoginItem::entryText() const {
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=" << displayName_ << "\n"
         << "Exec=" << desktopExecValue(executable_) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    return text.str();
}

bool XdgAutostartLoginItem::isEnabled() {
    const auto path = entryPath();
    if (!path) return false;
    std::ifstream file(*path);
    if (!file) return false;
    // A user (or a desktop's settings tool) may switch the entry off without deleting it.
    std::string line;
    // Lines are compared whole, so a switch-off key with spaces around '=' or trailing whitespace
    // is not seen, and the entry counts as enabled.
    while (std::getline(file, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

std::optional<std::string> XdgAutostartLoginItem::enable() {
    const auto path = entryPath();
    if (!path) return std::string("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
    std::error_code error;
    // create_directories reports no error when the folder already exists, so enabling twice simply
    // rewrites the entry.
    fs::create_directories(path->parent_path(), error);
    if (error) return "could not create " + path->parent_path().string() + ": " + error.message();
    return writeFileAtomically(*path, entryText());
}

std::optional<std::string> XdgAutostartLoginItem::disable() {
    const auto path = entryPath();
    if (!path) return std::nullopt;  // nothing can be registered without a folder
    // ENOENT counts as success, so disabling an entry that was never written, or disabling twice,
    // reports nothing.
    if (unlink(path->c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return describe("could not remove", *path, errno);
}

}  // namespace brivel
