#include "support/host/AvahiBrowse.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace brivel::testing {

namespace {

// avahi-browse escapes bytes outside plain text as \DDD (decimal) and dots and backslashes as \. \\.
std::string unescape(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            text += char(std::stoi(field.substr(i + 1, 3)));
            i += 3;
        } else if (field[i] == '\\' && i + 1 < field.size()) {
            text += field[++i];
        } else {
            text += field[i];
        }
    }
    return text;
}

}  // namespace

BrowsedServices browseAvahi(const std::string& type) {
    // --terminate waits until every resolver has answered, which never happens while services keep
    // coming and going on the daemon, so the browse is cut after a few seconds. Line-buffered, so a
    // cut browse still hands over every service it resolved.
    const std::string command = "timeout -k 1 5 stdbuf -oL avahi-browse --resolve --parsable --terminate --no-db-lookup " +
                                type + " 2>/dev/null";
    BrowsedServices found;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return found;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        std::vector<std::string> fields;
        std::stringstream stream(line);
        for (std::string field; std::getline(stream, field, ';');) fields.push_back(field);
        if (fields.size() < 10 || fields[0] != "=") continue;
        std::string txt = fields[9];
        while (!txt.empty() && (txt.back() == '\n' || txt.back() == '\r')) txt.pop_back();
        found.push_back({unescape(fields[3]), fields[4], std::atoi(fields[8].c_str()), txt});
    }
    pclose(pipe);
    return found;
}

BrowsedServices browseAvahiUntil(const std::string& type, const std::function<bool(const BrowsedServices&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    BrowsedServices found;
    do {
        found = browseAvahi(type);
        if (done(found)) break;
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
}

}  // namespace brivel::testing
