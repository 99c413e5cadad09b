import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// How to let Kelvara see Claude Code's own limits: Claude Code hands them only to its
// status-line command, so the user makes kelvara-cli that command. Kelvara never edits
// Claude Code's files; this shows the line to add, and when the limits last came in.
// A plain column inside: its height is that of its wrapped texts at the width it is given,
// where a layout would squeeze them to the heights they had at another width.
Item {
    id: help
    required property ViewModel model

    readonly property string snippet: '{"statusLine":{"type":"command","command":"kelvara-cli statusline"}}'
    readonly property var observedAt: model.claudeLimitsObservedAt
    property bool copied: false

    implicitWidth: Theme.wrapWidth
    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: parent.width
        spacing: 6

        Label {
            objectName: "claudeLimitsExplanation"
            width: parent.width
            wrapMode: Text.Wrap
            // Its settings are in its own folder, which CLAUDE_CONFIG_DIR may have moved.
            text: qsTr("Claude Code shows its own 5-hour and weekly limits only to its status line. For Kelvara to show them too, add this to %1:").arg(Tools.folder("cc") + "/settings.json")
            font.pointSize: Theme.callout
            color: Theme.secondary
        }
        RowLayout {
            width: parent.width
            spacing: 6
            Label {
                objectName: "claudeLimitsSnippet"
                Layout.fillWidth: true
                Layout.preferredWidth: Theme.wrapWidth
                text: help.snippet
                wrapMode: Text.WrapAnywhere
                padding: 4
                font.family: "monospace"
                font.pointSize: Theme.caption
                color: Theme.text
                background: Rectangle {
                    radius: 4
                    color: Theme.quaternaryFill
                }
            }
            Button {
                objectName: "copySnippetButton"
                text: help.copied ? qsTr("Copied") : qsTr("Copy")
                onClicked: {
                    help.model.copyText(help.snippet)
                    help.copied = true
                }
            }
        }
        Label {
            objectName: "claudeLimitsLastSeen"
            width: parent.width
            wrapMode: Text.Wrap
            text: help.observedAt === null || help.observedAt === undefined
                  ? qsTr("Claude Code has not reported its limits to Kelvara yet.")
                  : qsTr("Claude Code last reported its limits at %1.").arg(TokenFormat.moment(help.observedAt))
            font.pointSize: Theme.caption
            color: Theme.secondary
        }
    }
}
