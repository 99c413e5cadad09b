import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// Whether the meter is plugged in and working, its test pattern, and its software.
ColumnLayout {
    id: check
    required property ViewModel model
    // The outcome of the last test-pattern request; "" until one has been made.
    property string note: ""

    readonly property bool connected: model.meterConnected
    readonly property bool speaksCurrentProtocol: connected && model.meterShowsEveryTool

    function showTestPattern() {
        model.showTestPattern(function (written) {
            check.note = written
                    ? qsTr("The meter should show coloured bars for a few seconds.")
                    : qsTr("The meter didn't respond. Try unplugging it and plugging it back in.")
        })
    }

    spacing: 8
    Layout.fillWidth: true

    RowLayout {
        objectName: "lookingRow"
        visible: !check.connected
        Symbol {
            name: "cable.connector"
            color: Theme.text
            implicitWidth: Math.round(Theme.em * 0.9)
            implicitHeight: Math.round(Theme.em * 0.9)
        }
        Label {
            text: qsTr("Looking for your meter…")
            color: Theme.text
        }
    }
    Label {
        objectName: "plugHint"
        visible: !check.connected
        Layout.fillWidth: true
        Layout.preferredWidth: Theme.wrapWidth
        wrapMode: Text.Wrap
        text: PlatformText.plugHint
        font.pointSize: Theme.callout
        color: Theme.secondary
    }

    RowLayout {
        objectName: "foundRow"
        visible: check.connected
        Symbol {
            name: "checkmark.circle.fill"
            multicolor: true
            implicitWidth: Math.round(Theme.em * 0.9)
            implicitHeight: Math.round(Theme.em * 0.9)
        }
        Label {
            text: qsTr("Found your meter")
            color: Theme.text
        }
    }
    Button {
        objectName: "testPatternButton"
        visible: check.speaksCurrentProtocol
        text: qsTr("Show Test Pattern")
        onClicked: check.showTestPattern()
    }
    Label {
        objectName: "liveHint"
        visible: check.connected && !check.speaksCurrentProtocol
        Layout.fillWidth: true
        Layout.preferredWidth: Theme.wrapWidth
        wrapMode: Text.Wrap
        text: qsTr("The top right corner of the meter should say LIVE.")
        font.pointSize: Theme.callout
        color: Theme.secondary
    }

    Label {
        objectName: "note"
        visible: check.note !== ""
        Layout.fillWidth: true
        Layout.preferredWidth: Theme.wrapWidth
        wrapMode: Text.Wrap
        text: check.note
        font.pointSize: Theme.callout
        color: Theme.secondary
    }

    MeterUpdateView {
        objectName: "meterUpdateView"
        model: check.model
    }
}
