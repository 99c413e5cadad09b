pragma Singleton
import QtQuick

// The one place that chooses the words which differ between desktops: on macOS the texts
// name the Mac and the menu bar; elsewhere "this computer" and the system tray, or, on a
// desktop without a tray, the window Kelvara runs in.
QtObject {
    // Writable for the tests, which check both sets of words.
    property bool mac: Qt.platform.os === "osx"

    readonly property string thisComputer: mac ? qsTr("this Mac") : qsTr("this computer")

    function found(installed) {
        if (mac)
            return installed ? qsTr("Found on this Mac") : qsTr("Not found on this Mac")
        return installed ? qsTr("Found on this computer") : qsTr("Not found on this computer")
    }

    readonly property string readsLocally: mac
        ? qsTr("Kelvara reads usage from each tool's own files on this Mac. Nothing leaves your Mac.")
        : qsTr("Kelvara reads usage from each tool's own files on this computer. Nothing leaves this computer.")

    readonly property string plugHint: mac
        ? qsTr("Plug the meter into this Mac with a USB-C cable.")
        : qsTr("Plug the meter into this computer with a USB-C cable.")

    function keepsRunning(hasTray) {
        let where = mac ? qsTr("It lives in the menu bar.")
                        : hasTray ? qsTr("It lives in the system tray.")
                                  : qsTr("It runs in its own window.")
        return qsTr("The meter only updates while Kelvara is open.") + " " + where
    }

    readonly property string showUsageInTray: mac ? qsTr("Show usage in the menu bar")
                                                  : qsTr("Show usage in the system tray")
}
