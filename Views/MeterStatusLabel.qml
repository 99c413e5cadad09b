import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// A coloured dot and whether the meter is connected.
RowLayout {
    id: statusLabel
    // The model's meter map: {connected, port, firmware, build}.
    property var status: ({})
    readonly property bool connected: !!(status && status.connected)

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
        font.pixelSize: Theme.caption
        color: Theme.secondary
    }
}
