import QtQuick
import QtQuick.Controls.Fusion
import Kelvara.Views

// A thin linear progress bar in one flat colour.
ProgressBar {
    id: bar
    property color tint: Theme.accent
    property color track: Theme.quaternaryFill

    background: Rectangle {
        implicitWidth: Theme.em * 6
        implicitHeight: 6
        radius: 3
        color: bar.track
    }
    contentItem: Item {
        implicitWidth: Theme.em * 6
        implicitHeight: 6
        Rectangle {
            width: parent.width * bar.visualPosition
            height: parent.height
            radius: 3
            color: bar.tint
        }
    }
}
