import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// A coloured dot and whether the meter is connected.
RowLayout {
    id: statusLabel
    property bool connected: false

    spacing: 5

    Rectangle {
        objectName: "statusDot"
        implicitWidth: 7
        implicitHeight: 7
        radius: 3.5
        color: statusLabel.connected ? Theme.green : Theme.secondary
    }
    Label {
        objectName: "statusText"
        text: statusLabel.connected ? qsTr("Meter connected") : qsTr("Meter not found")
        font.pointSize: Theme.caption
        color: Theme.secondary
    }
}
