/*
 * Fakes for permissions, the login item and service advertising, whose state the test reads back.
 * Permission checks and requests count each call and return the stored answer, a request first
 * adopting its preset value if one is set. Login item changes are logged before any refusal. The
 * advertiser keeps every record ever announced plus a live list keyed by id, and each handle
 * removes its own entry when destroyed.
 */
#include "support/host/FakeHostPlatform.hpp"

#include <algorithm>

namespace brivel {

bool FakePermissions::screenCaptureAllowed() {
    ++screenChecks;
    return screen;
}

bool FakePermissions::inputAllowed() {
    ++inputChecks;
    return input;
}

bool FakePermissions::requestInputAccess() {
    ++inputRequests;
    // Without inputAfterRequest a request leaves the answer as it was and returns what the check
    // would.
    if (inputAfterRequest) input = *inputAfterRequest;
    return input;
}

bool FakePermissions::requestScreenAccess() {
    ++screenRequests;
    if (screenAfterRequest) screen = *screenAfterRequest;
    return screen;
}

void FakePermissions::openSettings(Pane pane) { openedPanes.push_back(pane); }

bool FakeLoginItem::isEnabled() {
    ++statusReads;
    return enabled;
}

std::optional<std::string> FakeLoginItem::enable() {
    changes.push_back(true);
    // The requested state is logged even when refused, and enabled keeps its old value.
    if (failWith) return failWith;
    enabled = true;
    return std::nullopt;
}

std::optional<std::string> FakeLoginItem::disable() {
    changes.push_back(false);
    if (failWith) return failWith;
    enabled = false;
    return std::nullopt;
}

namespace {
class FakeAdvertisement final : public Advertisement {
public:
    explicit FakeAdvertisement(std::function<void()> withdraw) : withdraw_(std::move(withdraw)) {}
    ~FakeAdvertisement() override { withdraw_(); }

private:
    std::function<void()> withdraw_;
};
}  // namespace

std::unique_ptr<Advertisement> FakeServiceAdvertiser::advertise(ServiceRecord record) {
    std::lock_guard lock(state_->mutex);
    // Ids come from a counter, so two identical records stay separate entries and each handle
    // withdraws only its own.
    const int id = state_->next++;
    state_->advertised.push_back(record);
    state_->live.emplace_back(id, std::move(record));
    // The handle holds only a weak pointer, so destroying it after the advertiser is gone does
    // nothing.
    std::weak_ptr<State> weak = state_;
    return std::make_unique<FakeAdvertisement>([weak, id] {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        std::erase_if(state->live, [id](const auto& entry) { return entry.first == id; });
    });
}

std::vector<ServiceRecord> FakeServiceAdvertiser::advertised() const {
    std::lock_guard lock(state_->mutex);
    return state_->advertised;
}

std::vector<ServiceRecord> FakeServiceAdvertiser::live() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ServiceRecord> records;
    for (const auto& [id, record] : state_->live) records.push_back(record);
    return records;
}

}  // namespace brivel
