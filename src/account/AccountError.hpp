#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace brivel {

// The failure of an account operation: a sentence shown to the user unchanged, and whether the
// local sign-in is no longer valid.
struct AccountError {
    std::string message;
    bool signedOut = false;

    const std::string& errorDescription() const { return message; }
    bool operator==(const AccountError&) const = default;
};

// The outcome of an account operation that yields a value.
template <class T>
class AccountResult {
public:
    AccountResult(T value) : state_(std::move(value)) {}
    AccountResult(AccountError error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    const T& value() const { return std::get<0>(state_); }
    const AccountError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, AccountError> state_;
};

namespace accountMessages {
inline constexpr const char* unreachable = "Can\u2019t reach Mirrova. Check your connection and try again.";
inline constexpr const char* generic = "Something went wrong. Try again.";
inline constexpr const char* signInFirst = "Sign in first.";
inline constexpr const char* signInUnfinished = "Sign-in didn\u2019t finish. Try again.";
inline constexpr const char* noLinkCode = "Couldn\u2019t make a sign-in code. Try again.";
}  // namespace accountMessages

}  // namespace brivel
