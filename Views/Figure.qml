import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// A small captioned token count; figures in one row share its width equally.
ColumnLayout {
    id: figure
    property string label
    property real value: 0

    spacing: 1
    Layout.fillWidth: true
    Layout.preferredWidth: 1

    Label {
        objectName: "figureLabel"
        Layout.fillWidth: true
        text: figure.label
        font.pointSize: Theme.caption
        color: Theme.secondary
    }
    Label {
        objectName: "figureValue"
        Layout.fillWidth: true
        text: TokenFormat.shortForm(figure.value)
        color: Theme.text
    }
}
