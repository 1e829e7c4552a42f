/*
 * Keeps one run's record of the displays it made on the X server, as a CARDINAL property of the
 * root window guarded by a selection of the same name. claim takes that name once, through an
 * input-only window that owns the selection. write encodes Contents into 32-bit words and replaces
 * the property, or deletes it once no display is left. takeAbandoned, called by a later start,
 * finds the prefixed properties whose selection has no owner, then reads, deletes and decodes
 * each.
 */
#include "platform/linux/x11/X11DisplayRecord.hpp"

#include <unistd.h>

#include <cstdio>
#include <random>

namespace brivel {

namespace {

// The property's layout, 32-bit words: a version, the screen's width and height before growth
// (0 for none), then four words for each display.
constexpr std::uint32_t kVersion = 1;
// One display makes a record of 3 + 4 = 7 words, and the 64-display bound comes to 3 + 256 = 259
// words.
constexpr std::size_t kHeaderWords = 3, kDisplayWords = 4;
// Far more than any run makes: a bound on what a start reads from a stranger's property.
constexpr std::uint32_t kMostWords = kHeaderWords + 64 * kDisplayWords;

// The four words of each display go in the order monitor, output, CRTC, mode, which is the order
// decode reads them back in.
std::vector<std::uint32_t> encode(const X11DisplayRecord::Contents& contents) {
    std::vector<std::uint32_t> words{kVersion, 0, 0};
    if (contents.rootBeforeGrowth) {
        words[1] = std::uint32_t(contents.rootBeforeGrowth->first);
        words[2] = std::uint32_t(contents.rootBeforeGrowth->second);
    }
    for (const auto& display : contents.displays)
        words.insert(words.end(), {display.monitor, display.output, display.crtc, display.mode});
    return words;
}

std::optional<X11DisplayRecord::Contents> decode(const std::uint32_t* words, std::size_t count) {
    if (count < kHeaderWords || words[0] != kVersion) return std::nullopt;
    X11DisplayRecord::Contents contents;
    // The size is kept only when both values lie in 1..0x7fff, so a stored 0, 0 or an out-of-range
    // pair reads as no growth.
    if (words[1] > 0 && words[2] > 0 && words[1] <= 0x7fff && words[2] <= 0x7fff)
        contents.rootBeforeGrowth = std::pair{int(words[1]), int(words[2])};
    // A trailing partial group is dropped: 10 words give one display (words 3 to 6), and words 7
    // to 9 are ignored.
    for (std::size_t i = kHeaderWords; i + kDisplayWords <= count; i += kDisplayWords)
        contents.displays.push_back({words[i], words[i + 1], words[i + 2], words[i + 3]});
    return contents;
}

std::string ownName() {
    char random[16];
    // Eight hex digits from random_device; the 16-byte buffer holds them and the terminator.
    std::snprintf(random, sizeof random, "%08x", unsigned(std::random_device{}()));
    return std::string(X11DisplayRecord::kNamePrefix) + std::to_string(getpid()) + "_" + random;
}

}  // namespace

bool X11DisplayRecord::claim() {
    // The first successful claim fixes name_ and owner_, so later writes reuse them without asking
    // the server again.
    if (owner_ != XCB_WINDOW_NONE) return true;
    xcb_connection_t* c = connection_.get();
    const xcb_atom_t name = xcb::internAtom(connection_, ownName());
    if (name == XCB_ATOM_NONE) return false;
    const xcb_window_t window = xcb_generate_id(c);
    xcb::Reply<xcb_generic_error_t> refused(xcb_request_check(
        c, xcb_create_window_checked(c, 0, window, connection_.root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                     XCB_COPY_FROM_PARENT, 0, nullptr)));
    if (refused) return false;
    // This request is not checked, so the owner is read back: another client that holds the
    // selection leaves the claim failed.
    xcb_set_selection_owner(c, window, name, XCB_CURRENT_TIME);
    xcb::Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, name), nullptr));
    if (!owner || owner->owner != window) {
        // The destroy is not waited on, so it is flushed to reach the server now.
        xcb_destroy_window(c, window);
        xcb_flush(c);
        return false;
    }
    name_ = name;
    owner_ = window;
    return true;
}

bool X11DisplayRecord::write(const Contents& contents) {
    xcb_connection_t* c = connection_.get();
    if (contents.displays.empty()) {
        // Nothing was ever claimed, so there is no property to delete.
        if (name_ == XCB_ATOM_NONE) return true;
        xcb::Reply<xcb_generic_error_t> failure(
            xcb_request_check(c, xcb_delete_property_checked(c, connection_.root(), name_)));
        return !failure;
    }
    if (!claim()) return false;
    const auto words = encode(contents);
    xcb::Reply<xcb_generic_error_t> failure(xcb_request_check(
        c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, connection_.root(), name_, XCB_ATOM_CARDINAL, 32,
                                       std::uint32_t(words.size()), words.data())));
    return !failure;
}

std::vector<X11DisplayRecord::Contents> X11DisplayRecord::takeAbandoned(xcb::Connection& connection) {
    xcb_connection_t* c = connection.get();
    xcb::Reply<xcb_list_properties_reply_t> properties(
        xcb_list_properties_reply(c, xcb_list_properties(c, connection.root()), nullptr));
    if (!properties) return {};
    const xcb_atom_t* atoms = xcb_list_properties_atoms(properties.get());
    const int count = xcb_list_properties_atoms_length(properties.get());
    // Asked for all at once: a desktop's root window has dozens of properties.
    std::vector<xcb_get_atom_name_cookie_t> names;
    // Every cookie is sent before any reply is awaited, so the names come back in one round trip
    // rather than one per property.
    for (int i = 0; i < count; ++i) names.push_back(xcb_get_atom_name(c, atoms[i]));
    std::vector<xcb_atom_t> records;
    const std::string prefix = kNamePrefix;
    for (int i = 0; i < count; ++i) {
        xcb::Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, names[i], nullptr));
        if (!name) continue;
        const std::string text(xcb_get_atom_name_name(name.get()), size_t(xcb_get_atom_name_name_length(name.get())));
        // A starts-with test: only names that begin with the prefix count as records.
        if (text.rfind(prefix, 0) == 0) records.push_back(atoms[i]);
    }

    std::vector<Contents> abandoned;
    for (const xcb_atom_t record : records) {
        xcb::Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, record), nullptr));
        // Skips an owned selection, because its maker's connection is still open.
        if (!owner || owner->owner != XCB_WINDOW_NONE) continue;  // its run goes on
        // Read and deleted in one request: another start that reads it after gets nothing.
        xcb::Reply<xcb_get_property_reply_t> value(xcb_get_property_reply(
            c, xcb_get_property(c, 1, connection.root(), record, XCB_ATOM_CARDINAL, 0, kMostWords), nullptr));
        // A value of another type or format is skipped, and a value longer than kMostWords is left
        // in place, not deleted.
        if (!value || value->format != 32 || value->type != XCB_ATOM_CARDINAL) continue;
        const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(value.get()));
        const auto length = std::size_t(xcb_get_property_value_length(value.get())) / 4;
        // A value longer than any run writes is not deleted by the read: not one of ours.
        if (value->bytes_after != 0) continue;
        if (auto contents = decode(words, length)) abandoned.push_back(std::move(*contents));
    }
    return abandoned;
}

}  // namespace brivel
