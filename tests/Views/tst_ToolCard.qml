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
                                         {snapshot: fake.snapshot("cx", fields)})
        verify(item)
        return item
    }

    function text(item, objectName) {
        return findChild(item, objectName).text
    }

    function test_limitBar_data() {
        return [
            {tag: "89 used", used: 89, label: "11% left of 5-hour limit", orange: false},
            {tag: "90 used", used: 90, label: "10% left of 5-hour limit", orange: true},
            {tag: "none used", used: 0, label: "100% left of 5-hour limit", orange: false},
        ]
    }

    function test_limitBar(data) {
        let c = card({windowUsedPercent: data.used})
        let bar = findChild(c, "limitBar")
        verify(bar.visible)
        verify(!findChild(c, "windowRow").visible)
        compare(text(c, "limitLabel"), data.label)
        compare(bar.value, 100 - data.used)
        compare(bar.to, 100)
        compare(Qt.colorEqual(bar.tint, Theme.orange), data.orange)
        compare(Qt.colorEqual(bar.tint, Theme.accent), !data.orange)
    }

    function test_windowRow_data() {
        return [
            {tag: "active", resetsIn: 7440, value: "1.8M · resets in 2h 4m"},
            {tag: "just reset", resetsIn: 0, value: "1.8M · resets in 0m"},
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

    function test_limitDetail_data() {
        return [
            {tag: "both", resetsIn: 5400, week: 58, detail: "Resets in 1h 30m · 42% left this week"},
            {tag: "reset only", resetsIn: 5400, week: null, detail: "Resets in 1h 30m"},
            {tag: "week only", resetsIn: -1, week: 100, detail: "0% left this week"},
            {tag: "neither", resetsIn: -1, week: null, detail: ""},
        ]
    }

    function test_limitDetail(data) {
        let c = card({windowUsedPercent: 40, windowResetsIn: data.resetsIn,
                      weekUsedPercent: data.week})
        let detail = findChild(c, "limitDetail")
        compare(detail.text, data.detail)
        compare(detail.visible, data.detail !== "")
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
        compare(detail.text, "Resets in 1h 30m · 42% left this week")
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
}
