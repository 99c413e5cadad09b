import QtQuick
import QtQuick.Templates as T
import Kelvara.Views

// The keys every window of Kelvara answers, and its focus ring. Ctrl+Q quits; Escape asks
// to close the window; Return or Enter presses the focused button, or, when no button has
// the focus, asks for the window's default action. The window's root item forwards its
// Return and Enter presses here (see press()) and keeps the focus when nothing else has it.
// The ring is drawn around whatever control has the keyboard's focus, in the accent colour.
Item {
    id: keys
    // The window's root item: the ring is drawn in it.
    required property Item root

    signal closeRequested()
    signal defaultRequested()

    // For the root's Keys.onReturnPressed and Keys.onEnterPressed.
    function press(event) {
        let focused = keys.Window.activeFocusItem
        if (focused instanceof T.Button) {
            if (focused.enabled)
                focused.clicked()
        } else {
            keys.defaultRequested()
        }
        event.accepted = true
    }

    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.WindowShortcut
        onActivated: Qt.quit()
    }
    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        onActivated: keys.closeRequested()
    }

    Rectangle {
        id: ring
        objectName: "focusRing"
        readonly property Item target: keys.Window.activeFocusItem
        readonly property bool shown: target instanceof T.Control && target.visualFocus
        readonly property rect box: shown ? target.mapToItem(keys.root, 0, 0, target.width,
                                                             target.height)
                                          : Qt.rect(0, 0, 0, 0)
        parent: keys.root
        z: 1000
        visible: shown
        x: box.x - 3
        y: box.y - 3
        width: box.width + 6
        height: box.height + 6
        radius: 5
        color: "transparent"
        border.width: 2
        border.color: Theme.accent
    }
}
