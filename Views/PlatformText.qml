pragma Singleton
import QtQuick

// The one place that chooses the words which differ between desktops: "this computer" and
// the system tray, or, on a desktop without a tray, the window Kelvara runs in.
QtObject {
    readonly property string thisComputer: qsTr("this computer")

    function found(installed) {
        return installed ? qsTr("Found on this computer") : qsTr("Not found on this computer")
    }

    readonly property string readsLocally:
        qsTr("Kelvara reads usage from each tool's own files on this computer. Nothing leaves this computer.")

    readonly property string plugHint: qsTr("Plug the meter into this computer with a USB-C cable.")

    function keepsRunning(hasTray) {
        let where = hasTray ? qsTr("It lives in the system tray.") : qsTr("It runs in its own window.")
        return qsTr("The meter only updates while Kelvara is open.") + " " + where
    }

    readonly property string showUsageInTray: qsTr("Show usage in the system tray")
}
