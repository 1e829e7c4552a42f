#pragma once

#include <memory>
#include <optional>

#include "platform/Displays.hpp"

namespace brivel {

// What the desktop's accessibility layer says about the element that has the keyboard focus.
// The decisions built on it (is this a text field?) belong to the caller; this only reports.
struct FocusedElement {
    enum class Role {
        entry,          // a single-line text entry
        text,           // a multi-line text view
        passwordText,
        terminal,
        comboBox,
        document,       // a document or web page, editable only in parts
        panel,          // a grouping element (a panel or a section of a page)
        other,
    };

    Role role = Role::other;
    // Neither the enabled nor the sensitive state: the toolkit greys the element out.
    bool disabled = false;
    bool editableState = false;  // carries the editable state
    bool hasTextInterface = false;
    // Where it lies in root pixels; none when its extents could not be read.
    std::optional<Rect> extents;

    bool operator==(const FocusedElement&) const = default;
};

// The desktop's accessibility service. Callable from any thread; calls are serialised inside and
// each one waits a bounded time for the application it asks.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // The accessibility bus can be reached: without it nothing about the focus can be known.
    virtual bool isTrusted() = 0;
    // The element that has the keyboard focus now, if any application reports one.
    virtual std::optional<FocusedElement> focusedElement() = 0;
};

using AccessibilityPtr = std::shared_ptr<Accessibility>;

}  // namespace brivel
