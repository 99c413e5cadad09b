import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// What the meter shows first: one chosen tool, or whichever tool was used last.
GridLayout {
    id: options
    required property ViewModel model
    // The first-run setup shows the choices without the pickers' own labels.
    property bool showsLabels: true

    readonly property AppSettings settings: model.settings
    readonly property bool follows: settings.followsActiveTool
    // The shown tools in their standard order: the "Tool" picker's entries.
    readonly property var pickerTools: {
        let shown = settings.shownTools
        return Tools.allCases.filter(raw => shown.indexOf(raw) >= 0)
    }

    // The pinned tool in the picker; when it is not shown, the first shown tool, which the
    // meter then shows first too.
    readonly property int pinnedIndex: {
        let index = pickerTools.indexOf(settings.pinnedTool)
        return index >= 0 || pickerTools.length === 0 ? index : 0
    }

    function rebind() {
        oneTool.checked = Qt.binding(() => !options.follows)
        followLast.checked = Qt.binding(() => options.follows)
        toolPicker.currentIndex = Qt.binding(() => options.pinnedIndex)
    }

    columns: showsLabels ? 2 : 1
    columnSpacing: 12
    rowSpacing: 10
    Layout.fillWidth: true

    // The meter's home screen follows a change at once rather than at the next timed refresh.
    Connections {
        target: options.settings
        function onFollowsActiveToolChanged() { options.model.refresh() }
        function onPinnedToolChanged() { options.model.refresh() }
    }

    Label {
        visible: options.showsLabels
        text: qsTr("Home screen")
        color: Theme.text
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 4
    }
    ColumnLayout {
        spacing: 2
        RadioButton {
            id: oneTool
            objectName: "oneToolChoice"
            text: qsTr("Always show one tool")
            checked: !options.follows
            onClicked: {
                options.settings.followsActiveTool = false
                options.rebind()
            }
            // Arrow keys move the choice within the group, as in any radio group.
            Keys.onDownPressed: {
                followLast.forceActiveFocus(Qt.TabFocusReason)
                followLast.clicked()
            }
        }
        RadioButton {
            id: followLast
            objectName: "followChoice"
            text: qsTr("Follow the tool I used last")
            checked: options.follows
            onClicked: {
                options.settings.followsActiveTool = true
                options.rebind()
            }
            Keys.onUpPressed: {
                oneTool.forceActiveFocus(Qt.TabFocusReason)
                oneTool.clicked()
            }
        }
    }

    Label {
        visible: options.showsLabels
        text: qsTr("Tool")
        color: Theme.text
    }
    ComboBox {
        id: toolPicker
        objectName: "toolPicker"
        enabled: !options.follows
        Layout.preferredWidth: Theme.em * 11
        model: options.pickerTools.map(raw => Tools.displayName(raw))
        currentIndex: options.pinnedIndex
        onActivated: index => {
            options.settings.pinnedTool = options.pickerTools[index]
            options.rebind()
        }
    }
}
