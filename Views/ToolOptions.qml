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

    function setShown(raw, shown) {
        settings.setToolShown(raw, shown)
        model.refresh()
    }

    spacing: 10
    Layout.fillWidth: true

    Repeater {
        model: Tools.allCases
        // The row is self-contained; its state is bound and its signal connected from here.
        onItemAdded: (index, item) => {
            item.isInstalled = Qt.binding(() => options.installed.indexOf(item.modelData) >= 0)
            item.isShown = Qt.binding(() => options.shown.indexOf(item.modelData) >= 0)
            item.shownChosen.connect(options.setShown)
        }
        RowLayout {
            id: toolRow
            required property string modelData
            property bool isInstalled: false
            property bool isShown: false
            signal shownChosen(string raw, bool shown)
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
                    text: PlatformText.found(toolRow.isInstalled)
                    font.pixelSize: Theme.caption
                    color: Theme.secondary
                }
            }
            Item { Layout.fillWidth: true }
            Switch {
                objectName: "toolSwitch_" + toolRow.modelData
                enabled: toolRow.isInstalled
                checked: toolRow.isShown
                onToggled: {
                    toolRow.shownChosen(toolRow.modelData, checked)
                    checked = Qt.binding(() => toolRow.isShown)
                }
            }
        }
    }
}
