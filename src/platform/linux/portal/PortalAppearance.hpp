#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <memory>

#include "platform/Appearance.hpp"

namespace brivel {

// The desktop's colour-scheme preference from the XDG desktop portal
// (org.freedesktop.portal.Settings, namespace "org.freedesktop.appearance", key "color-scheme":
// 1 asks for dark, 0 and 2 do not). The first value is read without waiting for it: the look is
// light until the reply comes, and stays light without a bus or a portal. Later changes come
// from the portal's SettingChanged signal. GUI thread only.
class PortalAppearance final : public QObject, public Appearance {
    Q_OBJECT

public:
    // The portal's well-known name on the bus.
    static inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");

    // Reads from `bus`; the session bus of the process by default.
    static std::shared_ptr<PortalAppearance> create(const QDBusConnection& bus = QDBusConnection::sessionBus());
    explicit PortalAppearance(const QDBusConnection& bus);

    bool dark() const override { return *dark_; }
    Subscription subscribe(std::function<void(bool dark)> handler) override;

private Q_SLOTS:
    void settingChanged(const QDBusMessage& message);

private:
    // Whether a portal value asks for the dark look; a value of another type does not.
    static bool prefersDark(const QVariant& value);

    QDBusConnection bus_;
    Published<bool> dark_{false};
    // Once a change has been signalled, the reply to the first read is older than what we know.
    bool changed_ = false;
};

}  // namespace brivel
