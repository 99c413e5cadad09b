import QtQuick
import QtTest
import Kelvara.Fakes
import Kelvara.Views

TestCase {
    id: testCase
    name: "ToolCard"
    when: windowShown
    visible: true
    width: 400
    height: 400

    Component { id: fakeComponent; FakeModel {} }
    Component { id: cardComponent; ToolCard { width: 292 } }

    property var fake: fakeComponent.createObject(testCase)

    function card(fields) {
        let item = createTemporaryObject(cardComponent, testCase,
                                         {readout: fake.card("cx", fields)})
        verify(item)
        return item
    }

    function text(item, objectName) {
        return findChild(item, objectName).text
    }

    // Friday 18 December 2026, 14:02 UTC (the tests run with TZ=UTC).
    readonly property real fixedNow: 1797602520

    function init() {
        TokenFormat.referenceTime = fixedNow
    }

    function cleanup() {
        TokenFormat.referenceTime = 0
    }

    // One rule everywhere: normal below 80% used, warning from 80, critical from 95 and when
    // used up; the card takes the level of the limit nearest to running out.
    function test_severity_data() {
        return [
            {tag: "79 used", window: 79, week: null, label: "21% left of 5-hour limit",
             windowTint: "accent", card: "normal"},
            {tag: "80 used", window: 80, week: null, label: "20% left of 5-hour limit",
             windowTint: "orange", card: "warning"},
            {tag: "94 used", window: 94, week: null, label: "6% left of 5-hour limit",
             windowTint: "orange", card: "warning"},
            {tag: "95 used", window: 95, week: null, label: "5% left of 5-hour limit",
             windowTint: "red", card: "critical"},
            {tag: "used up", window: 100, week: null, label: "Blocked until 18:40 · 5-hour limit",
             windowTint: "red", card: "critical", detail: "Resets in 4h 38m"},
            {tag: "the week is nearer", window: 10, week: 85, label: "90% left of 5-hour limit",
             windowTint: "accent", weekTint: "orange", card: "warning", weekFirst: true},
            {tag: "week used up", window: 10, week: 100, label: "90% left of 5-hour limit",
             windowTint: "accent", weekTint: "red", card: "critical",
             weekLabel: "Blocked until Tue 09:12 · weekly limit", weekFirst: true},
            {tag: "as used", window: 80, week: 30, used: true, label: "80% used of 5-hour limit",
             windowTint: "orange", weekTint: "accent", card: "warning",
             weekLabel: "30% used of weekly limit"},
        ]
    }

    function tint(name) {
        return name === "red" ? Theme.red : name === "orange" ? Theme.orange : Theme.accent
    }

    function test_severity(data) {
        fake.settings.showsUsageAsUsed = data.used === true
        let c = card({windowUsedPercent: data.window, windowResetsIn: 4 * 3600 + 38 * 60,
                      weekUsedPercent: data.week, weekResetsIn: 4 * 86400 - 4 * 3600 - 50 * 60})
        let bar = findChild(c, "limitBar")
        verify(bar.visible)
        verify(!findChild(c, "windowRow").visible)
        compare(text(c, "limitLabel"), data.label)
        compare(bar.value, data.used ? data.window : 100 - data.window)
        if (data.detail)
            compare(text(c, "limitDetail"), data.detail)
        if (data.week !== null) {
            // The limit that binds is read first.
            let first = findChild(c, data.weekFirst ? "weekLabel" : "limitLabel")
            let second = findChild(c, data.weekFirst ? "limitLabel" : "weekLabel")
            verify(first.mapToItem(c, 0, 0).y < second.mapToItem(c, 0, 0).y, "binding limit first")
        }
        verify(Qt.colorEqual(bar.tint, tint(data.windowTint)), "5-hour bar " + bar.tint)
        compare(findChild(c, "weekBar").visible, data.week !== null)
        if (data.weekTint)
            verify(Qt.colorEqual(findChild(c, "weekBar").tint, tint(data.weekTint)))
        if (data.weekLabel)
            compare(text(c, "weekLabel"), data.weekLabel)
        compare(c.severity, data.card)
        compare(c.border.width > 0, data.card !== "normal")
    }

    function test_windowRow_data() {
        return [
            {tag: "active", resetsIn: 7440, value: "1.8M · resets in 2h 4m, at 16:06"},
            {tag: "just reset", resetsIn: 0, value: "1.8M · resets in 0m, at 14:02"},
            {tag: "not active", resetsIn: -1, value: "Not active"},
        ]
    }

    function test_windowRow(data) {
        let c = card({windowUsedPercent: null, windowTokens: 1834000, windowResetsIn: data.resetsIn})
        let row = findChild(c, "windowRow")
        verify(row.visible)
        verify(!findChild(c, "limitBar").visible)
        compare(row.label, "5-hour window")
        compare(row.value, data.value)
    }

    // A tool that records no limits: no bars, no window, and the card says why.
    function test_aToolWithoutLimits() {
        let c = createTemporaryObject(cardComponent, testCase,
                                      {readout: fake.card("pi", {todayTokens: 42000})})
        verify(c)
        verify(!findChild(c, "windowLimit").visible)
        verify(!findChild(c, "weekLimit").visible)
        verify(!findChild(c, "windowRow").visible)
        verify(findChild(c, "noLimitsText").visible)
        compare(text(c, "noLimitsText"), "pi records no rate limits: tokens only")
        verify(!findChild(card({}), "noLimitsText").visible)
    }

    function test_resetTimes_data() {
        return [
            {tag: "5-hour, later today", window: 40, resetsIn: 5400, week: null,
             detail: "Resets in 1h 30m, at 15:32", weekDetail: ""},
            {tag: "5-hour and week", window: 40, resetsIn: 5400, week: 58,
             detail: "Resets in 1h 30m, at 15:32", weekDetail: "Resets Tue 09:12, in 3d 19h"},
            {tag: "weekly-only plan", window: null, resetsIn: -1, week: 62,
             detail: "", weekDetail: "Resets Tue 09:12, in 3d 19h"},
            {tag: "reset unknown", window: 40, resetsIn: -1, week: null, detail: "",
             weekDetail: ""},
        ]
    }

    function test_resetTimes(data) {
        let c = card({windowUsedPercent: data.window, windowResetsIn: data.resetsIn,
                      weekUsedPercent: data.week, weekResetsIn: 4 * 86400 - 4 * 3600 - 50 * 60})
        compare(findChild(c, "windowLimit").visible, data.window !== null)
        compare(findChild(c, "weekLimit").visible, data.week !== null)
        // A weekly-only plan shows the weekly bar alone, no estimated window.
        compare(findChild(c, "windowRow").visible, false)
        if (data.window !== null)
            compare(text(c, "limitDetail"), data.detail)
        if (data.week !== null)
            compare(text(c, "weekDetail"), data.weekDetail)
    }

    function test_pace_data() {
        return [
            // An hour and a half in, 84% used: the rest goes in 17 minutes.
            {tag: "runs out first", used: 84, resetsIn: 12600, pace: "at this pace: limit at 14:19"},
            {tag: "lasts to the reset", used: 20, resetsIn: 12600, pace: ""},
            {tag: "first tenth of the window", used: 9, resetsIn: 17000, pace: ""},
            {tag: "used up", used: 100, resetsIn: 600, pace: ""},
        ]
    }

    function test_pace(data) {
        let c = card({windowUsedPercent: data.used, windowResetsIn: data.resetsIn})
        let pace = findChild(c, "limitPace")
        compare(pace.text, data.pace)
        compare(pace.visible, data.pace !== "")
    }

    // The seven days as bars, today last, the busiest marked; a click opens the details.
    function test_weekChart() {
        let c = card({days: [100, 0, 900, 300, 900, 50, 200], busiestDay: "Sun",
                      lifetimeTokens: 412700000, since: "Jun_2026",
                      lastActivity: fixedNow - 95})
        let bars = []
        for (let k = 0; k < 7; ++k)
            bars.push(findChild(c, "dayBar" + k))
        tryVerify(() => bars[2].height > 20)
        fuzzyCompare(bars[4].height, bars[2].height, 0.5, "equal days, equal bars")
        verify(bars[6].height < bars[2].height / 3)
        verify(Qt.colorEqual(bars[2].color, Theme.accent), "the first of the busiest is marked")
        verify(!Qt.colorEqual(bars[4].color, Theme.accent))
        verify(!findChild(c, "details").visible)

        let chart = findChild(c, "weekChart")
        mouseClick(chart)
        tryVerify(() => findChild(c, "details").visible)
        compare(findChild(c, "allTimeRow").value, "413M since Jun 2026")
        compare(findChild(c, "busiestRow").value, "Sun · 900")
        compare(findChild(c, "lastActivityRow").value, "14:00")

        // Keyboard: focus shows today's value, Left the day before, Return closes.
        chart.forceActiveFocus()
        compare(findChild(c, "dayValue").text, "Today · 200")
        keyClick(Qt.Key_Left)
        compare(findChild(c, "dayValue").text, "Thu · 50")
        keyClick(Qt.Key_Return)
        verify(!findChild(c, "details").visible)
    }

    function test_oldSessionSaysWhenItWas_data() {
        return [
            {tag: "active", ago: 600, session: true, label: ""},
            {tag: "yesterday", ago: 30 * 3600, session: false, label: "Last session · 30 hours ago"},
            {tag: "13 months", ago: 396 * 86400, session: false,
             label: "Last session · 13 months ago"},
            {tag: "never", ago: null, session: true, label: ""},
        ]
    }

    function test_oldSessionSaysWhenItWas(data) {
        let c = card({sessionTokens: 14500000,
                      lastActivity: data.ago === null ? null : fixedNow - data.ago})
        compare(findChild(c, "sessionFigure").visible, data.session)
        let row = findChild(c, "lastSessionRow")
        compare(row.visible, !data.session)
        if (!data.session) {
            compare(row.label, data.label)
            compare(row.value, "14.5M")
        }
    }

    function test_cutShortDetailShowsWholeInTooltip() {
        let c = card({windowUsedPercent: 40, windowResetsIn: 5400, weekUsedPercent: 58})
        c.width = Theme.em * 8
        let detail = findChild(c, "limitDetail")
        tryVerify(() => detail.truncated, 1000, "a narrow card cuts the detail short")
        verify(detail.contentWidth <= detail.width + 1)
        verify(!detail.showsWhole)
        mouseMove(detail, 5, 5)
        tryVerify(() => detail.showsWhole, 2000)
    }

    function test_figures() {
        let c = card({todayTokens: 999, sessionTokens: 10500, weekTokens: 1234567890})
        compare(text(findChild(c, "todayFigure"), "figureLabel"), "Today")
        compare(text(findChild(c, "todayFigure"), "figureValue"), "999")
        compare(text(findChild(c, "sessionFigure"), "figureLabel"), "Session")
        compare(text(findChild(c, "sessionFigure"), "figureValue"), "11K")
        compare(text(findChild(c, "weekFigure"), "figureLabel"), "7 days")
        compare(text(findChild(c, "weekFigure"), "figureValue"), "1.23B")
        compare(text(c, "toolName"), "Codex")
        let today = findChild(c, "todayFigure")
        let week = findChild(c, "weekFigure")
        tryVerify(() => today.width > 60, 1000, "the figures fill the row")
        fuzzyCompare(today.width, week.width, 1, "the three figures share the row equally")
    }

    // Reported figures older than ten minutes say when they were observed.
    function test_asOf_data() {
        const now = 1797620000
        return [
            {tag: "an hour old", now: now, at: now - 3600, window: 40, week: 12, shown: true},
            {tag: "five minutes old", now: now, at: now - 300, window: 40, week: 12, shown: false},
            {tag: "weekly only, old", now: now, at: now - 3600, window: null, week: 12, shown: true},
            {tag: "never observed", now: now, at: null, window: 40, week: 12, shown: false},
            {tag: "estimated window", now: now, at: now - 3600, window: null, week: null,
             shown: false},
        ]
    }

    function test_asOf(data) {
        TokenFormat.referenceTime = data.now
        fake.now = data.now
        let c = card({windowUsedPercent: data.window, weekUsedPercent: data.week,
                      limitsObservedAt: data.at})
        let label = findChild(c, "asOfText")
        compare(label.visible, data.shown)
        if (data.shown)
            compare(label.text, "as of " + Qt.formatDateTime(new Date(data.at * 1000), "HH:mm"))
        TokenFormat.referenceTime = 0
        fake.now = fixedNow
    }
}
