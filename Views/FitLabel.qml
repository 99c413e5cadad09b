import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// One line of text that its row may cut short: it then ends in "…" and shows itself whole
// in a tooltip while the pointer is on it.
Label {
    id: label
    // Whether the tooltip with the whole text is up.
    readonly property bool showsWhole: ToolTip.visible

    elide: Text.ElideRight
    Layout.fillWidth: true
    Layout.minimumWidth: Theme.em * 2

    HoverHandler { id: hover }
    ToolTip.visible: label.truncated && hover.hovered
    ToolTip.text: label.text
    ToolTip.delay: 400
}
