import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// How to let Kelvara see Claude Code's own limits: Claude Code hands them only to its
// status-line command, so the user makes kelvara-cli that command. Kelvara never edits
// Claude Code's files; this shows the line to add, and when the limits last came in.
ColumnLayout {
    id: help
    required property ViewModel model

    readonly property string snippet: '{"statusLine":{"type":"command","command":"kelvara-cli statusline"}}'
    readonly property var observedAt: model.claudeLimitsObservedAt
    property bool copied: false

    spacing: 6

    Label {
        objectName: "claudeLimitsExplanation"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: qsTr("Claude Code shows its own 5-hour and weekly limits only to its status line. For Kelvara to show them too, add this to ~/.claude/settings.json:")
        font.pixelSize: Theme.callout
        color: Theme.secondary
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: snippetText.implicitHeight + 8
            radius: 4
            color: Theme.quaternaryFill
            TextEdit {
                id: snippetText
                objectName: "claudeLimitsSnippet"
                anchors.fill: parent
                anchors.margins: 4
                text: help.snippet
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: Theme.caption
                color: Theme.text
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
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: help.observedAt === null || help.observedAt === undefined
              ? qsTr("Claude Code has not reported its limits to Kelvara yet.")
              : qsTr("Claude Code last reported its limits at %1.").arg(TokenFormat.moment(help.observedAt))
        font.pixelSize: Theme.caption
        color: Theme.secondary
    }
}
