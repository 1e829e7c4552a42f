/*
 * Builds the overview pane's texts from the host controller's published values and, when an
 * account store exists, its snapshot. The constructor hooks one callback onto every source that
 * compute() reads. Each notification rebuilds the whole State and emits changed only when it
 * differs from the stored one, so a session update that leaves the count and flags alone costs a
 * comparison but no signal. The session key list is kept apart from State and signals on its own
 * only when the set or order of live sessions changes.
 */
#include "ui/overview/OverviewModel.hpp"

#include <QPointer>
#include <QVariantMap>

#include <string>

#include "ui/UiContext.hpp"
#include "ui/overview/SessionKeys.hpp"

namespace brivel::ui {

namespace {

QVariantMap reachRow(const char* title, bool on, const std::string& detail) {
    return {{QStringLiteral("title"), QString::fromUtf8(title)},
            {QStringLiteral("dot"), on ? QStringLiteral("on") : QStringLiteral("off")},
            {QStringLiteral("detail"), QString::fromStdString(detail)}};
}

}  // namespace

OverviewModel::OverviewModel(QObject* parent)
    : QObject(parent), host_(uiContext().host), account_(uiContext().account) {
    QPointer<OverviewModel> self(this);
    // A generic lambda, so one callback fits every published value's type; the QPointer check
    // makes a notification arriving after the model is gone do nothing.
    auto poke = [self](const auto&) {
        if (self) self->update();
    };
    watches_.push_back(host_->sessions.subscribe(poke));
    watches_.push_back(host_->pairs.subscribe(poke));
    watches_.push_back(host_->readyPhones.subscribe(poke));
    watches_.push_back(host_->usbPhones.subscribe(poke));
    watches_.push_back(host_->lanReady.subscribe(poke));
    watches_.push_back(host_->relayOnline.subscribe(poke));
    watches_.push_back(host_->screenAccess.subscribe(poke));
    watches_.push_back(host_->inputAccess.subscribe(poke));
    // account_ may be null: then nothing is watched here and getAppText signs off as "you".
    if (account_) watches_.push_back(account_->subscribeSnapshot(poke));
    // Both are filled once here so the first property reads have values before any notification
    // arrives.
    state_ = compute();
    sessionKeys_ = sortedSessionKeys(*host_);
}

OverviewModel::State OverviewModel::compute() const {
    const HostController& h = *host_;
    const std::string& name = h.hostName();
    State s;
    const std::size_t live = h.sessions->size();
    // Picked by the live session count: 0 gives "Ready", 1 gives "In use", 3 gives "3 devices
    // connected".
    s.title = live == 0   ? QStringLiteral("Ready")
              : live == 1 ? QStringLiteral("In use")
                          : QString::number(qulonglong(live)) + QStringLiteral(" devices connected");
    s.detail = QString::fromStdString(
        live == 0 ? name + " is waiting for your iPhone or iPad. Open Mirrova on it and pick this Mac."
                  : name + " is being used from your devices. You can stop any of them here or from the menu bar.");
    // The card shows unless both permissions are granted, e.g. screen granted and input missing
    // still shows it.
    s.showPermissions = !(*h.screenAccess && *h.inputAccess);

    // The first ready USB channel in the table's own order names the cable's viewer.
    const HostController::ReadyPhone* usb = nullptr;
    for (const auto& [id, phone] : *h.readyPhones) {
        if (phone.kind == TransportKind::usb) {
            usb = &phone;
            break;
        }
    }
    // Only a ready USB channel lights the Cable dot; a plugged-in count of 1 or more without one
    // changes only the detail.
    const std::string cable = usb                ? usb->name + " is plugged in and ready"
                              : *h.usbPhones >= 1 ? std::string("Plugged in. Open Mirrova on the device")
                                                  : std::string("The sharpest picture with the least delay");
    const std::string wifi = *h.lanReady ? "Visible on this network as " + name : std::string("Starting…");
    // With no pairs the sign-in prompt wins whatever the relay says, yet the Internet dot follows
    // relayOnline alone.
    const std::string internet = h.pairs->empty()       ? "Ready once you sign in on an iPhone or iPad"
                                 : *h.relayOnline >= 1 ? "Reachable from anywhere, end-to-end encrypted"
                                                       : "Can’t reach the relay. Retrying";
    s.reachRows = {reachRow("Cable", usb != nullptr, cable), reachRow("Wi-Fi", *h.lanReady, wifi),
                   reachRow("Internet", *h.relayOnline >= 1, internet)};

    s.showGetApp = h.pairs->empty();
    const auto& snapshot = account_ ? account_->snapshot() : std::optional<AccountSnapshot>();
    const std::string who = snapshot ? snapshot->user.displayName() : std::string("you");
    s.getAppText = QString::fromStdString("Download it from the App Store and sign in as " + who +
                                          ". It appears here straight away.");
    return s;
}

void OverviewModel::update() {
    State next = compute();
    // The defaulted == compares every field, the reachRows maps included.
    if (!(next == state_)) {
        state_ = std::move(next);
        Q_EMIT changed();
    }
    // Checked on every notification, whether or not State changed.
    if (refreshSessionKeys(*host_, sessionKeys_)) Q_EMIT sessionKeysChanged();
}

}  // namespace brivel::ui
