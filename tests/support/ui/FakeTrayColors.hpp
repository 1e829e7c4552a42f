#pragma once

#include "platform/TrayColors.hpp"

namespace brivel::test {

// A tray whose foreground colour the test sets by hand; none at first.
class FakeTrayColors : public TrayColors {
public:
    std::optional<RgbColor> foreground() const override { return *foreground_; }
    Subscription subscribe(std::function<void(std::optional<RgbColor>)> handler) override {
        return foreground_.subscribe([handler = std::move(handler)](const std::optional<RgbColor>& color) { handler(color); });
    }
    void setForeground(std::optional<RgbColor> color) { foreground_.set(color); }

private:
    Published<std::optional<RgbColor>> foreground_;
};

}  // namespace brivel::test
