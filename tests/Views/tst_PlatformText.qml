import QtQuick
import QtTest
import Kelvara.Views

// The desktop's words: "this computer" and the system tray, or the window Kelvara runs in when
// there is no tray.
TestCase {
    name: "PlatformText"

    function test_words_data() {
        return [
            {tag: "Linux with a tray", hasTray: true, found: "Found on this computer",
             missing: "Not found on this computer",
             reads: "Kelvara reads usage from each tool's own files on this computer. Nothing leaves this computer.",
             plug: "Plug the meter into this computer with a USB-C cable.",
             keeps: "The meter only updates while Kelvara is open. It lives in the system tray.",
             usage: "Show usage in the system tray"},
            {tag: "Linux without a tray", hasTray: false,
             found: "Found on this computer", missing: "Not found on this computer",
             reads: "Kelvara reads usage from each tool's own files on this computer. Nothing leaves this computer.",
             plug: "Plug the meter into this computer with a USB-C cable.",
             keeps: "The meter only updates while Kelvara is open. It runs in its own window.",
             usage: "Show usage in the system tray"},
        ]
    }

    function test_words(data) {
        compare(PlatformText.found(true), data.found)
        compare(PlatformText.found(false), data.missing)
        compare(PlatformText.readsLocally, data.reads)
        compare(PlatformText.plugHint, data.plug)
        compare(PlatformText.keepsRunning(data.hasTray), data.keeps)
        compare(PlatformText.showUsageInTray, data.usage)
    }
}
