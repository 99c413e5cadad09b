import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// One switch per tool, installed or not: which tools are read and shown.
ColumnLayout {
    id: options
    required property ViewModel model

    readonly property AppSettings settings: model.settings
    // Untyped copies: the lists' own methods (indexOf) are then open to the tooling too.
    readonly property var installed: model.installedTools
    readonly property var shown: settings.shownTools
    readonly property var tools: Tools.allCases

    // Which folders are read (or were looked in, for a tool not found), and the variable
    // that moved them, so a missing tool can be told apart from a moved log.
    function foldersLine(raw, isInstalled) {
        const folders = Tools.foldersText(raw, qsTr(" and "))
        let line = isInstalled ? qsTr("Reads %1").arg(folders) : qsTr("Looked in %1").arg(folders)
        const movedBy = Tools.movedBy(raw)
        if (movedBy !== "")
            line += " " + qsTr("(set by %1)").arg(movedBy)
        return line
    }

    function setShown(raw, shown) {
        settings.setToolShown(raw, shown)
        model.refresh()
    }

    spacing: 10
    Layout.fillWidth: true

    Repeater {
        // Each row gets its tool and this list, so it binds to the list without reaching
        // out of its delegate.
        model: options.tools.map(raw => ({raw: raw, list: options}))
        RowLayout {
            id: toolRow
            required property var modelData
            readonly property string raw: modelData.raw
            readonly property bool isInstalled: modelData.list.installed.indexOf(raw) >= 0
            readonly property bool isShown: modelData.list.shown.indexOf(raw) >= 0
            objectName: "toolRow_" + raw
            Layout.fillWidth: true

            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Label {
                    text: Tools.displayName(toolRow.raw)
                    color: Theme.text
                    opacity: toolRow.isInstalled ? 1 : 0.5
                }
                Label {
                    objectName: "foundText"
                    text: PlatformText.found(toolRow.isInstalled)
                    font.pointSize: Theme.caption
                    color: Theme.secondary
                }
                Label {
                    objectName: "foldersText"
                    Layout.fillWidth: true
                    Layout.preferredWidth: Theme.wrapWidth
                    wrapMode: Text.WordWrap
                    text: toolRow.modelData.list.foldersLine(toolRow.raw, toolRow.isInstalled)
                    font.pointSize: Theme.caption
                    color: Theme.secondary
                }
            }
            Item { Layout.fillWidth: true }
            Switch {
                objectName: "toolSwitch_" + toolRow.raw
                enabled: toolRow.isInstalled
                checked: toolRow.isShown
                onToggled: {
                    toolRow.modelData.list.setShown(toolRow.raw, checked)
                    checked = Qt.binding(() => toolRow.isShown)
                }
            }
        }
    }
}
