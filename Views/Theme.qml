pragma Singleton
import QtQuick

// Colours and text sizes shared by the views, taken from the desktop's palette so the
// panel and windows follow a light or dark theme.
QtObject {
    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }

    readonly property color window: palette.window
    readonly property color text: palette.windowText
    // Secondary text: the normal text colour, dimmed.
    readonly property color secondary: Qt.rgba(text.r, text.g, text.b, 0.62)
    readonly property color accent: palette.highlight
    readonly property color orange: "#f08c00"
    readonly property color green: "#2ea043"
    readonly property color red: "#d1242f"
    // Faint fills behind cards and badges, and the divider.
    readonly property color quinaryFill: Qt.rgba(text.r, text.g, text.b, 0.05)
    readonly property color quaternaryFill: Qt.rgba(text.r, text.g, text.b, 0.10)
    readonly property color separator: Qt.rgba(text.r, text.g, text.b, 0.15)
    readonly property color sectionFill: Qt.lighter(window, 1.04)

    // Text styles, in pixels.
    readonly property int body: 13
    readonly property int headline: 13
    readonly property int callout: 12
    readonly property int caption: 11
    readonly property int caption2: 10
    readonly property int title2: 17
}
