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

    // Text styles, in points, as steps from the desktop's own font: they grow with it.
    readonly property FontMetrics metrics: FontMetrics {}
    readonly property font desktopFont: metrics.font
    readonly property real body: desktopFont.pointSize > 0 ? desktopFont.pointSize
                                                            : desktopFont.pixelSize * 0.75
    readonly property real headline: body
    readonly property real callout: body * 12 / 13
    readonly property real caption: body * 11 / 13
    readonly property real caption2: body * 10 / 13
    readonly property real title2: body * 17 / 13

    // Lengths that follow the text: one line of body text, and the width a wrapping text
    // asks for (it then takes what its row gives it, so long texts make a window taller,
    // not wider).
    readonly property real em: metrics.height
    readonly property real wrapWidth: em * 8
}
