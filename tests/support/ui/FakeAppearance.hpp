/*
 * An Appearance whose dark flag the test flips with setDark; subscribe wraps the caller's handler
 * to take the const reference Published passes.
 */
#pragma once

#include "platform/Appearance.hpp"

namespace brivel::test {

// An appearance the test switches by hand.
class FakeAppearance : public Appearance {
public:
    explicit FakeAppearance(bool dark = false) : dark_(dark) {}
    bool dark() const override { return *dark_; }
    Subscription subscribe(std::function<void(bool)> handler) override {
        return dark_.subscribe([handler = std::move(handler)](const bool& dark) { handler(dark); });
    }
    void setDark(bool dark) { dark_.set(dark); }

private:
    Published<bool> dark_;
};

}  // namespace brivel::test
