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

}  // namespace brivel::ui
