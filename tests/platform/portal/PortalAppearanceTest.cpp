// The portal appearance against a fake portal on a private session bus: the first value is read
// without waiting, later changes come from SettingChanged, and a read that answers after a change
// does not undo it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/linux/portal/PortalAppearance.hpp"
#include "support/ui/UiWaits.hpp"

namespace brivel {
namespace {

using test::processEventsUntil;

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");

// The settings part of the desktop portal, serving one colour-scheme value. Read answers at once
// unless the test holds the answers back.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    FakePortal(QDBusConnection bus, QVariant scheme) : bus_(std::move(bus)), scheme_(std::move(scheme)) {
        bus_.registerObject(portalPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
        if (!bus_.registerService(PortalAppearance::service)) throw std::runtime_error("the fake portal has no name");
    }

    bool holdReads = false;
    std::vector<QDBusMessage> heldReads;
    int reads = 0;

    // Answers the held reads with `scheme`.
    void answerHeldReads(const QVariant& scheme) {
        for (auto& read : heldReads) bus_.send(read.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(scheme))))));
        heldReads.clear();
    }
    void change(const QString& group, const QString& key, const QVariant& value) {
        if (key == QLatin1String("color-scheme")) scheme_ = value;
        Q_EMIT SettingChanged(group, key, QDBusVariant(value));
    }

public Q_SLOTS:
    QDBusVariant Read(const QString& group, const QString& key, const QDBusMessage& message) {
        ++reads;
        if (group != appearanceGroup || key != QLatin1String("color-scheme")) {
            bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), key));
            return {};
        }
        if (holdReads) {
            message.setDelayedReply(true);
            heldReads.push_back(message);
            return {};
        }
        return QDBusVariant(wrapped());
    }

Q_SIGNALS:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    // Read's answer is the value in a variant inside the reply's variant, as real portals send it.
    QVariant wrapped() const { return QVariant::fromValue(QDBusVariant(scheme_)); }

    QDBusConnection bus_;
    QVariant scheme_;
};

// Notes the portal's signal for a key no appearance reads, which the test sends as a marker.
class Marker : public QObject {
    Q_OBJECT

public:
    explicit Marker(std::function<void()> onSeen) : onSeen_(std::move(onSeen)) {}

public Q_SLOTS:
    void seen(const QDBusMessage& message) {
        if (message.arguments().value(1).toString() == QLatin1String("contrast")) onSeen_();
    }

private:
    std::function<void()> onSeen_;
};

// A session bus of the test's own, stopped (by its process id) at the end.
class PortalAppearanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                              QStringLiteral("--print-address=1")});
        daemon_.start();
        ASSERT_TRUE(daemon_.waitForStarted(20000)) << "dbus-daemon did not start";
        ASSERT_TRUE(processEventsUntil([&] {
            daemon_.waitForReadyRead(50);
            address_ += QString::fromUtf8(daemon_.readAllStandardOutput());
            return address_.contains(QLatin1Char('\n'));
        }));
        address_ = address_.trimmed();
        client_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, QStringLiteral("client")));
        ASSERT_TRUE(client_->isConnected());
    }
    void TearDown() override {
        appearance_.reset();
        portal_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        client_.reset();
        daemon_.terminate();
        daemon_.waitForFinished(20000);
    }

    void startPortal(QVariant scheme) {
        auto bus = QDBusConnection::connectToBus(address_, QStringLiteral("portal"));
        ASSERT_TRUE(bus.isConnected());
        portal_ = std::make_unique<FakePortal>(bus, std::move(scheme));
    }
    void makeAppearance() {
        appearance_ = PortalAppearance::create(*client_);
        watch_ = appearance_->subscribe([this](bool dark) { seen_.push_back(dark); });
    }
    // Waits until the client has handled everything the portal sent so far: the portal signals a
    // key the appearance ignores, and the bus keeps one sender's messages in order.
    void settle() {
        bool marked = false;
        Marker marker([&] { marked = true; });
        client_->connect(PortalAppearance::service, portalPath, QStringLiteral("org.freedesktop.portal.Settings"),
                         QStringLiteral("SettingChanged"), &marker, SLOT(seen(QDBusMessage)));
        portal_->change(appearanceGroup, QStringLiteral("contrast"), QVariant::fromValue(0u));
        ASSERT_TRUE(processEventsUntil([&] { return marked; }));
        client_->disconnect(PortalAppearance::service, portalPath, QStringLiteral("org.freedesktop.portal.Settings"),
                            QStringLiteral("SettingChanged"), &marker, SLOT(seen(QDBusMessage)));
    }

    QProcess daemon_;
    QString address_;
    std::unique_ptr<QDBusConnection> client_;
    std::unique_ptr<FakePortal> portal_;
    std::shared_ptr<PortalAppearance> appearance_;
    Subscription watch_;
    std::vector<bool> seen_;
};

