import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// The meter's software: an update or installation offer, its progress, or its failure.
ColumnLayout {
    id: updateView
    required property ViewModel model

    readonly property var update: model.meterUpdate
    readonly property bool updateAvailable: model.updateAvailable
    readonly property bool meterIsSilent: model.meterIsSilent
    // What is on screen: "progress", "failure", "restarting", "upToDate", "offerUpdate",
    // "offerInstall" or "". The meter check above says the state itself ("Updating the meter…").
    readonly property string content: {
        switch (update.state) {
        case "updating":
            return "progress"
        case "failed":
            return "failure"
        case "restarting":
            return "restarting"
        case "finished":
            // Said of the meter that is there: once it is unplugged, nothing.
            if (model.meterConnected && !updateAvailable && !meterIsSilent)
                return "upToDate"
            break
        }
        if (updateAvailable)
            return "offerUpdate"
        if (meterIsSilent)
            return "offerInstall"
        return ""
    }

    spacing: 8
    Layout.fillWidth: true

    // Progress.
    LevelBar {
        objectName: "progressBar"
        visible: updateView.content === "progress"
        Layout.fillWidth: true
        from: 0
        to: 1
        value: Number(updateView.update.progress) || 0
    }
    Label {
        objectName: "progressHint"
        visible: updateView.content === "progress"
        Layout.fillWidth: true
        Layout.preferredWidth: Theme.wrapWidth
        wrapMode: Text.Wrap
        text: qsTr("Keep it plugged in. This takes a few seconds.")
        font.pointSize: Theme.caption
        color: Theme.secondary
    }

    // Failure.
    RowLayout {
        objectName: "failure"
        visible: updateView.content === "failure"
        Layout.fillWidth: true
        Symbol {
            name: "exclamationmark.triangle.fill"
            multicolor: true
            implicitWidth: Math.round(Theme.em * 0.9)
            implicitHeight: Math.round(Theme.em * 0.9)
            Layout.alignment: Qt.AlignTop
        }
        Label {
            objectName: "failureMessage"
            Layout.fillWidth: true
            Layout.preferredWidth: Theme.wrapWidth
            wrapMode: Text.Wrap
            text: updateView.update.message || ""
            font.pointSize: Theme.callout
            color: Theme.text
        }
    }
    Button {
        objectName: "tryAgainButton"
        visible: updateView.content === "failure"
        text: qsTr("Try Again")
        onClicked: updateView.model.updateMeter()
    }

    // Done.
    Label {
        objectName: "upToDateText"
        visible: updateView.content === "upToDate"
        text: qsTr("Updated to build %1.").arg(updateView.update.build)
        font.pointSize: Theme.callout
        color: Theme.secondary
    }

    // Written; the meter starts its new software.
    Label {
        objectName: "restartingHint"
        visible: updateView.content === "restarting"
        Layout.fillWidth: true
        Layout.preferredWidth: Theme.wrapWidth
        wrapMode: Text.Wrap
        text: qsTr("Keep it plugged in. It greets Kelvara again in a moment.")
        font.pointSize: Theme.caption
        color: Theme.secondary
    }

    // Offers.
    Label {
        objectName: "updateOfferText"
        visible: updateView.content === "offerUpdate"
        text: qsTr("There's an update for your meter.")
        font.pointSize: Theme.callout
        color: Theme.text
    }
    Button {
        objectName: "updateMeterButton"
        visible: updateView.content === "offerUpdate"
        text: qsTr("Update Meter")
        onClicked: updateView.model.updateMeter()
    }
    Label {
        objectName: "installOfferText"
        visible: updateView.content === "offerInstall"
        Layout.fillWidth: true
        Layout.preferredWidth: Theme.wrapWidth
        wrapMode: Text.Wrap
        text: qsTr("This meter isn't answering, so it may have older software or an update that was interrupted. Installing replaces whatever is on it.")
        font.pointSize: Theme.callout
        color: Theme.secondary
    }
    Button {
        objectName: "installButton"
        visible: updateView.content === "offerInstall"
        text: qsTr("Install Meter Software")
        onClicked: updateView.model.updateMeter()
    }
}
