import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// One tool's figures: its 5-hour and weekly limits or its window, today's, the session's and
// the week's tokens, and the last seven days as a chart.
Rectangle {
    id: card
    // One element of the model's snapshots.
    property var snapshot: ({})
    // This tool is the one the meter shows first.
    property bool isHome: false

    readonly property bool hasWindowPercent: snapshot.windowUsedPercent !== null
                                             && snapshot.windowUsedPercent !== undefined
    readonly property bool hasWeekPercent: snapshot.weekUsedPercent !== null
                                           && snapshot.weekUsedPercent !== undefined
    readonly property real windowUsed: hasWindowPercent ? snapshot.windowUsedPercent : 0
    // The level of the tool's limit nearest to running out, as the model rates it.
    readonly property string severity: snapshot.severity || "normal"

    function windowValue() {
        if (snapshot.windowResetsIn < 0)
            return qsTr("Not active")
        return TokenFormat.shortForm(snapshot.windowTokens) + qsTr(" · resets in ")
                + TokenFormat.duration(snapshot.windowResetsIn) + qsTr(", at ")
                + TokenFormat.moment(snapshot.windowResetsAt || 0)
    }

    // Used within the last five hours (or never: then there is no session to date).
    readonly property bool sessionIsActive: !(snapshot.lastActivity > 0)
                                            || TokenFormat.now() - snapshot.lastActivity < 5 * 3600

    radius: 8
    color: Theme.quinaryFill
    border.width: severity === "normal" ? 0 : 1.5
    border.color: severity === "critical" ? Theme.red : Theme.orange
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

        LimitMeter {
            objectName: "windowLimit"
            visible: card.hasWindowPercent
            limitName: qsTr("5-hour")
            partName: "limit"
            used: card.windowUsed
            resetsIn: card.snapshot.windowResetsIn !== undefined ? card.snapshot.windowResetsIn : -1
            resetsAt: card.snapshot.windowResetsAt || 0
            severity: card.snapshot.windowSeverity || "normal"
        }

        LimitMeter {
            objectName: "weekLimit"
            visible: card.hasWeekPercent
            limitName: qsTr("weekly")
            isWeek: true
            partName: "week"
            used: card.hasWeekPercent ? card.snapshot.weekUsedPercent : 0
            resetsIn: card.snapshot.weekResetsIn !== undefined ? card.snapshot.weekResetsIn : -1
            resetsAt: card.snapshot.weekResetsAt || 0
            severity: card.snapshot.weekSeverity || "normal"
        }

        Label {
            objectName: "asOfText"
            readonly property string moment: card.hasWindowPercent || card.snapshot.weekUsedPercent != null
                                             ? TokenFormat.asOf(card.snapshot.limitsObservedAt) : ""
            visible: moment !== ""
            text: qsTr("as of %1").arg(moment)
            font.pointSize: Theme.caption
            color: Theme.secondary
        }

        LabeledRow {
            objectName: "windowRow"
            // A plan with a weekly limit only has no five-hour window to estimate.
            visible: !card.hasWindowPercent && !card.hasWeekPercent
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
                visible: card.sessionIsActive
                label: qsTr("Session")
                value: card.snapshot.sessionTokens || 0
            }
            Figure {
                objectName: "weekFigure"
                label: qsTr("7 days")
                value: card.snapshot.weekTokens || 0
            }
        }

        // A session that ended long ago is no current figure: it says when it was.
        LabeledRow {
            objectName: "lastSessionRow"
            visible: !card.sessionIsActive
            Layout.fillWidth: true
            label: qsTr("Last session · %1").arg(TokenFormat.ago(card.snapshot.lastActivity))
            value: TokenFormat.shortForm(card.snapshot.sessionTokens || 0)
        }

        WeekChart {
            objectName: "weekChartView"
            days: card.snapshot.days || []
            snapshot: card.snapshot
        }
    }
}
