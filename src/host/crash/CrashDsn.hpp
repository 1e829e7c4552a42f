#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brivel {

// Where crash reports go, as the crash-report service names a project: an http(s) URL whose user
// part is the project's public key (32 hex digits) and whose last path segment is the numeric
// project id, for example "https://<key>@reports.example.com/42".
struct CrashDsn {
    std::string text;         // the DSN as configured (the envelope header repeats it)
    std::string publicKey;
    std::string projectId;
    std::string envelopeUrl;  // "<scheme>://<host>[:port][/prefix]/api/<project id>/envelope/"

    // Nothing when the text is not such a URL; `why` then says what is wrong with it.
    static std::optional<CrashDsn> parse(std::string_view text, std::string* why = nullptr);
};

}  // namespace brivel
