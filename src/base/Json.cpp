/*
 * Wraps nlohmann/json's parse and dump so that any library exception reaches callers as a
 * JsonError with the same message, and checks that a value is an object.
 */
#include "base/Json.hpp"

namespace brivel::json {

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        throw JsonError(error.what());
    }
}

std::string dump(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception& error) {
        throw JsonError(error.what());
    }
}

const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) throw JsonError("expected an object for " + std::string(what));
    return value;
}

}  // namespace brivel::json
