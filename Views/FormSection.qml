import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// A titled group of rows in a grouped form.
ColumnLayout {
    id: section
    property string title
    default property alias rows: rowColumn.data

    spacing: 6
    Layout.fillWidth: true

    Label {
        objectName: "sectionTitle"
        text: section.title
        font.weight: Font.DemiBold
        color: Theme.secondary
        Layout.leftMargin: 4
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: rowColumn.implicitHeight + 20
        radius: 8
        color: Theme.sectionFill
        border.color: Theme.separator
        border.width: 1

        ColumnLayout {
            id: rowColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 10
            spacing: 10
        }
    }
}
