import QtQuick
import QtTest
import Kelvara.Views

// The desktop's words: macOS keeps its own texts; elsewhere "this computer" and the system
// tray, or the window Kelvara runs in when there is no tray.
TestCase {
    name: "PlatformText"

    function cleanup() {
        PlatformText.mac = Qt.platform.os === "osx"
    }

    function test_words_data() {
        return [
            {tag: "macOS", mac: true, hasTray: true, found: "Found on this Mac",
             missing: "Not found on this Mac",
             reads: "Kelvara reads usage from each tool's own files on this Mac. Nothing leaves your Mac.",
             plug: "Plug the meter into this Mac with a USB-C cable.",
             keeps: "The meter only updates while Kelvara is open. It lives in the menu bar.",
             usage: "Show usage in the menu bar"},
            {tag: "Linux with a tray", mac: false, hasTray: true, found: "Found on this computer",
             missing: "Not found on this computer",
             reads: "Kelvara reads usage from each tool's own files on this computer. Nothing leaves this computer.",
             plug: "Plug the meter into this computer with a USB-C cable.",
             keeps: "The meter only updates while Kelvara is open. It lives in the system tray.",
             usage: "Show usage in the system tray"},
            {tag: "Linux without a tray", mac: false, hasTray: false,
             found: "Found on this computer", missing: "Not found on this computer",
             reads: "Kelvara reads usage from each tool's own files on this computer. Nothing leaves this computer.",
             plug: "Plug the meter into this computer with a USB-C cable.",
             keeps: "The meter only updates while Kelvara is open. It runs in its own window.",
             usage: "Show usage in the system tray"},
        ]
    }

    function test_words(data) {
        PlatformText.mac = data.mac
        compare(PlatformText.found(true), data.found)
        compare(PlatformText.found(false), data.missing)
        compare(PlatformText.readsLocally, data.reads)
        compare(PlatformText.plugHint, data.plug)
        compare(PlatformText.keepsRunning(data.hasTray), data.keeps)
        compare(PlatformText.showUsageInTray, data.usage)
    }
}
