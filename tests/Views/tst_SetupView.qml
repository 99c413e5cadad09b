import QtQuick
import QtTest
import Kelvara.Fakes
import Kelvara.Views

TestCase {
    id: testCase
    name: "SetupView"
    when: windowShown
    visible: true
    width: 440
    height: 420

    Component { id: fakeComponent; FakeModel {} }
    Component { id: setupComponent; SetupView {} }

    property var fake
    property var setup

    function init() {
        fake = createTemporaryObject(fakeComponent, testCase)
        setup = createTemporaryObject(setupComponent, testCase, {model: fake})
        setup.forceActiveFocus()
    }

    function text(objectName) {
        return findChild(setup, objectName).text
    }

    function test_size() {
        compare(setup.width, Math.ceil(Theme.em * 28), "the width follows the desktop's font")
        let height = setup.height
        verify(height >= Theme.em * 21)
        compare(setup.step, 0, "a new setup starts with the tools")
        for (let step = 1; step < setup.stepCount; ++step) {
            setup.step = step
            compare(setup.height, height, "the same height on every step")
        }
    }

    function test_steps_data() {
        return [
            {tag: "tools", step: 0, number: "Step 1 of 4", title: "Choose what to show",
             explanation: "Kelvara reads usage from each tool's own files on this computer. Nothing leaves this computer.",
             back: false, primary: "Continue", content: "toolOptions"},
            {tag: "meter", step: 1, number: "Step 2 of 4", title: "Connect your meter",
             explanation: "The meter gets its numbers over the USB cable.",
             back: true, primary: "Skip for Now", content: "meterCheck"},
            {tag: "home screen", step: 2, number: "Step 3 of 4", title: "Choose the home screen",
             explanation: "The home screen is what the meter shows first. Press its button to see the rest.",
             back: true, primary: "Continue", content: "homeScreenOptions"},
            {tag: "login", step: 3, number: "Step 4 of 4", title: "Keep it running",
             explanation: "The meter only updates while Kelvara is open. It lives in the system tray.",
             back: true, primary: "Done", content: "launchAtLogin"},
        ]
    }

    function test_steps(data) {
        setup.step = data.step
        compare(text("stepText"), data.number)
        compare(text("stepTitle"), data.title)
        compare(text("stepExplanation"), data.explanation)
        compare(findChild(setup, "backButton").visible, data.back)
        compare(text("primaryButton"), data.primary)
        let content = findChild(setup, data.content)
        verify(content && content.visible && content.opacity === 1 && content.enabled,
               data.content + " is the step's content")
        for (let other of ["toolOptions", "meterCheck", "homeScreenOptions", "launchAtLogin"]) {
            if (other !== data.content)
                verify(!findChild(setup, other).enabled, other + " is not usable on this step")
        }
    }

    function test_homeScreenStepHidesPickerLabels() {
        setup.step = 2
        verify(!findChild(setup, "homeScreenOptions").showsLabels)
    }

    function test_skipTurnsIntoContinueWhenMeterAppears() {
        setup.step = 1
        compare(text("primaryButton"), "Skip for Now")
        fake.meter = fake.connectedMeter(2, 7)
        compare(text("primaryButton"), "Continue")
        fake.meter = {connected: false, port: "", firmware: 0, build: 0}
        compare(text("primaryButton"), "Skip for Now")
    }

    function test_returnPressesPrimaryOnEveryStep() {
        for (let expected = 1; expected <= 3; ++expected) {
            keyClick(Qt.Key_Return)
            compare(setup.step, expected)
        }
        compare(fake.log, [])
        keyClick(Qt.Key_Return)
        compare(setup.step, 3)
        verify(fake.settings.didFinishSetup)
        compare(fake.log, ["close setup"])
    }

    function test_returnPressesTheFocusedButton() {
        setup.step = 2
        findChild(setup, "backButton").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        compare(setup.step, 1, "Back goes back")
        findChild(setup, "primaryButton").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Enter)
        compare(setup.step, 2)
        // Back to the first step, where Back hides: the focus moves to Continue, and Return
        // goes on.
        setup.step = 1
        findChild(setup, "backButton").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        compare(setup.step, 0)
        verify(findChild(setup, "primaryButton").activeFocus, "the focus is on Continue")
        keyClick(Qt.Key_Return)
        compare(setup.step, 1)
    }

    function test_escapeLeavesSetupForLater() {
        setup.step = 1
        keyClick(Qt.Key_Escape)
        compare(fake.log, ["close setup"])
        verify(!fake.settings.didFinishSetup, "setup opens again at the next start")
    }

    function test_focusRingFollowsTheKeyboard() {
        let ring = findChild(setup, "focusRing")
        let primary = findChild(setup, "primaryButton")
        verify(!ring.visible, "no ring while no control has the keyboard's focus")
        verify(!primary.highlighted, "the default button draws no focus-like frame")
        primary.forceActiveFocus(Qt.TabFocusReason)
        verify(ring.visible)
        let box = primary.mapToItem(setup, 0, 0, primary.width, primary.height)
        verify(ring.x < box.x && ring.x + ring.width > box.x + box.width)
        verify(ring.y < box.y && ring.y + ring.height > box.y + box.height)
        setup.forceActiveFocus(Qt.MouseFocusReason)
        verify(!ring.visible)
    }

    function test_homeScreenStepOnlyWithTwoTools() {
        fake.settings.shownTools = ["cx"]
        keyClick(Qt.Key_Return)
        compare(setup.step, 1)
        compare(text("stepText"), "Step 2 of 3")
        keyClick(Qt.Key_Return)
        compare(setup.step, 3, "no home screen to choose with one tool")
        compare(text("stepText"), "Step 3 of 3")
        setup.move(-1)
        compare(setup.step, 1)
    }

    function test_doneFinishesSetupThenCloses() {
        setup.step = 3
        verify(!fake.settings.didFinishSetup)
        let finishedBeforeClose = null
        fake.logChanged.connect(() => {
            if (finishedBeforeClose === null)
                finishedBeforeClose = fake.settings.didFinishSetup
        })
        mouseClick(findChild(setup, "primaryButton"))
        compare(fake.log, ["close setup"])
        compare(finishedBeforeClose, true)
    }

    function test_backKeepsToggles() {
        fake.installedTools = ["cc", "cx"]
        mouseClick(findChild(setup, "toolSwitch_cx"))
        compare(fake.settings.shownTools, ["cc"])
        mouseClick(findChild(setup, "primaryButton"))
        compare(setup.step, 1)
        mouseClick(findChild(setup, "backButton"))
        compare(setup.step, 0)
        verify(findChild(setup, "toolSwitch_cc").checked)
        verify(!findChild(setup, "toolSwitch_cx").checked)
        setup.move(-1)
        compare(setup.step, 0, "nothing before the first step")
    }

    function test_noToolsInstalled() {
        fake.installedTools = []
        fake.settings.shownTools = []
        let note = findChild(setup, "noToolsText")
        verify(note.visible)
        compare(note.text, "None of the tools Kelvara works with were found. You can carry on and the meter will start showing them once they've been used.")
        for (let raw of ["cc", "cx"]) {
            verify(!findChild(setup, "toolSwitch_" + raw).enabled)
            compare(findChild(findChild(setup, "toolRow_" + raw), "foundText").text,
                    "Not found on this computer")
        }
        mouseClick(findChild(setup, "primaryButton"))
        compare(setup.step, 1)
    }

    function test_meterNoteStartsEmptyOnEachVisit() {
        fake.meter = fake.connectedMeter(2, 7)
        setup.step = 1
        mouseClick(findChild(setup, "testPatternButton"))
        fake.testPatternCallback(true)
        verify(findChild(setup, "note").visible)
        setup.step = 2
        setup.step = 1
        verify(!findChild(setup, "note").visible)
    }

    // The first step also says how to let Kelvara see Claude Code's limits; the window grows
    // to hold it, so nothing of it is squeezed under the next item.
    function test_claudeLimitsHelpFits() {
        let explanation = findChild(setup, "claudeLimitsExplanation")
        let snippet = findChild(setup, "claudeLimitsSnippet")
        verify(explanation.visible && snippet.visible)
        verify(explanation.text.indexOf(" ~/.claude/settings.json (") >= 0, explanation.text)
        tryVerify(() => explanation.height >= explanation.implicitHeight - 0.5, 1000,
                  "the explanation gets all the lines it needs")
        let bottom = explanation.mapToItem(setup, 0, explanation.height).y
        let top = snippet.mapToItem(setup, 0, 0).y
        verify(bottom <= top + 0.5, "the explanation ends above the line to add: " + bottom + " " + top)
        compare(snippet.text,
                '"statusLine": {"type": "command", "command": "' + fake.cliCommand + ' statusline"}')
    }
}
