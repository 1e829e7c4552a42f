/*
 * Parses a DSN with libcurl's URL parser and checks its scheme, 32-hex-digit key, host, the
 * absence of a query or fragment, and a numeric last path segment. The same parsed handle is then
 * edited, with the user and password cleared and the path replaced, and rendered again as the
 * envelope URL. Every rejection goes through refuse, which fills `why` only when the caller passed
 * one.
 */
#include "host/crash/CrashDsn.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace brivel {

namespace {

// Frees the handle on every early return as well as at the end of parse.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL; nothing when it is absent.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string text = value;
    // The string is allocated by curl, so it is copied out and released with curl_free.
    curl_free(value);
    return text;
}

bool isHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool isDigits(std::string_view text) {
    // Unlike isHex, an empty text is rejected, so a path ending in "/" has no project id.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<CrashDsn> refuse(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return std::nullopt;
}

}  // namespace

std::optional<CrashDsn> CrashDsn::parse(std::string_view text, std::string* why) {
    Url url(curl_url());
    if (!url) return refuse(why, "out of memory");
    // curl_url_set needs a NUL-terminated string, which a string_view need not be.
    const std::string input(text);
    if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) return refuse(why, "not a URL");

    const auto scheme = part(url.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "https" && *scheme != "http")) return refuse(why, "not an http or https URL");
    const auto key = part(url.get(), CURLUPART_USER);
    if (!key || key->size() != 32 || !isHex(*key)) return refuse(why, "the public key is not 32 hex digits");
    const auto host = part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return refuse(why, "no host");
    if (part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT))
        return refuse(why, "a query or fragment is not part of a DSN");
    const std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
    // Example: the path "/prefix/42" gives slash 7, project id "42" and prefix "/prefix", so the
    // endpoint path is "/prefix/api/42/envelope/"; "/42" gives an empty prefix and
    // "/api/42/envelope/".
    const size_t slash = path.rfind('/');
    const std::string projectId = path.substr(slash + 1);
    if (!isDigits(projectId)) return refuse(why, "no numeric project id at the end of the path");
    const std::string prefix = path.substr(0, slash);

    // The endpoint is the same origin without the credentials.
    const std::string endpointPath = prefix + "/api/" + projectId + "/envelope/";
    // Passing nullptr clears that part, so the rendered endpoint keeps scheme, host and port but
    // carries no credentials.
    if (curl_url_set(url.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PATH, endpointPath.c_str(), 0) != CURLUE_OK)
        return refuse(why, "not a URL");
    auto endpoint = part(url.get(), CURLUPART_URL);
    if (!endpoint) return refuse(why, "not a URL");

    CrashDsn dsn;
    // The text is kept exactly as given, not as curl normalised it.
    dsn.text = input;
    dsn.publicKey = *key;
    dsn.projectId = projectId;
    dsn.envelopeUrl = std::move(*endpoint);
    return dsn;
}

}  // namespace brivel
