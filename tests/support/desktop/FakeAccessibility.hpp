#pragma once

#include <mutex>

#include "platform/Accessibility.hpp"

namespace brivel::test {

// An accessibility service whose focused element a test sets by hand.
class FakeAccessibility final : public Accessibility {
public:
    bool isTrusted() override;
    std::optional<FocusedElement> focusedElement() override;

    void setTrusted(bool trusted);
    void setFocused(std::optional<FocusedElement> element);
    // A focused, enabled single-line entry at the given place.
    static FocusedElement entryAt(Rect extents);
    int focusReads();

private:
    std::mutex mutex_;
    bool trusted_ = true;
    std::optional<FocusedElement> focused_;
    int focusReads_ = 0;
};

}  // namespace brivel::test
