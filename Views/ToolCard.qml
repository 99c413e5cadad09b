import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// One tool's figures: its 5-hour limit or window, and today's, the session's and the week's tokens.
Rectangle {
    id: card
    // One element of the model's snapshots.
    property var snapshot: ({})
    // This tool is the one the meter shows first.
    property bool isHome: false

    readonly property bool hasWindowPercent: snapshot.windowUsedPercent !== null
                                             && snapshot.windowUsedPercent !== undefined
    readonly property real windowUsed: hasWindowPercent ? snapshot.windowUsedPercent : 0
    readonly property color barTint: windowUsed >= 90 ? Theme.orange : Theme.accent

    // "Resets in 2h 5m · 40% left this week", or only one of the two, or nothing.
    function limitDetail() {
        let parts = []
        if (snapshot.windowResetsIn >= 0)
            parts.push(qsTr("Resets in ") + TokenFormat.duration(snapshot.windowResetsIn))
        if (snapshot.weekUsedPercent !== null && snapshot.weekUsedPercent !== undefined)
            parts.push((100 - snapshot.weekUsedPercent).toFixed(0) + qsTr("% left this week"))
        return parts.join(" · ")
    }

    function windowValue() {
        if (snapshot.windowResetsIn < 0)
            return qsTr("Not active")
        return TokenFormat.shortForm(snapshot.windowTokens) + qsTr(" · resets in ")
                + TokenFormat.duration(snapshot.windowResetsIn)
    }

    radius: 8
    color: Theme.quinaryFill
    implicitWidth: content.implicitWidth + 20
    implicitHeight: content.implicitHeight + 20

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        spacing: 8

        RowLayout {
            Label {
                objectName: "toolName"
                text: card.snapshot.displayName || ""
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "homeBadge"
                visible: card.isHome
                implicitWidth: badgeText.implicitWidth + 12
                implicitHeight: badgeText.implicitHeight + 4
                radius: height / 2
                color: Theme.quaternaryFill
                Label {
                    id: badgeText
                    anchors.centerIn: parent
                    text: qsTr("On meter")
                    font.pointSize: Theme.caption2
                    color: Theme.text
                }
            }
        }

        ColumnLayout {
            objectName: "windowLimit"
            visible: card.hasWindowPercent
            spacing: 4
            Layout.fillWidth: true

            Label {
                objectName: "limitLabel"
                text: (100 - card.windowUsed).toFixed(0) + qsTr("% left of 5-hour limit")
                color: Theme.text
            }
            LevelBar {
                objectName: "limitBar"
                Layout.fillWidth: true
                from: 0
                to: 100
                value: 100 - card.windowUsed
                tint: card.barTint
            }
            FitLabel {
                objectName: "limitDetail"
                visible: text !== ""
                text: card.hasWindowPercent ? card.limitDetail() : ""
                font.pointSize: Theme.caption
                color: Theme.secondary
            }
        }

        LabeledRow {
            objectName: "windowRow"
            visible: !card.hasWindowPercent
            Layout.fillWidth: true
            label: qsTr("5-hour window")
            value: card.hasWindowPercent ? "" : card.windowValue()
        }

        RowLayout {
            Layout.fillWidth: true
            Figure {
                objectName: "todayFigure"
                label: qsTr("Today")
                value: card.snapshot.todayTokens || 0
            }
            Figure {
                objectName: "sessionFigure"
                label: qsTr("Session")
                value: card.snapshot.sessionTokens || 0
            }
            Figure {
                objectName: "weekFigure"
                label: qsTr("7 days")
                value: card.snapshot.weekTokens || 0
            }
        }
    }
}
