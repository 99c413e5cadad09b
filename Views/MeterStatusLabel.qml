import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// The meter's state in a few words and its symbol, as Settings says it too.
RowLayout {
    id: statusLabel
    // One of MeterState's kinds.
    property string kind: "none"

    spacing: 5

    Symbol {
        objectName: "statusSymbol"
        name: MeterState.symbol(statusLabel.kind)
        multicolor: MeterState.multicolor(statusLabel.kind)
        color: Theme.secondary
        implicitWidth: Math.round(Theme.em * 0.75)
        implicitHeight: Math.round(Theme.em * 0.75)
    }
    Label {
        objectName: "statusText"
        text: MeterState.text(statusLabel.kind)
        font.pointSize: Theme.caption
        color: Theme.secondary
    }
}
