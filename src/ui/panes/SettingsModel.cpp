/*
 * Supplies the settings pane's values to QML: fixed texts, the version and publisher strings, two
 * web links and the open-at-login switch. The constructor takes the host controller from the user
 * interface's context, checks both links (a bad one ends the process at once) and subscribes to
 * the controller's launchAtLogin, so each value it publishes raises launchAtLoginChanged. Writes
 * go straight to the controller, and links open through the context.
 */
#include "ui/panes/SettingsModel.hpp"

#include <QUrl>

#include <cstdio>
#include <cstdlib>

#include "ui/UiContext.hpp"

namespace brivel::ui {
namespace {

// The links are compiled in: one that does not parse is a build mistake, caught at once.
QString checkedUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    // StrictMode rejects malformed text, and the scheme and host checks also turn away relative
    // paths and host-less forms, so only a full web address passes.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        std::fprintf(stderr, "brivel: the web link \"%s\" is not a valid address\n", qPrintable(text));
        // Ends the process instead of returning a fallback, so a bad link shows on the first
        // construction of the pane and is never shown as a dead link.
        std::abort();
    }
    return text;
}

}  // namespace

SettingsModel::SettingsModel(QObject* parent)
    : QObject(parent),
      host_(uiContext().host),
      websiteUrl_(checkedUrl(QStringLiteral(BRIVEL_WEBSITE_ORIGIN "/"))),
      policyUrl_(checkedUrl(QStringLiteral(BRIVEL_WEBSITE_ORIGIN "/privacy"))) {
    // The published value is ignored: on the signal QML calls launchAtLogin(), which reads the
    // controller again.
    launchWatch_ = host_->launchAtLogin.subscribe([this](const bool&) { Q_EMIT launchAtLoginChanged(); });
}

QVariantMap SettingsModel::texts() const {
    return {
        {"title", QStringLiteral("Settings")},
        {"detail", QStringLiteral("Mirrova needs two permissions, and works best when it starts with your Mac.")},
        {"general", QStringLiteral("General")},
        {"loginTitle", QStringLiteral("Open at login")},
        {"loginDetail", QStringLiteral("Keeps this Mac reachable from your devices")},
        {"about", QStringLiteral("About")},
        {"website", QStringLiteral("Website")},
        {"privacyTitle", QStringLiteral("Privacy")},
        {"privacyDetail", QStringLiteral("Screen, sound and keys are end-to-end encrypted and never stored")},
        {"policy", QStringLiteral("Policy")},
    };
}

QString SettingsModel::aboutTitle() const { return QStringLiteral("Mirrova " BRIVEL_VERSION); }

QString SettingsModel::publisher() const { return QStringLiteral(BRIVEL_PUBLISHER); }

// Nothing changes here; the switch moves only when the controller publishes, through the
// subscription made in the constructor.
void SettingsModel::setLaunchAtLogin(bool on) { host_->setLaunchAtLogin(on); }

void SettingsModel::openWebsite() { uiContext().openUrl(websiteUrl_.toStdString()); }

void SettingsModel::openPolicy() { uiContext().openUrl(policyUrl_.toStdString()); }

}  // namespace brivel::ui
