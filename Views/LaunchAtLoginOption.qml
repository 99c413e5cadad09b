import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// Start at login, as the desktop reports it, and the desktop's message when a change failed.
ColumnLayout {
    id: option
    required property ViewModel model

    readonly property string error: model.launchAtLoginError

    spacing: 10
    Layout.fillWidth: true

    RowLayout {
        Layout.fillWidth: true
        Label {
            text: qsTr("Open Kelvara when I log in")
            color: Theme.text
        }
        Item { Layout.fillWidth: true }
        Switch {
            id: loginSwitch
            objectName: "loginSwitch"
            checked: option.model.launchesAtLogin
            onToggled: {
                let wanted = checked
                // Show what the desktop did, not what was asked.
                checked = Qt.binding(() => option.model.launchesAtLogin)
                option.model.setLaunchesAtLogin(wanted)
            }
        }
    }
    Label {
        objectName: "loginError"
        visible: option.error !== ""
        Layout.fillWidth: true
        Layout.preferredWidth: Theme.wrapWidth
        wrapMode: Text.Wrap
        text: option.error
        font.pointSize: Theme.caption
        color: Theme.red
    }
}
