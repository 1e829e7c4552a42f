// The sign-in view in its states, at the main window's size.
#include <QQuickItem>

#include <stdexcept>

#include "support/ui/Screenshots.hpp"
#include "support/ui/UiRender.hpp"
#include "support/ui/UiWaits.hpp"

namespace brivel::test {
namespace {

// The palette's background fills the whole view behind the sign-in view, so each appearance shows
// the full window area and not only what the sign-in view paints itself.
const QByteArray kScene = R"(
    import Brivel.Ui
    import QtQuick
    import Brivel.Ui
    Rectangle {
        color: Palette.background
        MacSignInView { anchors.fill: parent }
    })";
const QSize kWindow(900, 600);

// A wait that runs out becomes an exception, which the screenshot runner reports against the file
// path and counts as a failure instead of saving an unfinished picture.
void waitFor(const char* what, const std::function<bool()>& done) {
    if (!processEventsUntil(done)) throw std::runtime_error(std::string("the view never showed ") + what);
}

// The model is looked up by object name on every call, so no pointer to it is kept between steps.
QObject* model(QQuickView& view) { return findInScene(view, "signInModel"); }

// The QR code in place and an address typed.
std::unique_ptr<QQuickView> emailStep(UiTestHost& host) {
    host.server.createAccount("ada@example.com", "Ada Lovelace");
    auto view = showQml(kScene, kWindow);
    // The address is typed only after hasLink turns true, so the picture holds both the QR code
    // and the typed address.
    waitFor("the QR code", [&] { return model(*view)->property("hasLink").toBool(); });
    model(*view)->setProperty("email", QStringLiteral("ada@example.com"));
    return view;
}

std::unique_ptr<QQuickView> codeStep(UiTestHost& host) {
    auto view = emailStep(host);
    // The model's send method is called by name through the meta-object; codeSent turning true
    // marks the code step.
    QMetaObject::invokeMethod(model(*view), "send");
    waitFor("the code step", [&] { return model(*view)->property("codeSent").toBool(); });
    return view;
}

const RegisterScreenshot emailShot("signin-email", [](UiTestHost& host) {
    auto view = emailStep(host);
    return grab(*view);
});

const RegisterScreenshot codeShot("signin-code", [](UiTestHost& host) {
    auto view = codeStep(host);
    model(*view)->setProperty("code", QStringLiteral("123"));
    return grab(*view);
});

const RegisterScreenshot errorShot("signin-error", [](UiTestHost& host) {
    auto view = codeStep(host);
    // The verify endpoint is scripted to answer 400 before the code is set, so the verification
    // that follows entering the code already meets the error.
    host.server.script("POST /api/auth/email/verify", 400, R"({"error":"That code didn’t work. Check it and try again."})");
    model(*view)->setProperty("code", QStringLiteral("000000"));
    waitFor("the error banner", [&] { return model(*view)->property("hasError").toBool(); });
    return grab(*view);
});

const RegisterScreenshot linkErrorShot("signin-link-error", [](UiTestHost& host) {
    // The link-start request is scripted to fail with 503 before the view exists, so the view's
    // first request for a link meets it.
    host.server.script("POST /api/link/start", 503, "", true);
    auto view = showQml(kScene, kWindow);
    // A non-empty linkError marks the retry state.
    waitFor("the retry state", [&] { return !model(*view)->property("linkError").toString().isEmpty(); });
    return grab(*view);
});

}  // namespace
}  // namespace brivel::test
