#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>

#include "support/ui/UiRender.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"

namespace brivel::ui {
namespace {

const QByteArray kScene = R"(
    import Brivel.Ui
    import QtQuick
    import Brivel.Ui
    Rectangle {
        color: Palette.background
        MacSignInView { anchors.fill: parent }
    })";

// The sign-in view in a window of its own against the loopback account server.
struct SignInView {
    test::UiTestHost host;
    std::unique_ptr<QQuickView> view = test::showQml(kScene, QSize(900, 600));

    QObject* model() { return test::findInScene(*view, "signInModel"); }
    QQuickItem* item(const char* name) { return qobject_cast<QQuickItem*>(test::findInScene(*view, name)); }
    bool prop(const char* name) { return model()->property(name).toBool(); }
    QString text(const char* name) { return model()->property(name).toString(); }

    // A field of the step on show that holds the keyboard focus.
    bool focused(const char* field) {
        auto* found = item(field);
        return found && found->isVisible() && found->property("focused").toBool();
    }
    void type(const QString& text) {
        for (const QChar c : text) QTest::keyClick(view.get(), c.toLatin1());
    }
    void click(const char* name) {
        auto* target = item(name);
        ASSERT_TRUE(target) << name;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, centre.toPoint());
    }
    QRgb pixel(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }
};

// The e-mail flow by keyboard and mouse: the address, submitted by Return or the button; a wrong
// code shows the server's sentence and empties the field; the right one signs the store in.
TEST(SignInViewTest, EmailFlowSignsIn) {
    for (const bool byReturn : {true, false}) {
        SCOPED_TRACE(byReturn ? "Return" : "click");
        SignInView s;
        const std::string email = "ada@example.com";
        s.host.server.createAccount(email, "Ada Lovelace");

        ASSERT_TRUE(test::processEventsUntil([&] { return s.focused("emailField"); }));
        s.type(QStringLiteral("ada@example.com"));
        EXPECT_EQ(s.text("email"), QStringLiteral("ada@example.com"));
        if (byReturn)
            QTest::keyClick(s.view.get(), Qt::Key_Return);
        else
            s.click("sendButton");
        ASSERT_TRUE(test::processEventsUntil([&] { return s.prop("codeSent"); }));
        EXPECT_EQ(s.host.server.requests("POST /api/auth/email/start").size(), 1u);
        auto* sent = s.item("sentText");
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->property("text").toString(), QStringLiteral("We sent a 6-digit code to ada@example.com."));

        const std::string code = s.host.server.emailCode(email).value_or("");
        ASSERT_EQ(code.size(), 6u);
        std::string wrong = code;
        wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
        ASSERT_TRUE(test::processEventsUntil([&] { return s.focused("codeField"); }));
        s.type(QString::fromStdString(wrong));  // the sixth digit submits
        ASSERT_TRUE(test::processEventsUntil([&] { return s.prop("hasError") && !s.prop("busy"); }));
        auto* banner = s.item("errorBanner");
        ASSERT_TRUE(banner);
        EXPECT_TRUE(banner->isVisible());
        EXPECT_EQ(banner->property("text").toString(), QStringLiteral("That code didn\u2019t work. Check it and try again."));
        EXPECT_EQ(s.item("codeField")->property("text").toString(), QString());
        EXPECT_FALSE(s.host.account->signedIn());

        s.type(QString::fromStdString(code));
        ASSERT_TRUE(test::processEventsUntil([&] { return s.host.account->signedIn(); }));
        EXPECT_EQ(s.host.server.requests("POST /api/auth/email/verify").size(), 2u);
    }
}

// Typed letters never reach the code; "Use a different email" goes back to the address.
TEST(SignInViewTest, CodeFieldKeepsDigitsAndStepsBack) {
    SignInView s;
    ASSERT_TRUE(test::processEventsUntil([&] { return s.focused("emailField"); }));
    s.type(QStringLiteral("ada@example.com"));
    QTest::keyClick(s.view.get(), Qt::Key_Return);
    ASSERT_TRUE(test::processEventsUntil([&] { return s.focused("codeField"); }));
    s.type(QStringLiteral("1a2-3"));
    ASSERT_TRUE(test::processEventsUntil([&] { return s.item("codeField")->property("text").toString() == "123"; }));
    EXPECT_EQ(s.text("code"), QStringLiteral("123"));
    s.click("differentEmailButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return s.focused("emailField"); }));
    EXPECT_EQ(s.item("emailField")->property("text").toString(), QStringLiteral("ada@example.com"));
}

// The square shows a QR code that a reader decodes to the server's link; approving that code on
// a phone signs this computer in.
TEST(SignInViewTest, QrCodeDecodesToTheLinkAndApprovalSignsIn) {
    SignInView s;
    const std::string email = "ada@example.com";
    s.host.server.createAccount(email, "Ada Lovelace");
    ASSERT_TRUE(test::processEventsUntil([&] { return s.item("qrCode")->isVisible(); }));

    auto* square = s.item("qrSquare");
    const QRectF area = square->mapRectToScene(QRectF(0, 0, square->width(), square->height()));
    const QImage window = test::grab(*s.view);
    const QImage picture = window.copy(area.toAlignedRect());
    EXPECT_EQ(s.pixel(picture, 3, picture.height() / 2), 0xFFFFFFu);  // the white square's margin
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("qr.png"));
    ASSERT_TRUE(picture.save(file));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), QStringLiteral("--nodbus"), file});
    ASSERT_TRUE(zbar.waitForFinished(30000));
    ASSERT_EQ(zbar.exitCode(), 0) << zbar.readAllStandardError().toStdString();
    const QString decoded = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
    ASSERT_TRUE(decoded.startsWith(QStringLiteral("MIRROVA-LINK:"))) << decoded.toStdString();
    EXPECT_EQ(decoded, s.text("qrText"));
    const std::string code = decoded.mid(13).toStdString();

    ASSERT_TRUE(s.host.server.approveLink(code, email, "Ada\u2019s iPhone"));
    ASSERT_TRUE(test::processEventsUntil([&] { return s.host.account->signedIn(); }));
}

// Without a link the square shows the retry arrow and the retry sentence, and the view's colours
// sit where the layout puts them.
TEST(SignInViewTest, UnreachableServerShowsRetry) {
    SignInView s;
    s.host.server.script("POST /api/link/start", 503, "", true);
    s.host.server.expireLinks();
    ASSERT_TRUE(test::processEventsUntil([&] { return s.item("qrRetry")->isVisible(); }));
    EXPECT_FALSE(s.item("qrCode")->isVisible());
    EXPECT_FALSE(s.item("qrSpinner")->isVisible());
    EXPECT_EQ(s.item("qrCaption")->property("text").toString(),
              QStringLiteral("Can\u2019t reach Mirrova right now. Retrying\u2026"));

    const QImage image = test::grab(*s.view);
    EXPECT_EQ(s.pixel(image, 10, 10), 0xFFFFFFu);   // welcome column: surface (light)
    EXPECT_EQ(s.pixel(image, 479, 300), 0xE5E2DCu);  // the rule: border
    EXPECT_EQ(s.pixel(image, 890, 10), 0xF6F5F2u);  // sign-in column over the window's background
}

}  // namespace
}  // namespace brivel::ui
