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

    // A member to add to the settings' object, which may hold others already; the command by
    // its full path, as Claude Code may not have kelvara-cli on its PATH.
    readonly property string snippet: '"statusLine": {"type": "command", "command": "'
                                      + model.cliCommand + ' statusline"}'
    readonly property var observedAt: model.claudeLimitsObservedAt
    property bool copied: false

    // Only where Claude Code is installed: elsewhere there is nothing to set up.
    function claudeCodeInstalled() {
        const tools = model.installedTools
        for (let i = 0; i < tools.length; ++i) {
            if (tools[i] === "cc")
                return true
        }
        return false
    }
    visible: claudeCodeInstalled()
    implicitWidth: Theme.wrapWidth
    implicitHeight: visible ? column.implicitHeight : 0

    Column {
        id: column
        width: parent.width
        spacing: 6

        Label {
            objectName: "claudeLimitsExplanation"
            width: parent.width
            wrapMode: Text.Wrap
            // Its settings are in its own folder, which CLAUDE_CONFIG_DIR may have moved.
            text: qsTr("Claude Code shows its own 5-hour and weekly limits only to its status line. For Kelvara to show them too, add this line inside the braces of %1 (create the file with {} around it if there is none):").arg(Tools.folder("cc") + "/settings.json")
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
                // At spaces where it can, so a word is broken only when it must be.
                wrapMode: Text.Wrap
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
                    copiedTimer.restart()
                }
                Timer {
                    id: copiedTimer
                    interval: 2000
                    onTriggered: help.copied = false
                }
            }
        }
        Label {
            objectName: "claudeLimitsChain"
            width: parent.width
            wrapMode: Text.Wrap
            text: qsTr("Already have a status line? Keep it: put its command after --, as in \"%1 statusline -- ~/bin/my-status-line\". Its output is shown as before.").arg(help.model.cliCommand)
            font.pointSize: Theme.caption
            color: Theme.secondary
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
