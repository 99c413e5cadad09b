pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// The panel under the tray item: the meter's state, the update banner, one card per shown
// tool, the all-tools total, and Settings and Quit.
Rectangle {
    id: panel
    objectName: "menuView"
    required property ViewModel model

    // Asked just before the settings window opens, so the window that hosts the panel can
    // get out of its way.
    signal panelCloseRequested()

    readonly property var cards: model.cards
    readonly property bool hasLoaded: model.hasLoaded
    readonly property bool showsMeterNote: model.meterConnected && !model.meterShowsEveryTool
                                           && cards.length >= 2

    function openSettings() {
        panelCloseRequested()
        model.showWindow("settings")
    }

    // The moment the footer's age is counted to; ticks while the panel is shown.
    property real clock: TokenFormat.now()
    // While the user is looking (the panel has the focus) the age counts in seconds; otherwise
    // the footer names the time of the figures, which changes once a minute, so an idle
    // window is not redrawn every second.
    property bool live: Window.active

    // "Updated 5 s ago"; when the last refresh failed or is older than three cycles, that
    // and the time of the last good figures.
    function freshnessText() {
        const at = model.lastUpdated
        if (at <= 0)
            return ""
        const figuresFrom = TokenFormat.moment(at)
        if (model.lastRefreshFailed)
            return qsTr("The last refresh failed · figures from ") + figuresFrom
        const age = Math.max(0, Math.floor(clock - at))
        if (age > 3 * model.refreshInterval)
            return qsTr("Not updated since ") + figuresFrom
        if (!live)
            return qsTr("Updated at ") + figuresFrom
        return age < 60 ? qsTr("Updated ") + age + qsTr(" s ago")
                        : qsTr("Updated ") + TokenFormat.duration(age) + qsTr(" ago")
    }

    function allFolders() {
        let folders = []
        let tools = Tools.allCases
        for (let i = 0; i < tools.length; ++i)
            folders = folders.concat(Tools.folders(tools[i]))
        return folders
    }

    // As wide as its content asks, within widths that follow the desktop's font.
    width: implicitWidth
    height: implicitHeight
    implicitWidth: Math.ceil(Math.max(Theme.em * 20, Math.min(Theme.em * 26, column.implicitWidth + 28)))
    implicitHeight: Math.ceil(column.implicitHeight + 28)
    // The tallest the panel may be: the screen's free area, as the window that hosts the
    // panel sets it (less its title bar when it has one).
    property real maximumHeight: Infinity
    color: Theme.window

    Timer {
        // Often enough to see three missed cycles while nobody looks.
        interval: panel.live ? 1000 : 3 * 1000 * panel.model.refreshInterval
        repeat: true
        running: panel.visible && panel.Window.window !== null && panel.Window.window.visible
        triggeredOnStart: true
        onTriggered: panel.clock = TokenFormat.now()
    }

    focus: true
    Keys.onReturnPressed: event => windowKeys.press(event)
    Keys.onEnterPressed: event => windowKeys.press(event)
    WindowKeys {
        id: windowKeys
        root: panel
        onCloseRequested: panel.panelCloseRequested()
    }

    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 12

        ColumnLayout {
            id: header
            Layout.fillWidth: true
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "heading"
                    // In a window of its own the title bar already says it.
                    visible: panel.model.hasTray
                    text: qsTr("Kelvara")
                    font.pointSize: Theme.headline
                    font.weight: Font.Bold
                    color: Theme.text
                }
                Item { Layout.fillWidth: true }
                MeterStatusLabel {
                    objectName: "meterStatus"
                    kind: MeterState.kind(panel.model)
                }
            }

            Rectangle {
                objectName: "updateBanner"
                visible: panel.model.updateAvailable
                Layout.fillWidth: true
                implicitHeight: bannerRow.implicitHeight + 20
                radius: 8
                color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15)

                RowLayout {
                    id: bannerRow
                    anchors.fill: parent
                    anchors.margins: 10
                    Symbol {
                        name: "arrow.down.circle.fill"
                        color: Theme.text
                        implicitWidth: Math.round(Theme.em * 0.9)
                        implicitHeight: Math.round(Theme.em * 0.9)
                    }
                    Label {
                        Layout.fillWidth: true
                        Layout.preferredWidth: Theme.wrapWidth
                        wrapMode: Text.Wrap
                        text: qsTr("There's an update for your meter")
                        font.pointSize: Theme.callout
                        color: Theme.text
                    }
                    Button {
                        objectName: "updateButton"
                        // As narrow as its title, so the banner's text keeps to one line.
                        implicitWidth: implicitContentWidth + leftPadding + rightPadding
                        text: qsTr("Update…")
                        onClicked: panel.openSettings()
                    }
                }
            }
        }

        // The cards scroll when the panel would be taller than the screen's free area; the
        // heading and the footer (freshness, Settings…, Quit) stay in view.
        ScrollView {
            id: scroller
            objectName: "cardScroller"
            Layout.fillWidth: true
            readonly property real room: panel.maximumHeight - 28 - header.implicitHeight
                                         - footer.implicitHeight - 2 * column.spacing
            readonly property bool scrolls: body.implicitHeight > room
            // The bar lies over the content's right edge: the cards keep clear of it.
            readonly property real barRoom: scrolls ? ScrollBar.vertical.width + 6 : 0
            implicitWidth: body.implicitWidth + barRoom
            Layout.preferredHeight: Math.min(body.implicitHeight, Math.max(Theme.em * 6, room))
            contentWidth: availableWidth
            contentHeight: body.implicitHeight
            clip: scrolls
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            ScrollBar.vertical.policy: scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff

            ColumnLayout {
                id: body
                width: scroller.availableWidth - scroller.barRoom
                spacing: 12

                RowLayout {
                    objectName: "loadingRow"
                    visible: !panel.hasLoaded
                    Layout.fillWidth: true
                    spacing: 8
                    // A small spinning arc.
                    Canvas {
                        objectName: "spinner"
                        implicitWidth: 14
                        implicitHeight: 14
                        onPaint: {
                            let ctx = getContext("2d")
                            ctx.reset()
                            ctx.lineWidth = 2
                            ctx.lineCap = "round"
                            ctx.strokeStyle = Theme.secondary
                            ctx.beginPath()
                            ctx.arc(width / 2, height / 2, width / 2 - 1.5, 0, Math.PI * 1.5)
                            ctx.stroke()
                        }
                        RotationAnimator on rotation {
                            running: !panel.hasLoaded
                            from: 0
                            to: 360
                            duration: 900
                            loops: Animation.Infinite
                        }
                    }
                    Label {
                        text: qsTr("Reading your usage…")
                        color: Theme.secondary
                    }
                    Item { Layout.fillWidth: true }
                }

                Label {
                    objectName: "emptyText"
                    visible: panel.hasLoaded && panel.cards.length === 0
                    Layout.fillWidth: true
                    Layout.preferredWidth: Theme.wrapWidth
                    wrapMode: Text.Wrap
                    text: panel.model.installedTools.length === 0
                          ? qsTr("No usage found yet. Kelvara looks for the tools' logs in %1.")
                            .arg(panel.allFolders().join(", "))
                          : qsTr("No tools are being shown. Choose which to show in Settings.")
                    color: Theme.secondary
                }

                Repeater {
                    objectName: "cards"
                    // One card per place, kept while the number of tools stays: new figures update
                    // the cards in place rather than making them anew. The first of several tools
                    // is the one the meter shows first.
                    model: panel.hasLoaded ? panel.cards.length : 0
                    ToolCard {
                        required property int index
                        objectName: "toolCard_" + readout.tool
                        Layout.fillWidth: true
                        readout: panel.cards[index]
                        // "On meter" only while a meter is there to show it.
                    isHome: index === 0 && panel.cards.length >= 2 && panel.model.meterConnected
                    }
                }

                LabeledRow {
                    objectName: "totalRow"
                    visible: panel.hasLoaded && panel.cards.length >= 2
                    Layout.fillWidth: true
                    Layout.leftMargin: 10
                    Layout.rightMargin: 10
                    label: qsTr("All tools today")
                    value: TokenFormat.shortForm(panel.model.allToolsTodayTokens)
                }

                Label {
                    objectName: "meterNote"
                    visible: panel.hasLoaded && panel.showsMeterNote
                    Layout.fillWidth: true
                    Layout.preferredWidth: Theme.wrapWidth
                    wrapMode: Text.Wrap
                    text: panel.cards.length > 0
                          ? qsTr("This meter's software shows one tool at a time. It's showing ")
                            + panel.cards[0].displayName + "."
                          : ""
                    font.pointSize: Theme.caption
                    color: Theme.secondary
                }
            }
        }

        ColumnLayout {
            id: footer
            Layout.fillWidth: true
            spacing: 12

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.separator
            }

            Label {
                objectName: "freshness"
                visible: panel.hasLoaded && text !== ""
                Layout.fillWidth: true
                elide: Text.ElideRight
                readonly property bool stale: panel.model.lastUpdated > 0
                                              && (panel.model.lastRefreshFailed
                                                  || panel.clock - panel.model.lastUpdated
                                                     > 3 * panel.model.refreshInterval)
                text: panel.freshnessText()
                font.pointSize: Theme.caption
                color: stale ? Theme.orange : Theme.secondary
            }

            RowLayout {
                Layout.fillWidth: true
                Button {
                    objectName: "settingsButton"
                    text: qsTr("Settings…")
                    onClicked: panel.openSettings()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "quitButton"
                    text: qsTr("Quit")
                    onClicked: Qt.quit()
                }
            }
        }
    }
}
