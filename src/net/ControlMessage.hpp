#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/Bytes.hpp"
#include "net/Wire.hpp"

namespace brivel {

// A control message that cannot be written as JSON (a non-finite double, invalid UTF-8).
struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A control message text that is not one of the known kinds with well-formed fields.
struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
    const char* description() const noexcept { return what(); }
};

// The control protocol between host and viewer: one of 29 kinds, carried as a JSON object with
// exactly one member named after the kind, whose value is an object of the kind's fields
// (an unlabelled value under "_0", nothing for kinds without values).
class ControlMessage {
public:
    struct Clipboard {
        Clip clip;
        bool operator==(const Clipboard&) const = default;
    };
    struct Confirm {
        std::string name;
        bool operator==(const Confirm&) const = default;
    };
    struct Rekey {
        std::string pairID;
        Bytes psk;
        bool operator==(const Rekey&) const = default;
    };
    struct RekeyAck {
        bool operator==(const RekeyAck&) const = default;
    };
    struct Start {
        SessionMode mode = SessionMode::view;
        std::optional<std::uint32_t> displayID;  // none: the main display
        TransportKind transport = TransportKind::lan;
        bool audio = false;
        bool operator==(const Start&) const = default;
    };
    struct SetMode {
        SessionMode mode = SessionMode::view;
        bool operator==(const SetMode&) const = default;
    };
    struct SelectDisplay {
        std::uint32_t displayID = 0;
        bool operator==(const SelectDisplay&) const = default;
    };
    struct PointerMove {
        double x = 0;
        double y = 0;
        bool operator==(const PointerMove&) const = default;
    };
    struct PointerButton {
        brivel::PointerButton button = brivel::PointerButton::left;
        bool down = false;
        double x = 0;
        double y = 0;
        bool operator==(const PointerButton&) const = default;
    };
    struct Scroll {
        double dx = 0;
        double dy = 0;
        ScrollPhase phase = ScrollPhase::changed;
        bool operator==(const Scroll&) const = default;
    };
    struct Key {
        std::uint16_t code = 0;
        bool down = false;
        std::uint64_t flags = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyStroke {
        std::uint16_t code = 0;
        std::uint64_t flags = 0;
        bool operator==(const KeyStroke&) const = default;
    };
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct RequestKeyframe {
        bool operator==(const RequestKeyframe&) const = default;
    };
    struct SetAudio {
        bool on = false;
        bool operator==(const SetAudio&) const = default;
    };
    struct PasteClip {
        Clip clip;
        bool operator==(const PasteClip&) const = default;
    };
    struct ExtendDisplay {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t scale = 0;
        double ppi = 0;
        bool operator==(const ExtendDisplay&) const = default;
    };
    struct Ping {
        double t = 0;
        bool operator==(const Ping&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct HostInfo {
        std::string name;
        std::vector<DisplayInfo> displays;
        std::uint32_t activeDisplay = 0;
        bool operator==(const HostInfo&) const = default;
    };
    struct Video {
        VideoConfig config;
        bool operator==(const Video&) const = default;
    };
    struct Cursor {
        std::optional<CursorImage> image;  // none: no pointer image
        bool operator==(const Cursor&) const = default;
    };
    struct CursorPosition {
        double x = 0;
        double y = 0;
        bool operator==(const CursorPosition&) const = default;
    };
    struct Pong {
        double t = 0;
        bool operator==(const Pong&) const = default;
    };
    struct ControlState {
        SessionMode mode = SessionMode::view;
        bool operator==(const ControlState&) const = default;
    };
    struct AudioConfig {
        brivel::AudioConfig config;
        bool operator==(const AudioConfig&) const = default;
    };
    struct Notice {
        std::string text;
        bool operator==(const Notice&) const = default;
    };
    struct TextFocus {
        bool active = false;
        std::optional<NormRect> field;
        bool tapped = false;
        bool operator==(const TextFocus&) const = default;
    };
    struct Ended {
        std::string reason;
        bool operator==(const Ended&) const = default;
    };

    // In declaration order; the index of a kind is its position here.
    using Value = std::variant<Clipboard, Confirm, Rekey, RekeyAck, Start, SetMode, SelectDisplay, PointerMove,
                               PointerButton, Scroll, Key, KeyStroke, Text, RequestKeyframe, SetAudio, PasteClip,
                               ExtendDisplay, Ping, Stop, HostInfo, Video, Cursor, CursorPosition, Pong,
                               ControlState, AudioConfig, Notice, TextFocus, Ended>;

    static constexpr std::size_t kKindCount = std::variant_size_v<Value>;

    template <class Kind>
        requires std::is_constructible_v<Value, Kind&&>
    ControlMessage(Kind&& kind) : value_(std::forward<Kind>(kind)) {}

    const Value& value() const { return value_; }
    template <class Kind>
    const Kind* as() const {
        return std::get_if<Kind>(&value_);
    }
    template <class Kind>
    bool is() const {
        return std::holds_alternative<Kind>(value_);
    }
    // The kind's name as written on the wire, e.g. "pointerMove".
    std::string_view kindName() const;

    bool operator==(const ControlMessage&) const = default;

    // Compact JSON text; throws EncodingError.
    std::string encode() const;
    // The whole control plaintext of a sealed record: the kind byte 0x01, then the JSON text.
    // Throws EncodingError.
    Bytes encoded() const;
    // Throws DecodingError. Keys that name no kind are ignored; exactly one must name a kind.
    static ControlMessage decode(std::string_view text);

private:
    Value value_;
};

}  // namespace brivel
