import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// A label on the left and its value on the right, on one line.
RowLayout {
    id: row
    property string label
    property string value

    Label {
        objectName: "rowLabel"
        text: row.label
        color: Theme.text
    }
    Item { Layout.fillWidth: true }
    Label {
        objectName: "rowValue"
        text: row.value
        color: Theme.secondary
    }
}
