import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.Views

// One switch per tool, installed or not: which tools are read and shown.
ColumnLayout {
    id: options
    property var model

    readonly property var settings: model ? model.settings : null
    readonly property var installed: model && model.installedTools ? model.installedTools : []

    function isShown(raw) {
        return !!settings && settings.shownTools.indexOf(raw) >= 0
    }

    spacing: 10
    Layout.fillWidth: true

    Repeater {
        model: Tools.allCases
        RowLayout {
            id: toolRow
            required property string modelData
            readonly property bool isInstalled: options.installed.indexOf(modelData) >= 0
            objectName: "toolRow_" + modelData
            Layout.fillWidth: true

            ColumnLayout {
                spacing: 1
                Label {
                    text: Tools.displayName(toolRow.modelData)
                    color: Theme.text
                    opacity: toolRow.isInstalled ? 1 : 0.5
                }
                Label {
                    objectName: "foundText"
                    text: toolRow.isInstalled ? qsTr("Found on this Mac")
                                              : qsTr("Not found on this Mac")
                    font.pixelSize: Theme.caption
                    color: Theme.secondary
                }
            }
            Item { Layout.fillWidth: true }
            Switch {
                objectName: "toolSwitch_" + toolRow.modelData
                enabled: toolRow.isInstalled
                checked: options.isShown(toolRow.modelData)
                onToggled: {
                    options.settings.setToolShown(toolRow.modelData, checked)
                    checked = Qt.binding(() => options.isShown(toolRow.modelData))
                    options.model.refresh()
                }
            }
        }
    }
}
