// A window's content taller than any screen.
import QtQuick

Item {
    property var model
    implicitWidth: 320
    implicitHeight: 5000
}
