import QtQuick
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// One reported limit of a tool: what is left (or used, as the user chose), a bar in the
// limit's level colour, and when it resets (clock time and countdown), with the pace warning
// when it would run out first. The wording is the readout's.
ColumnLayout {
    id: meter
    // The limit, as the model's readout gives it.
    property limitReadout limit
    // objectName prefix of the parts, so tests can find each limit's label, bar and detail.
    property string partName: "limit"

    readonly property real used: limit.usedPercent
    readonly property string severity: limit.severity
    readonly property color tint: severity === "critical" ? Theme.red
                                  : severity === "warning" ? Theme.orange : Theme.accent
    readonly property string clock: limit.resetsAtText

    // "Resets in 3h 5m, at 18:40" / "Resets Tue 09:12, in 3d 4h"; used up, the headline has
    // the moment and this the countdown: "Resets in 3h 5m".
    function detailText() {
        if (clock === "")
            return ""
        if (limit.usedUp)
            return qsTr("Resets in ") + limit.resetsInText
        if (limit.isWeekly)
            return qsTr("Resets ") + clock + qsTr(", in ") + limit.resetsInText
        return qsTr("Resets in ") + limit.resetsInText + qsTr(", at ") + clock
    }

    spacing: 4
    Layout.fillWidth: true

    FitLabel {
        objectName: meter.partName + "Label"
        Layout.fillWidth: true
        elide: Text.ElideRight
        text: meter.limit.headline
        color: meter.severity === "normal" ? Theme.text : meter.tint
        font.weight: meter.severity === "critical" ? Font.DemiBold : Font.Normal
    }
    LevelBar {
        objectName: meter.partName + "Bar"
        Layout.fillWidth: true
        from: 0
        to: 100
        value: meter.limit.shownPercent
        tint: meter.tint
        // A used-up limit's empty track reads as alarm, not as calm grey.
        track: meter.severity === "critical" ? Qt.rgba(Theme.red.r, Theme.red.g, Theme.red.b, 0.3)
                                             : Theme.quaternaryFill
    }
    FitLabel {
        objectName: meter.partName + "Detail"
        visible: text !== ""
        Layout.fillWidth: true
        elide: Text.ElideRight
        text: meter.detailText()
        font.pointSize: Theme.caption
        color: Theme.secondary
    }
    FitLabel {
        objectName: meter.partName + "Pace"
        visible: text !== ""
        Layout.fillWidth: true
        elide: Text.ElideRight
        text: meter.limit.runsOutAtText === "" ? ""
                                               : qsTr("at this pace: limit at ") + meter.limit.runsOutAtText
        font.pointSize: Theme.caption
        color: meter.severity === "normal" ? Theme.orange : meter.tint
    }
}
