#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/Bytes.hpp"

// A strict layer over nlohmann/json for the wire and account formats: integers must be JSON
// integers that fit their exact width, doubles must be finite to be written, null counts as
// absent for optionals, unknown keys are ignored and a missing required key fails.
namespace brivel::json {

using Json = nlohmann::json;

struct JsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Json parse(std::string_view text);       // throws JsonError
std::string dump(const Json& value);     // compact; throws JsonError on invalid UTF-8

// A JSON number for a double; non-finite values cannot be written and throw.
inline Json number(double value) {
    if (!std::isfinite(value)) throw JsonError("non-finite number cannot be encoded");
    return Json(value);
}

const Json& requireObject(const Json& value, std::string_view what = "value");

template <class T>
T read(const Json& value);

template <class T>
struct Reader;
template <class T>
struct Writer;

// Records provide `static T fromJson(const Json&)` and `Json toJson() const`.
template <class T>
concept JsonRecord = requires(const Json& value, const T& record) {
    { T::fromJson(value) } -> std::same_as<T>;
    { record.toJson() } -> std::same_as<Json>;
};

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Reader<T> {
    static T read(const Json& value) {
        if (value.is_number_unsigned()) {
            const auto raw = value.get<std::uint64_t>();
            if (raw > std::uint64_t(std::numeric_limits<T>::max())) throw JsonError("number does not fit");
            return T(raw);
        }
        if (value.is_number_integer()) {
            const auto raw = value.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (raw < 0 || std::uint64_t(raw) > std::uint64_t(std::numeric_limits<T>::max()))
                    throw JsonError("number does not fit");
            } else {
                if (raw < std::int64_t(std::numeric_limits<T>::min()) || raw > std::int64_t(std::numeric_limits<T>::max()))
                    throw JsonError("number does not fit");
            }
            return T(raw);
        }
        throw JsonError("expected an integer");
    }
};

template <>
struct Reader<bool> {
    static bool read(const Json& value) {
        if (!value.is_boolean()) throw JsonError("expected a boolean");
        return value.get<bool>();
    }
};

template <>
struct Reader<double> {
    static double read(const Json& value) {
        if (!value.is_number()) throw JsonError("expected a number");
        return value.get<double>();
    }
};

template <>
struct Reader<std::string> {
    static std::string read(const Json& value) {
        if (!value.is_string()) throw JsonError("expected a string");
        return value.get<std::string>();
    }
};

template <>
struct Reader<Bytes> {
    static Bytes read(const Json& value) {
        auto decoded = base64Decode(Reader<std::string>::read(value));
        if (!decoded) throw JsonError("invalid Base64");
        return std::move(*decoded);
    }
};

template <JsonRecord T>
struct Reader<T> {
    static T read(const Json& value) { return T::fromJson(value); }
};

template <class T>
struct Reader<std::vector<T>> {
    static std::vector<T> read(const Json& value) {
        if (!value.is_array()) throw JsonError("expected an array");
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& item : value) out.push_back(Reader<T>::read(item));
        return out;
    }
};

template <class T>
T read(const Json& value) {
    return Reader<T>::read(value);
}

// The member under `key`, or nullptr when the key is absent or null.
inline const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

template <class T>
T required(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) throw JsonError("missing key \"" + std::string(key) + "\"");
    return read<T>(*value);
}

template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    return read<T>(*value);
}

// Writing mirrors reading: `Writer<T>::write(const T&) -> Json`, specialised beside each type's
// Reader, so that vectors and optionals find writers declared after this header. Numbers go
// through number() so a non-finite double fails the whole encoding.
template <>
struct Writer<double> {
    static Json write(double value) { return number(value); }
};

template <>
struct Writer<bool> {
    static Json write(bool value) { return Json(value); }
};

template <>
struct Writer<std::string> {
    static Json write(const std::string& value) { return Json(value); }
};

template <>
struct Writer<Bytes> {
    static Json write(const Bytes& value) { return Json(base64Encode(value)); }
};

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Writer<T> {
    static Json write(T value) { return Json(value); }
};

template <JsonRecord T>
struct Writer<T> {
    static Json write(const T& value) { return value.toJson(); }
};

template <class T>
struct Writer<std::vector<T>> {
    static Json write(const std::vector<T>& values) {
        Json array = Json::array();
        for (const auto& value : values) array.push_back(Writer<T>::write(value));
        return array;
    }
};

template <class T>
Json write(const T& value) {
    return Writer<T>::write(value);
}

// Sets `object[key]` only when the optional holds a value: absent optionals leave no key.
template <class T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = Writer<T>::write(*value);
}

}  // namespace brivel::json
