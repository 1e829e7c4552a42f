#include "platform/linux/portal/PortalAppearance.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace brivel {
namespace {

const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString interface = QStringLiteral("org.freedesktop.portal.Settings");
const QString group = QStringLiteral("org.freedesktop.appearance");
const QString key = QStringLiteral("color-scheme");
// A portal that does not answer within this long is taken as absent; nothing waits for it.
constexpr int readTimeoutMs = 5000;

}  // namespace

std::shared_ptr<PortalAppearance> PortalAppearance::create(const QDBusConnection& bus) {
    return std::make_shared<PortalAppearance>(bus);
}

PortalAppearance::PortalAppearance(const QDBusConnection& bus) : bus_(bus) {
    if (!bus_.isConnected()) return;
    // The slot takes the whole message: a slot with a QDBusVariant parameter is matched by its
    // type's name, which is not known until something in the process has used the type, so the
    // first appearance of a process would silently get no changes.
    bus_.connect(service, path, interface, QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QDBusMessage)));
    auto call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Read"));
    call << group << key;
    // The watcher is this object's child: a reply that comes after the appearance is gone reaches
    // nobody.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, readTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusMessage reply = finished->reply();
        if (changed_ || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        dark_.set(prefersDark(reply.arguments().first()));
    });
}

Subscription PortalAppearance::subscribe(std::function<void(bool)> handler) {
    return dark_.subscribe([handler = std::move(handler)](const bool& dark) { handler(dark); });
}

void PortalAppearance::settingChanged(const QDBusMessage& message) {
    const auto arguments = message.arguments();
    if (arguments.size() != 3 || arguments[0].toString() != group || arguments[1].toString() != key) return;
    changed_ = true;
    dark_.set(prefersDark(arguments[2]));
}

bool PortalAppearance::prefersDark(const QVariant& value) {
    // Read wraps the value in one more variant than the signal does; unwrap as many as there are.
    QVariant inner = value;
    while (inner.metaType() == QMetaType::fromType<QDBusVariant>()) inner = inner.value<QDBusVariant>().variant();
    const int type = inner.metaType().id();
    return (type == QMetaType::UInt || type == QMetaType::Int) && inner.toLongLong() == 1;
}

}  // namespace brivel
