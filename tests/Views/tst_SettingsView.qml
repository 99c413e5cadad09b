import QtQuick
import QtTest
import Kelvara.Fakes
import Kelvara.Views

TestCase {
    id: testCase
    name: "SettingsView"
    when: windowShown
    visible: true
    width: 440
    height: 1200

    Component { id: fakeComponent; FakeModel {} }
    Component { id: settingsComponent; SettingsView {} }

    property var fake
    property var view

    function init() {
        fake = createTemporaryObject(fakeComponent, testCase)
    }

    function open() {
        view = createTemporaryObject(settingsComponent, testCase, {model: fake})
        verify(view)
        // Wrapped texts take their height once laid out: clicks go where the user sees rows.
        waitForRendering(view)
        return view
    }

    function item(objectName) {
        let found = findChild(view, objectName)
        verify(found, objectName + " exists")
        return found
    }

    function test_width() {
        open()
        compare(view.width, Math.ceil(Theme.em * 28), "the width follows the desktop's font")
        verify(view.height > 0)
    }

    function test_toolNotInstalled() {
        fake.installedTools = ["cc"]
        open()
        compare(findChild(item("toolRow_cc"), "foundText").text, "Found on this computer")
        compare(findChild(item("toolRow_cx"), "foundText").text, "Not found on this computer")
        compare(findChild(item("toolRow_cc"), "foldersText").text,
                "Reads ~/.claude/projects and ~/.config/claude/projects")
        compare(findChild(item("toolRow_cx"), "foldersText").text,
                "Looked in ~/.codex/sessions and ~/.codex/archived_sessions")
        verify(item("toolSwitch_cc").enabled)
        verify(!item("toolSwitch_cx").enabled)
        verify(item("toolSwitch_cx").checked, "still shown from an earlier run")
        mouseClick(item("toolSwitch_cx"))
        compare(fake.settings.shownTools, ["cc", "cx"])
        compare(fake.refreshCount, 0)
    }

    function test_switchingToolOffUpdatesPickerAndRefreshes() {
        open()
        compare(item("toolPicker").model, ["Claude Code", "Codex"])
        mouseClick(item("toolSwitch_cc"))
        compare(fake.settings.shownTools, ["cx"])
        compare(item("toolPicker").model, ["Codex"])
        compare(item("toolPicker").currentIndex, 0,
                "a pinned tool that is not shown gives way to a shown one")
        compare(item("toolPicker").currentText, "Codex")
        compare(fake.refreshCount, 1)
        verify(!item("toolSwitch_cc").checked)
        mouseClick(item("toolSwitch_cc"))
        verify(item("toolSwitch_cc").checked)
        compare(fake.settings.shownTools, ["cc", "cx"])
        compare(fake.refreshCount, 2)
    }

    function test_homeScreenChoices() {
        open()
        verify(item("toolPicker").enabled)
        compare(fake.refreshCount, 0, "opening the window refreshes nothing")
        mouseClick(item("followChoice"))
        verify(fake.settings.followsActiveTool)
        verify(!item("toolPicker").enabled)
        compare(fake.refreshCount, 1)
        mouseClick(item("oneToolChoice"))
        verify(!fake.settings.followsActiveTool)
        verify(item("toolPicker").enabled)
        verify(item("oneToolChoice").checked)
        verify(!item("followChoice").checked)
        compare(fake.refreshCount, 2)
        // The arrow keys move the choice and the focus, as in any radio group.
        item("oneToolChoice").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Down)
        verify(fake.settings.followsActiveTool)
        verify(item("followChoice").activeFocus)
        keyClick(Qt.Key_Up)
        verify(!fake.settings.followsActiveTool)
        verify(item("oneToolChoice").checked)
    }

    function test_pinnedToolPicker() {
        open()
        let picker = item("toolPicker")
        compare(picker.currentIndex, 0)
        picker.activated(1)
        compare(fake.settings.pinnedTool, "cx")
        compare(fake.refreshCount, 1)
        compare(picker.currentIndex, 1)
        fake.settings.pinnedTool = "cc"
        compare(picker.currentIndex, 0, "the picker follows the setting")
    }

    function test_noTrayNoTraySwitch() {
        open()
        verify(item("menuBarRow").visible)
        fake.hasTray = false
        verify(!item("menuBarRow").visible)
    }

    // Offered, updating, restarting, done: Settings keeps its height.
    function test_heightKeptThroughAnUpdate() {
        open()
        fake.meter = fake.connectedMeter(2, 5)
        fake.updateAvailable = true
        waitForRendering(view)
        let height = view.height
        fake.updateAvailable = false
        for (let state of ["updating", "restarting", "finished"]) {
            fake.meterUpdate = fake.meterUpdateState(state, 0.5)
            waitForRendering(view)
            compare(view.height, height, state)
        }
    }

    function test_shortWindowScrollsToTheFocus() {
        open()
        view.height = 200
        let scroller = item("scroller")
        compare(scroller.contentY, 0)
        item("loginSwitch").forceActiveFocus(Qt.TabFocusReason)
        verify(scroller.contentY > 0, "scrolled down to the focused switch")
        let box = item("loginSwitch").mapToItem(view, 0, 0)
        verify(box.y >= 0 && box.y + item("loginSwitch").height <= 200, "in sight")
        item("toolSwitch_cc").forceActiveFocus(Qt.TabFocusReason)
        box = item("toolSwitch_cc").mapToItem(view, 0, 0)
        verify(box.y >= 0 && box.y + item("toolSwitch_cc").height <= 200, "and back up")
    }

    function test_keys() {
        open()
        view.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        compare(fake.log, ["close settings"])
        fake.meter = fake.connectedMeter(2, 7)
        item("testPatternButton").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        verify(fake.testPatternCallback, "Return pressed the focused button")
    }

    function test_menuBarSwitch() {
        open()
        let toggle = item("menuBarSwitch")
        verify(toggle.checked)
        mouseClick(toggle)
        verify(!fake.settings.showsUsageInTray)
        fake.settings.showsUsageInTray = true
        verify(toggle.checked)
    }

    // One switch for the wording of every limit; the thresholds' note follows it.
    function test_usedSwitch() {
        open()
        let toggle = item("usedSwitch")
        verify(!toggle.checked, "left unless the user says otherwise")
        compare(item("thresholdsNote").text,
                "Limits turn orange when 20% is left and red when 5% is left.")
        mouseClick(toggle)
        verify(fake.settings.showsUsageAsUsed)
        compare(item("thresholdsNote").text, "Limits turn orange from 80% used and red from 95% used.")
        // The cards follow at once.
        fake.snapshots = [fake.snapshot("cx", {windowUsedPercent: 82, windowResetsIn: 3600})]
        compare(fake.cards[0].fiveHourLimit.headline, "82% used of 5-hour limit")
        fake.settings.showsUsageAsUsed = false
        compare(fake.cards[0].fiveHourLimit.headline, "18% left of 5-hour limit")
    }

    function test_metrics() {
        open()
        compare(item("metricsRow").children[0].text, "Serve Prometheus metrics at 127.0.0.1:9464")
        verify(!item("metricsSwitch").checked, "off unless the user turns it on")
        verify(!item("metricsError").visible)
        mouseClick(item("metricsSwitch"))
        verify(fake.settings.metricsEnabled)
        fake.settings.metricsEnabled = false
        verify(!item("metricsSwitch").checked)
    }

    // The thresholds have their controls; a change applies at once, and the warning stays
    // below the critical one.
    function test_thresholds() {
        open()
        let warning = item("warningSpin")
        let critical = item("criticalSpin")
        compare(warning.value, 80)
        compare(critical.value, 95)
        compare(warning.to, 94)
        warning.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Down)
        compare(fake.settings.warningThreshold, 79)
        compare(item("thresholdsNote").text,
                "Limits turn orange when 21% is left and red when 5% is left.")
        critical.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Up)
        compare(fake.settings.criticalThreshold, 96)
        compare(critical.from, 80)
    }

    function test_history() {
        open()
        verify(item("keepHistorySwitch").checked, "kept unless the user says otherwise")
        verify(!item("historyNotice").visible)
        mouseClick(item("keepHistorySwitch"))
        verify(!fake.settings.keepsUsageHistory)
        verify(!item("keepHistorySwitch").checked)
        // Forgetting asks first, naming what goes; Cancel (which has the focus) keeps it all.
        mouseClick(item("forgetHistoryButton"))
        compare(fake.forgetHistoryCount, 0)
        verify(item("forgetConfirmation").visible)
        verify(item("forgetConfirmationText").text.indexOf("all-time totals") >= 0)
        verify(item("cancelForgetButton").activeFocus)
        keyClick(Qt.Key_Return)
        compare(fake.forgetHistoryCount, 0)
        verify(!item("forgetConfirmation").visible)
        mouseClick(item("forgetHistoryButton"))
        mouseClick(item("confirmForgetButton"))
        compare(fake.forgetHistoryCount, 1)
        verify(!item("forgetConfirmation").visible)
        fake.historyNotice = "The history of your usage was forgotten."
        verify(item("historyNotice").visible)
        compare(item("historyNotice").text, "The history of your usage was forgotten.")
    }

    function test_refusedLoginShowsError() {
        fake.refusesLogin = true
        open()
        let toggle = item("loginSwitch")
        verify(!item("loginError").visible)
        mouseClick(toggle)
        compare(fake.loginRequests, [true])
        verify(!toggle.checked, "shows the desktop's value, not the one asked for")
        fake.launchAtLoginError = "Permission denied"
        verify(item("loginError").visible)
        compare(item("loginError").text, "Permission denied")
        verify(Qt.colorEqual(item("loginError").color, Theme.red))
        fake.refusesLogin = false
        mouseClick(toggle)
        verify(toggle.checked)
    }

    function test_failedSaveSaysWhyAndShowsTheSavedValue() {
        fake.settingsWriteError = "Read-only file system"
        open()
        let line = item("saveError")
        verify(!line.visible)
        let toggle = item("menuBarSwitch")
        mouseClick(toggle)
        verify(toggle.checked, "the switch shows what is saved")
        verify(fake.settings.showsUsageInTray)
        verify(line.visible)
        compare(line.text, "Kelvara could not save your settings: Read-only file system")
        mouseClick(item("toolSwitch_cc"))
        verify(item("toolSwitch_cc").checked)
        compare(fake.settings.shownTools, ["cc", "cx"])

        fake.settingsWriteError = ""
        mouseClick(toggle)
        verify(!toggle.checked)
        verify(!fake.settings.showsUsageInTray)
        verify(!line.visible, "gone once a change is saved")
    }

    function test_meterSection() {
        open()
        verify(item("meterCheck").visible)
        compare(item("meterCheck").note, "", "a new meter check has no note")
        verify(item("homeScreenOptions").showsLabels)
        tryVerify(() => item("meterCheck").y < item("homeScreenOptions").y)
    }

    // How to let Kelvara see Claude Code's limits: the exact line, a copy of it on the
    // clipboard, and when they last came in.
    function test_claudeLimitsHelp() {
        open()
        const snippet = '"statusLine": {"type": "command", "command": "' + fake.cliCommand
                        + ' statusline"}'
        compare(item("claudeLimitsSnippet").text, snippet)
        verify(item("claudeLimitsChain").text.indexOf(fake.cliCommand + " statusline -- ") >= 0)
        compare(item("claudeLimitsLastSeen").text,
                "Claude Code has not reported its limits to Kelvara yet.")
        mouseClick(item("copySnippetButton"))
        compare(fake.copiedTexts, [snippet])
        compare(item("copySnippetButton").text, "Copied")
        tryCompare(item("copySnippetButton"), "text", "Copy", 3000, "back to Copy")
        // Where Claude Code is not installed there is nothing to set up.
        fake.installedTools = ["cx"]
        verify(!item("claudeLimitsHelp").visible)
        fake.installedTools = ["cc", "cx"]

        TokenFormat.referenceTime = 1797620000
        fake.claudeLimitsObservedAt = 1797620000 - 120
        compare(item("claudeLimitsLastSeen").text,
                "Claude Code last reported its limits at "
                + Qt.formatDateTime(new Date((1797620000 - 120) * 1000), "HH:mm") + ".")
        TokenFormat.referenceTime = 0
    }
}
