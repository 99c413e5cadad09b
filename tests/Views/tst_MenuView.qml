import QtQuick
import QtTest
import Kelvara.Fakes
import Kelvara.Views

TestCase {
    id: testCase
    name: "MenuView"
    when: windowShown
    visible: true
    width: 400
    height: 600

    Component { id: fakeComponent; FakeModel {} }
    Component { id: viewComponent; MenuView {} }

    property var fake
    property var view

    function init() {
        fake = createTemporaryObject(fakeComponent, testCase)
        view = createTemporaryObject(viewComponent, testCase, {model: fake})
        verify(view)
    }

    function shown(objectName) {
        let item = findChild(view, objectName)
        verify(item, objectName + " exists")
        return item.visible
    }

    function cards() {
        return ["cc", "cx"].filter(t => {
            let card = findChild(view, "toolCard_" + t)
            return card && card.visible
        })
    }

    // Says how fresh the figures are, and when they stopped being fresh.
    function test_freshness_data() {
        const now = 1797602520  // 14:02 UTC
        return [
            {tag: "just refreshed", at: now - 5, failed: false, text: "Updated 5 s ago", stale: false},
            {tag: "before the first figures", at: 0, failed: false, text: "", stale: false},
            {tag: "three cycles late", at: now - 16, failed: false,
             text: "Not updated since 14:01", stale: true},
            {tag: "the last refresh failed", at: now - 70, failed: true,
             text: "The last refresh failed · figures from 14:00", stale: true},
        ]
    }

    function test_freshness(data) {
        TokenFormat.referenceTime = 1797602520
        fake.snapshots = [fake.snapshot("cx")]
        fake.lastUpdated = data.at
        fake.lastRefreshFailed = data.failed
        view.live = true
        view.clock = TokenFormat.now()
        let label = findChild(view, "freshness")
        compare(label.text, data.text)
        compare(label.visible, data.text !== "")
        compare(label.stale, data.stale)
        // Unfocused, a fresh figure names its time instead of counting seconds.
        view.live = false
        if (data.text.startsWith("Updated"))
            compare(label.text, "Updated at 14:01")
        TokenFormat.referenceTime = 0
    }

    function test_width() {
        compare(view.width, Math.ceil(Theme.em * 20), "the width follows the desktop's font")
        verify(view.height > 0)
    }

    // On a short screen the cards scroll and the footer stays inside the panel; with room to
    // spare nothing scrolls.
    function test_panelNeverExceedsTheScreen_data() {
        return [{tag: "short screen", limit: 300}, {tag: "room to spare", limit: 5000}]
    }

    function test_panelNeverExceedsTheScreen(data) {
        fake.snapshots = [fake.snapshot("cc"), fake.snapshot("cx")]
        fake.updateAvailable = true
        const natural = view.implicitHeight
        view.maximumHeight = data.limit
        let scroller = findChild(view, "cardScroller")
        const squeezed = natural > data.limit
        compare(scroller.scrolls, squeezed)
        verify(view.height <= Math.max(data.limit, natural) + 1)
        if (squeezed)
            verify(view.height <= data.limit + 1, "panel " + view.height + " fits " + data.limit)
        else
            compare(view.height, natural)
        for (const name of ["settingsButton", "quitButton", "freshness"]) {
            let item = findChild(view, name)
            let box = item.mapToItem(view, 0, 0, item.width, item.height)
            verify(box.y >= 0 && box.y + box.height <= view.height, name + " is in view")
        }
        // The last card can be scrolled to.
        let card = findChild(view, "toolCard_cx")
        let flick = scroller.contentItem
        if (squeezed) {
            flick.contentY = flick.contentHeight - flick.height
            let box = card.mapToItem(scroller, 0, 0, card.width, card.height)
            verify(box.y + box.height <= scroller.height + 1, "the last card scrolls into view")
        }
    }

    function test_loadingShowsOnlyTheLoadingRow() {
        fake.hasLoaded = false
        fake.snapshots = [fake.snapshot("cc"), fake.snapshot("cx")]
        fake.meter = fake.connectedMeter(1, 3)
        verify(shown("loadingRow"))
        verify(!shown("emptyText"))
        compare(cards(), [])
        verify(!shown("totalRow"))
        verify(!shown("meterNote"))
        verify(shown("settingsButton"))
        fake.hasLoaded = true
        verify(!shown("loadingRow"))
        compare(cards(), ["cc", "cx"])
    }

    function test_emptyText() {
        fake.snapshots = []
        verify(shown("emptyText"))
        compare(findChild(view, "emptyText").text,
                "No tools are being shown. Choose which to show in Settings.")
        fake.installedTools = []
        // Every tool of the table, where it keeps its logs (or its database).
        const empty = findChild(view, "emptyText").text
        verify(empty.startsWith("No usage found yet. Kelvara looks for the tools' logs in "
                                + "~/.claude/projects, ~/.config/claude/projects, "
                                + "~/.codex/sessions, ~/.codex/archived_sessions, "), empty)
        for (const place of ["~/.pi/agent/sessions", "~/.copilot/session-state",
                             "~/.local/share/kilo/kilo.db."])
            verify(empty.indexOf(place) > 0, place)
        verify(!shown("loadingRow"))
        verify(!shown("totalRow"))
    }

    function test_oneCard() {
        fake.snapshots = [fake.snapshot("cx")]
        fake.meter = fake.connectedMeter(1, 3)
        compare(cards(), ["cx"])
        verify(!findChild(view, "toolCard_cx").isHome)
        verify(!shown("homeBadge"))
        verify(!shown("totalRow"))
        verify(!shown("meterNote"))
    }

    function test_twoCards() {
        fake.meter = fake.connectedMeter(1, 3)
        fake.snapshots = [fake.snapshot("cx", {todayTokens: 880000}),
                          fake.snapshot("cc", {todayTokens: 2460000})]
        compare(cards(), ["cc", "cx"])
        let first = findChild(view, "toolCard_cx")
        let second = findChild(view, "toolCard_cc")
        verify(first.isHome)
        verify(findChild(first, "homeBadge").visible)
        verify(!second.isHome)
        verify(!findChild(second, "homeBadge").visible)
        tryVerify(() => first.y < second.y, 1000, "cards keep the model's order")
        verify(shown("totalRow"))
        compare(findChild(view, "totalRow").label, "All tools today")
        compare(findChild(view, "totalRow").value, "3.3M")
        // Without a meter nothing is on it.
        fake.meter = fake.noMeter()
        verify(!first.isHome)
        verify(!findChild(first, "homeBadge").visible)
    }

    // New figures for the same tools reach the cards already made; a new order moves the
    // figures between them.
    function test_newFiguresUpdateTheCardsInPlace() {
        fake.snapshots = [fake.snapshot("cx", {todayTokens: 880000, days: [1, 2, 3, 4, 5, 6, 7]}),
                          fake.snapshot("cc", {todayTokens: 2460000})]
        let first = findChild(view, "toolCard_cx")
        let bar = findChild(first, "dayBar6")
        const barHeight = bar.height
        fake.snapshots = [fake.snapshot("cx", {todayTokens: 990000, days: [7, 6, 5, 4, 3, 2, 1]}),
                          fake.snapshot("cc", {todayTokens: 2460000})]
        verify(findChild(view, "toolCard_cx") === first, "the same card")
        verify(findChild(first, "dayBar6") === bar, "the same bar")
        compare(findChild(first, "todayFigure").value, 990000)
        verify(bar.height < barHeight, "today's bar is lower")
        fake.meter = fake.connectedMeter(1, 3)
        compare(findChild(view, "totalRow").value, "3.5M")
        fake.snapshots = [fake.snapshot("cc", {todayTokens: 2460000}),
                          fake.snapshot("cx", {todayTokens: 990000})]
        verify(first.isHome)
        compare(first.objectName, "toolCard_cc")
        compare(findChild(first, "todayFigure").value, 2460000)
        fake.snapshots = [fake.snapshot("cx")]
        compare(cards(), ["cx"])
    }

    function test_meterNote_data() {
        return [
            {tag: "legacy meter, two tools", firmware: 1, count: 2, note: true},
            {tag: "firmware 0", firmware: 0, count: 2, note: true},
            {tag: "current meter", firmware: 2, count: 2, note: false},
            {tag: "no meter", firmware: null, count: 2, note: false},
            {tag: "legacy meter, one tool", firmware: 1, count: 1, note: false},
        ]
    }

    function test_meterNote(data) {
        let all = [fake.snapshot("cc"), fake.snapshot("cx")]
        fake.snapshots = all.slice(0, data.count)
        if (data.firmware !== null)
            fake.meter = fake.connectedMeter(data.firmware, 3)
        compare(shown("meterNote"), data.note)
        if (data.note)
            compare(findChild(view, "meterNote").text,
                    "This meter's software shows one tool at a time. It's showing Claude Code.")
    }

    function test_bannerFollowsUpdateAvailable() {
        fake.meter = fake.connectedMeter(2, 5)
        verify(!shown("updateBanner"))
        fake.updateAvailable = true
        verify(shown("updateBanner"))
        fake.hasLoaded = false
        verify(shown("updateBanner"), "shown while loading too")
    }

    function test_headingOnlyInTheTraysPanel() {
        verify(shown("heading"))
        fake.hasTray = false
        verify(!shown("heading"), "a window's title bar already says Kelvara")
    }

    function test_keys() {
        let closes = 0
        view.panelCloseRequested.connect(() => ++closes)
        view.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        compare(closes, 1)
        findChild(view, "settingsButton").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        compare(fake.log, ["show settings"])
    }

    function test_meterStatusLabel() {
        let text = findChild(view, "statusText")
        compare(text.text, "No meter connected")
        fake.meter = fake.connectedMeter(2, 7)
        compare(text.text, "Meter connected")
        fake.meter = fake.connectedMeter(1, 3)
        compare(text.text, "Meter with older software")
    }

    function test_settingsButtonsClosePanelFirst_data() {
        return [{tag: "Settings…", button: "settingsButton"}, {tag: "Update…", button: "updateButton"}]
    }

    function test_settingsButtonsClosePanelFirst(data) {
        fake.updateAvailable = true
        view.panelCloseRequested.connect(() => fake.log = fake.log.concat(["close panel"]))
        let button = findChild(view, data.button)
        mouseClick(button)
        compare(fake.log, ["close panel", "show settings"])
    }
}
