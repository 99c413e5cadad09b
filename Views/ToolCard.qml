import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// One tool's figures: its 5-hour and weekly limits or its window, today's, the session's and
// the week's tokens, and the last seven days as a chart.
Rectangle {
    id: card
    // The tool's card in the model's readout.
    property toolReadout readout
    // This tool is the one the meter shows first.
    property bool isHome: false
    // Where the tokens went (by model and by project) is shown, or folded away.
    property bool showsBreakdown: false

    // The level of the tool's limit nearest to running out, as the readout rates it.
    readonly property string severity: readout.severity

    function windowValue() {
        if (!readout.windowIsActive)
            return qsTr("Not active")
        return TokenFormat.shortForm(readout.windowTokens) + qsTr(" · resets in ")
                + readout.windowResetsInText + qsTr(", at ") + readout.windowResetsAtText
    }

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
                text: card.readout.displayName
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

        // The limit that binds comes first (the readout's order): a used-up weekly limit
        // opens the card, above a five-hour limit with room left.
        GridLayout {
            Layout.fillWidth: true
            columns: 1
            rowSpacing: 8
            visible: card.readout.hasFiveHourLimit || card.readout.hasWeeklyLimit

            LimitMeter {
                objectName: "windowLimit"
                visible: card.readout.hasFiveHourLimit
                Layout.row: card.readout.weeklyFirst ? 1 : 0
                partName: "limit"
                limit: card.readout.fiveHourLimit
            }

            LimitMeter {
                objectName: "weekLimit"
                visible: card.readout.hasWeeklyLimit
                Layout.row: card.readout.weeklyFirst ? 0 : 1
                partName: "week"
                limit: card.readout.weeklyLimit
            }
        }

        Label {
            objectName: "asOfText"
            visible: card.readout.limitsAsOfText !== ""
            text: qsTr("as of %1").arg(card.readout.limitsAsOfText)
            font.pointSize: Theme.caption
            color: Theme.secondary
        }

        LabeledRow {
            objectName: "windowRow"
            // A plan with a weekly limit only has no five-hour window to estimate, and a tool
            // that records no limits has no window at all.
            visible: card.readout.recordsLimits && !card.readout.hasFiveHourLimit
                     && !card.readout.hasWeeklyLimit
            Layout.fillWidth: true
            label: qsTr("5-hour window")
            value: card.readout.hasFiveHourLimit ? "" : card.windowValue()
        }

        Label {
            objectName: "noLimitsText"
            visible: !card.readout.recordsLimits
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: qsTr("%1 records no rate limits: tokens only").arg(card.readout.displayName)
            font.pointSize: Theme.caption
            color: Theme.secondary
        }

        RowLayout {
            Layout.fillWidth: true
            Figure {
                objectName: "todayFigure"
                label: qsTr("Today")
                value: card.readout.todayTokens
            }
            Figure {
                objectName: "sessionFigure"
                visible: card.readout.sessionIsCurrent
                label: qsTr("Session")
                value: card.readout.sessionTokens
            }
            Figure {
                objectName: "weekFigure"
                label: qsTr("7 days")
                value: card.readout.sevenDayTokens
            }
        }

        // A session that ended long ago is no current figure: it says when it was.
        LabeledRow {
            objectName: "lastSessionRow"
            visible: !card.readout.sessionIsCurrent
            Layout.fillWidth: true
            label: qsTr("Last session · %1").arg(TokenFormat.ago(Number(card.readout.lastActivity)))
            value: TokenFormat.shortForm(card.readout.sessionTokens)
        }

        WeekChart {
            objectName: "weekChartView"
            readout: card.readout
        }

        // What the same tokens would cost at the API's list prices: labelled as such, never a
        // bill, and only when the user wants to see it.
        Label {
            objectName: "costText"
            visible: card.readout.showsCost && card.readout.costText !== ""
            Layout.fillWidth: true
            Layout.preferredWidth: Theme.wrapWidth
            wrapMode: Text.Wrap
            text: card.readout.costText
            font.pointSize: Theme.caption
            color: Theme.text
        }
        Label {
            objectName: "planText"
            visible: card.readout.showsCost && card.readout.planText !== ""
            text: card.readout.planText
            font.pointSize: Theme.caption
            color: Theme.secondary
        }

        Label {
            objectName: "breakdownToggle"
            visible: card.readout.hasBreakdown
            text: (card.showsBreakdown ? "\u25be " : "\u25b8 ") + qsTr("Where the tokens went")
            font.pointSize: Theme.caption
            color: Theme.secondary
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: card.showsBreakdown = !card.showsBreakdown
            }
        }
        ColumnLayout {
            objectName: "breakdown"
            visible: card.showsBreakdown && card.readout.hasBreakdown
            Layout.fillWidth: true
            spacing: 4
            Repeater {
                model: [
                    {title: qsTr("Today by model"), lines: card.readout.todayByModel},
                    {title: qsTr("7 days by model"), lines: card.readout.weekByModel},
                    {title: qsTr("Today by project"), lines: card.readout.todayByProject},
                    {title: qsTr("7 days by project"), lines: card.readout.weekByProject}
                ]
                delegate: ColumnLayout {
                    id: section
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 1
                    Label {
                        text: section.modelData.title
                        font.pointSize: Theme.caption2
                        font.weight: Font.DemiBold
                        color: Theme.secondary
                    }
                    Repeater {
                        model: section.modelData.lines.length > 0 ? section.modelData.lines
                                                                  : [qsTr("nothing yet")]
                        delegate: Label {
                            required property string modelData
                            Layout.fillWidth: true
                            text: modelData
                            font.pointSize: Theme.caption2
                            color: Theme.text
                            elide: Text.ElideMiddle
                        }
                    }
                }
            }
        }
    }
}
