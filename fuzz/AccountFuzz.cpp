// Account JSON as the account server answers it or the keychain gives it back: the text as a
// snapshot, as a sign-in reply ({"token", "account"}), as a user and as a device. Decoding fails
// only through its own errors; a decoded snapshot is stored as JSON and reads back equal; the
// user's derived texts never fail.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/AccountSnapshot.hpp"

namespace {

using namespace brivel;

void checkUser(const AccountUser& user) {
    (void)user.displayName();
    if (user.initials().empty()) std::abort();
}

void checkSnapshot(const json::Json& value) {
    const auto snapshot = AccountSnapshot::decode(value);
    if (!snapshot) return;
    checkUser(snapshot->user);
    // What the store keeps in the keychain, and reads at the next start.
    const auto stored = AccountSnapshot::decodeText(json::dump(snapshot->toJson()));
    if (!stored || *stored != *snapshot) std::abort();
}

template <class Record>
std::optional<Record> decodeRecord(const json::Json& value) {
    try {
        return Record::fromJson(value);
    } catch (const json::JsonError&) {
    } catch (const json::Json::exception&) {
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json::Json root;
    try {
        root = json::parse(text);
    } catch (const json::JsonError&) {
        if (AccountSnapshot::decodeText(text)) std::abort();
        return 0;
    }
    checkSnapshot(root);
    if (root.is_object())
        if (auto account = root.find("account"); account != root.end()) checkSnapshot(*account);
    if (auto user = decodeRecord<AccountUser>(root)) {
        checkUser(*user);
        if (decodeRecord<AccountUser>(user->toJson()) != user) std::abort();
    }
    if (auto device = decodeRecord<AccountDevice>(root))
        if (decodeRecord<AccountDevice>(json::parse(json::dump(device->toJson()))) != device) std::abort();
    return 0;
}
