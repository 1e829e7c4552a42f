/*
 * Answers accessibility queries from values a test sets, under one mutex so the code under test
 * may read from another thread while the test changes them; entryAt() builds an element ready to
 * pass to setFocused().
 */
#include "support/desktop/FakeAccessibility.hpp"

namespace brivel::test {

bool FakeAccessibility::isTrusted() {
    std::lock_guard lock(mutex_);
    return trusted_;
}

std::optional<FocusedElement> FakeAccessibility::focusedElement() {
    std::lock_guard lock(mutex_);
    // Counted before returning, so a read that finds no focused element still counts.
    ++focusReads_;
    return focused_;
}

void FakeAccessibility::setTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

void FakeAccessibility::setFocused(std::optional<FocusedElement> element) {
    std::lock_guard lock(mutex_);
    focused_ = std::move(element);
}

FocusedElement FakeAccessibility::entryAt(Rect extents) {
    FocusedElement element;
    element.role = FocusedElement::Role::entry;
    element.hasTextInterface = true;
    element.editableState = true;
    element.extents = extents;
    return element;
}

int FakeAccessibility::focusReads() {
    std::lock_guard lock(mutex_);
    return focusReads_;
}

}  // namespace brivel::test
