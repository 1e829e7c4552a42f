// Brivel.Ui last: the later import wins a name both have (see BrivelButton).
import QtQuick
import Brivel.Ui

// Stands in for the Overview pane until it is written.
PaneHeader {
    title: "Overview"
}
