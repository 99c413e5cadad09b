import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// The settings window's content: tools, the meter and its home screen, and general options.
Rectangle {
    id: settingsView
    objectName: "settingsView"
    required property ViewModel model

    readonly property AppSettings settings: model.settings

    width: 440
    height: implicitHeight
    implicitWidth: 440
    implicitHeight: form.implicitHeight + 40
    color: Theme.window

    ColumnLayout {
        id: form
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 18

        FormSection {
            title: qsTr("Tools")
            ToolOptions {
                objectName: "toolOptions"
                model: settingsView.model
            }
            ClaudeLimitsHelp {
                objectName: "claudeLimitsHelp"
                Layout.fillWidth: true
                model: settingsView.model
            }
        }

        FormSection {
            title: qsTr("Meter")
            MeterCheck {
                objectName: "meterCheck"
                model: settingsView.model
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.separator
            }
            HomeScreenOptions {
                objectName: "homeScreenOptions"
                model: settingsView.model
            }
        }

        FormSection {
            title: qsTr("General")
            RowLayout {
                Layout.fillWidth: true
                Label {
                    text: qsTr("Show usage in the menu bar")
                    color: Theme.text
                }
                Item { Layout.fillWidth: true }
                Switch {
                    objectName: "menuBarSwitch"
                    checked: settingsView.settings.showsUsageInMenuBar
                    onToggled: {
                        settingsView.settings.showsUsageInMenuBar = checked
                        checked = Qt.binding(() => settingsView.settings.showsUsageInMenuBar)
                    }
                }
            }
            LaunchAtLoginOption {
                objectName: "launchAtLogin"
                model: settingsView.model
            }
        }
    }
}
