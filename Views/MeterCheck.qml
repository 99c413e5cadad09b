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

    readonly property string kind: MeterState.kind(model)
    readonly property var update: model.meterUpdate
    readonly property string updateState: update.state

    function showTestPattern() {
        model.showTestPattern(function (written) {
            check.note = written
                    ? qsTr("The meter should show coloured bars for a few seconds.")
                    : qsTr("The meter didn't respond. Try unplugging it and plugging it back in.")
        })
    }

    // The test pattern's message goes when the pattern has, after this many milliseconds.
    property int noteDuration: 6000
    onNoteChanged: if (note !== "") noteTimer.restart()
    Timer {
        id: noteTimer
        interval: check.noteDuration
        onTriggered: check.note = ""
    }

    spacing: 8
    Layout.fillWidth: true
    // From the offer to its end an update keeps one height, so Settings does not jump.
    Layout.minimumHeight: model.updateAvailable || check.updateState !== "idle" ? Theme.em * 8 : 0

    RowLayout {
        objectName: "stateRow"
        Symbol {
            name: MeterState.symbol(check.kind)
            multicolor: MeterState.multicolor(check.kind)
            color: Theme.text
            implicitWidth: Math.round(Theme.em * 0.9)
            implicitHeight: Math.round(Theme.em * 0.9)
        }
        Label {
            objectName: "stateText"
            text: MeterState.text(check.kind)
            color: Theme.text
        }
    }
    Label {
        objectName: "plugHint"
        visible: check.kind === "none"
        Layout.fillWidth: true
        Layout.preferredWidth: Theme.wrapWidth
        wrapMode: Text.Wrap
        text: PlatformText.plugHint
        font.pointSize: Theme.callout
        color: Theme.secondary
    }
    Button {
        objectName: "testPatternButton"
        visible: check.kind === "current"
        text: qsTr("Show Test Pattern")
        onClicked: check.showTestPattern()
    }
    // An older meter with nothing to install: how to tell it works.
    Label {
        objectName: "liveHint"
        visible: check.kind === "older" && !check.model.meterIsSilent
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

    Item { Layout.fillHeight: true }
}
