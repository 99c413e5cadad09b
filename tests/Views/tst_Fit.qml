import QtQuick
import QtTest
import Kelvara.Fakes
import Kelvara.Views

// The panel and Settings at the desktop's font size and scale (ctest runs this file once
// per size and scale): in every state shown here, no text is wider than the item it is
// drawn in, nor reaches past the card, button or window around it, across or down.
TestCase {
    id: testCase
    name: "Fit"
    when: windowShown
    visible: true
    width: 1600
    height: 1600

    Component { id: fakeComponent; FakeModel {} }
    Component { id: menuComponent; MenuView {} }
    Component { id: settingsComponent; SettingsView {} }

    function isText(item) {
        return item.contentWidth !== undefined && typeof item.text === "string"
                && item.elide !== undefined
    }

    function isContainer(item) {
        return item.radius !== undefined || item.background !== undefined
    }

    function shownOnScreen(item, root) {
        for (let it = item; it && it !== root.parent; it = it.parent) {
            if (!it.visible || it.opacity === 0)
                return false
        }
        return true
    }

    property int textsChecked: 0

    function overflows(root) {
        let problems = []
        let visit = item => {
            if (isText(item) && item.text !== "" && shownOnScreen(item, root)) {
                ++textsChecked
                if (item.contentWidth > item.width + 1)
                    problems.push("'" + item.text + "' is " + Math.ceil(item.contentWidth)
                                  + " wide in " + Math.floor(item.width))
                for (let outer = item.parent; outer; outer = outer.parent) {
                    if (outer === root || isContainer(outer)) {
                        let box = item.mapToItem(outer, 0, 0, Math.min(item.width, item.contentWidth),
                                                 Math.min(item.height, item.contentHeight))
                        if (box.x < -1 || box.x + box.width > outer.width + 1
                                || box.y < -1 || box.y + box.height > outer.height + 1)
                            problems.push("'" + item.text + "' reaches past "
                                          + (outer === root ? "the window" : outer)
                                          + " (" + Math.round(box.x) + "…"
                                          + Math.round(box.x + box.width) + " of "
                                          + Math.round(outer.width) + " across, "
                                          + Math.round(box.y) + "…" + Math.round(box.y + box.height)
                                          + " of " + Math.round(outer.height) + " down)")
                    }
                    if (outer === root)
                        break
                }
            }
            for (let i = 0; i < item.children.length; ++i)
                visit(item.children[i])
        }
        visit(root)
        return problems
    }

    function check(component, configure, what) {
        let fake = createTemporaryObject(fakeComponent, testCase)
        configure(fake)
        let view = createTemporaryObject(component, testCase, {model: fake})
        verify(view)
        waitForRendering(view)
        textsChecked = 0
        let problems = overflows(view)
        verify(textsChecked >= 5, "the texts were found (" + textsChecked + ")")
        compare(problems, [], what + " at " + Qt.application.font.pointSize + " pt")
        verify(view.width <= 1600, "the window fits a screen")
    }

    function codex(fake, used) {
        return fake.snapshot("cx", {windowUsedPercent: used, weekUsedPercent: 58,
                                    windowResetsIn: 11100, weekResetsIn: 300000,
                                    weekTokens: 1234567890, todayTokens: 880000})
    }

    function test_panel_data() {
        return [
            {tag: "two tools, update offered", configure: fake => {
                fake.snapshots = [codex(fake, 27), fake.snapshot("cc", {windowResetsIn: 11100})]
                fake.meter = fake.connectedMeter(2, 5)
                fake.updateAvailable = true
            }},
            {tag: "legacy meter", configure: fake => {
                fake.snapshots = [fake.snapshot("cc"), codex(fake, 92)]
                fake.meter = fake.connectedMeter(1, 3)
            }},
            {tag: "loading", configure: fake => { fake.hasLoaded = false }},
            {tag: "nothing shown", configure: fake => { fake.snapshots = [] }},
        ]
    }

    function test_panel(data) {
        check(menuComponent, data.configure, "panel, " + data.tag)
    }

    function test_settings_data() {
        return [
            {tag: "current meter, update offered", configure: fake => {
                fake.meter = fake.connectedMeter(2, 5)
                fake.updateAvailable = true
                fake.launchAtLoginError = "Couldn't write ~/.config/autostart/kelvara.desktop: Permission denied"
            }},
            {tag: "legacy meter", configure: fake => {
                fake.meter = fake.connectedMeter(1, 3)
                fake.meterIsSilent = true
            }},
            {tag: "update failed", configure: fake => {
                fake.meter = fake.connectedMeter(2, 5)
                fake.meterUpdate = fake.meterUpdateState("failed", 0,
                    "The meter stopped answering while it was being updated. Unplug it, plug it back in and try again.")
            }},
            {tag: "no meter, one tool", configure: fake => {
                fake.installedTools = ["cc"]
            }},
        ]
    }

    function test_settings(data) {
        check(settingsComponent, data.configure, "settings, " + data.tag)
    }
}
