pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// The last seven days' tokens as small bars, today last and the busiest marked; a bar's
// value shows on hover or keyboard focus. A click (or Return/Space) opens the details:
// the all-time total, the busiest day and the last activity.
ColumnLayout {
    id: chart
    // The tool's card in the model's readout: its seven days, oldest first.
    property toolReadout readout
    readonly property var days: readout.days
    property bool detailsOpen: false
    // The bar that shows its value: hovered or focused; -1 for none.
    property int shownDay: -1

    readonly property int busiest: readout.busiestDay
    readonly property real largest: Math.max(1, Number(days[busiest] || 0))

    // Day `k` (0 the oldest, 6 today): its share of the busiest day, and whether it is the
    // busiest with any tokens. The bars and their names are a fixed seven, so new figures
    // move the bars instead of making them anew.
    function share(k) {
        return Number(days[k] || 0) / largest
    }
    function isBusiest(k) {
        return k === busiest && readout.hasBusiestDay
    }
    // Its weekday's initial.
    function initial(k) {
        return String(readout.dayNames[k] || "").charAt(0)
    }

    function dayLabel(k) {
        return k === 6 ? qsTr("Today") : String(readout.dayNames[k] || "")
    }

    spacing: 6
    Layout.fillWidth: true

    Item {
        id: bars
        objectName: "weekChart"
        Layout.fillWidth: true
        implicitHeight: barRow.height + 3 + dayRow.implicitHeight
        activeFocusOnTab: true
        Accessible.role: Accessible.Chart
        Accessible.name: qsTr("Tokens of the last 7 days")

        Keys.onLeftPressed: chart.shownDay = Math.max(0, (chart.shownDay < 0 ? 7 : chart.shownDay) - 1)
        Keys.onRightPressed: chart.shownDay = Math.min(6, chart.shownDay + 1)
        Keys.onReturnPressed: chart.detailsOpen = !chart.detailsOpen
        Keys.onEnterPressed: chart.detailsOpen = !chart.detailsOpen
        Keys.onSpacePressed: chart.detailsOpen = !chart.detailsOpen
        onActiveFocusChanged: chart.shownDay = activeFocus ? 6 : -1

        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: 4
            color: "transparent"
            border.width: 2
            border.color: Theme.accent
            visible: bars.activeFocus
        }

        // Hovering shows the value of the bar under the pointer.
        HoverHandler {
            id: hover
            onPointChanged: {
                if (hover.hovered)
                    chart.shownDay = Math.max(0, Math.min(6, Math.floor(hover.point.position.x * 7 / bars.width)))
            }
            onHoveredChanged: {
                if (!hover.hovered)
                    chart.shownDay = bars.activeFocus ? chart.shownDay : -1
            }
        }

        RowLayout {
            id: barRow
            anchors.left: parent.left
            anchors.right: parent.right
            height: Theme.em * 2
            spacing: 4
            Repeater {
                model: 7
                Item {
                    id: dayBar
                    required property int index
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    Rectangle {
                        objectName: "dayBar" + dayBar.index
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: Math.max(2, parent.height * chart.share(dayBar.index))
                        radius: 2
                        color: chart.isBusiest(dayBar.index) ? Theme.accent : Theme.separator
                    }
                }
            }
        }
        RowLayout {
            id: dayRow
            anchors.top: barRow.bottom
            anchors.topMargin: 3
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 4
            Repeater {
                model: 7
                Label {
                    required property int index
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: chart.initial(index)
                    font.pointSize: Theme.caption2
                    font.weight: chart.isBusiest(index) ? Font.DemiBold : Font.Normal
                    // Today, last, in the text colour.
                    color: index === 6 ? Theme.text : Theme.secondary
                }
            }
        }
        TapHandler {
            onTapped: chart.detailsOpen = !chart.detailsOpen
        }
        ToolTip {
            objectName: "dayValue"
            visible: chart.shownDay >= 0
            text: chart.shownDay >= 0
                  ? chart.dayLabel(chart.shownDay) + " · "
                    + TokenFormat.shortForm(Number(chart.days[chart.shownDay] || 0))
                    + (chart.shownDay === chart.busiest ? qsTr(" · busiest") : "")
                  : ""
        }
    }

    ColumnLayout {
        objectName: "details"
        visible: chart.detailsOpen
        Layout.fillWidth: true
        spacing: 2
        LabeledRow {
            objectName: "allTimeRow"
            Layout.fillWidth: true
            label: qsTr("All time")
            value: TokenFormat.shortForm(chart.readout.lifetimeTokens)
                   + (chart.readout.since !== "" ? qsTr(" since ") + chart.readout.since : "")
        }
        LabeledRow {
            objectName: "busiestRow"
            Layout.fillWidth: true
            label: qsTr("Busiest day")
            value: chart.readout.busiestDayName + " · "
                   + TokenFormat.shortForm(Number(chart.days[chart.busiest] || 0))
        }
        LabeledRow {
            objectName: "lastActivityRow"
            Layout.fillWidth: true
            label: qsTr("Last activity")
            value: chart.readout.lastActivity !== null
                   ? TokenFormat.moment(Number(chart.readout.lastActivity)) : qsTr("None")
        }
    }
}
