import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// A label on the left and its value on the right, on one line; a value without room is cut
// short and shown whole in its tooltip.
RowLayout {
    id: row
    property string label
    property string value

    Label {
        objectName: "rowLabel"
        text: row.label
        color: Theme.text
    }
    FitLabel {
        objectName: "rowValue"
        horizontalAlignment: Text.AlignRight
        text: row.value
        color: Theme.secondary
    }
}
