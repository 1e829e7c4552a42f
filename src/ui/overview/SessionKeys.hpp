#pragma once

#include <QStringList>

#include "host/HostController.hpp"

namespace brivel::ui {

// The pair ids of the live sessions in the one order every view lists them.
inline QStringList sortedSessionKeys(const HostController& host) {
    QStringList keys;
    for (const auto& entry : host.sortedSessions()) keys.append(QString::fromStdString(entry.key));
    return keys;
}

// Re-reads them into `keys`; true when the list changed. The views rebuild their session cards
// only then, not on every snapshot (the rates change each second).
inline bool refreshSessionKeys(const HostController& host, QStringList& keys) {
    QStringList now = sortedSessionKeys(host);
    if (now == keys) return false;
    keys = std::move(now);
    return true;
}

}  // namespace brivel::ui