// Only "prefer dark" (1) is dark; "no preference" (0), "prefer light" (2) and a value of another
// type are light.
TEST_F(PortalAppearanceTest, FirstReadGivesTheLook) {
    struct Case {
        QVariant scheme;
        bool dark;
    };
    const std::vector<Case> cases = {{QVariant::fromValue(1u), true},
                                     {QVariant::fromValue(0u), false},
                                     {QVariant::fromValue(2u), false},
                                     {QVariant::fromValue(QStringLiteral("dark")), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme.toString().toStdString());
        portal_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        startPortal(c.scheme);
        makeAppearance();
        seen_.clear();
        ASSERT_TRUE(processEventsUntil([&] { return portal_->reads == 1; }));
        settle();
        EXPECT_EQ(appearance_->dark(), c.dark);
        EXPECT_EQ(seen_, c.dark ? std::vector<bool>{true} : std::vector<bool>{});
    }
}

// Changes follow the portal's signal; other keys and other groups change nothing.
TEST_F(PortalAppearanceTest, FollowsSettingChanged) {
    startPortal(QVariant::fromValue(0u));
    makeAppearance();
    ASSERT_TRUE(processEventsUntil([&] { return portal_->reads == 1; }));
    settle();
    portal_->change(appearanceGroup, QStringLiteral("color-scheme"), QVariant::fromValue(1u));
    ASSERT_TRUE(processEventsUntil([&] { return appearance_->dark(); }));
    portal_->change(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), QVariant::fromValue(0u));
    settle();
    EXPECT_TRUE(appearance_->dark());
    portal_->change(appearanceGroup, QStringLiteral("color-scheme"), QVariant::fromValue(2u));
    ASSERT_TRUE(processEventsUntil([&] { return !appearance_->dark(); }));
    EXPECT_EQ(seen_, (std::vector<bool>{true, false}));
}

// The first read does not hold up the caller: the look is light until the answer comes. An answer
// that arrives after a change was signalled is older than the change and is not taken.
TEST_F(PortalAppearanceTest, LateFirstReadDoesNotUndoAChange) {
    startPortal(QVariant::fromValue(0u));
    portal_->holdReads = true;
    makeAppearance();
    EXPECT_FALSE(appearance_->dark());
    ASSERT_TRUE(processEventsUntil([&] { return portal_->heldReads.size() == 1; }));
    portal_->change(appearanceGroup, QStringLiteral("color-scheme"), QVariant::fromValue(1u));
    ASSERT_TRUE(processEventsUntil([&] { return appearance_->dark(); }));
    // The held answer carries the value from before the change.
    portal_->answerHeldReads(QVariant::fromValue(0u));
    settle();
    EXPECT_TRUE(appearance_->dark());
    EXPECT_EQ(seen_, std::vector<bool>{true});
}

// Without a portal on the bus, or without a bus, the look is light.
TEST_F(PortalAppearanceTest, LightWithoutPortalOrBus) {
    makeAppearance();
    // The bus answers the read with an error at once; a ping afterwards has come back after it.
    auto ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                               QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    bool pinged = false;
    auto* watcher = new QDBusPendingCallWatcher(client_->asyncCall(ping), appearance_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [&] { pinged = true; });
    ASSERT_TRUE(processEventsUntil([&] { return pinged; }));
    EXPECT_FALSE(appearance_->dark());

    auto none = PortalAppearance::create(QDBusConnection(QStringLiteral("no such connection")));
    EXPECT_FALSE(none->dark());
}

}  // namespace
}  // namespace brivel

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Each test starts its own bus; none is taken from the environment.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}

#include "PortalAppearanceTest.moc"
