import QtQuick
import QtTest
import Kelvara.Fakes
import Kelvara.Views

TestCase {
    id: testCase
    name: "MeterCheck"
    when: windowShown
    visible: true
    width: 440
    height: 400

    Component { id: fakeComponent; FakeModel {} }
    Component { id: checkComponent; MeterCheck { width: 400 } }

    property var fake
    property var check

    function init() {
        fake = createTemporaryObject(fakeComponent, testCase)
        check = createTemporaryObject(checkComponent, testCase, {model: fake})
    }

    function shown(objectName) {
        let item = findChild(check, objectName)
        verify(item, objectName + " exists")
        return item.visible
    }

    function test_states_data() {
        return [
            {tag: "no meter", meter: null, silent: false, update: "idle",
             state: "No meter connected", plug: true, button: false, live: false, install: false},
            {tag: "current meter", meter: [2, 7], silent: false, update: "idle",
             state: "Meter connected", plug: false, button: true, live: false, install: false},
            // An older meter has one state and one thing to do: install, or check it says LIVE.
            {tag: "legacy meter with firmware carried", meter: [1, 3], silent: true, update: "idle",
             state: "Meter with older software", plug: false, button: false, live: false,
             install: true},
            {tag: "firmware 0, nothing carried", meter: [0, 0], silent: false, update: "idle",
             state: "Meter with older software", plug: false, button: false, live: true,
             install: false},
            {tag: "updating", meter: [2, 5], silent: false, update: "updating",
             state: "Updating the meter…", plug: false, button: false, live: false, install: false},
            {tag: "restarting, not back yet", meter: null, silent: false, update: "restarting",
             state: "Restarting the meter…", plug: false, button: false, live: false,
             install: false},
        ]
    }

    function test_states(data) {
        if (data.meter)
            fake.meter = fake.connectedMeter(data.meter[0], data.meter[1])
        fake.meterIsSilent = data.silent
        fake.meterUpdate = fake.meterUpdateState(data.update)
        compare(findChild(check, "stateText").text, data.state)
        compare(shown("plugHint"), data.plug)
        compare(shown("testPatternButton"), data.button)
        compare(shown("liveHint"), data.live)
        compare(shown("installOfferText"), data.install)
        compare(shown("installButton"), data.install)
        verify(!shown("updateMeterButton"))
        verify(!shown("note"))
        if (data.plug)
            compare(findChild(check, "plugHint").text,
                    "Plug the meter into this computer with a USB-C cable.")
        if (data.live)
            compare(findChild(check, "liveHint").text,
                    "The top right corner of the meter should say LIVE.")
    }

    function test_noteGoesAfterAFewSeconds() {
        compare(check.noteDuration, 6000)
        check.noteDuration = 300  // the test's own few seconds
        fake.meter = fake.connectedMeter(2, 7)
        mouseClick(findChild(check, "testPatternButton"))
        fake.testPatternCallback(true)
        verify(shown("note"))
        verify(shown("note"))
        tryVerify(() => !shown("note"), 3000, "the message goes with the pattern")
    }

    function test_testPatternNote_data() {
        return [
            {tag: "written", written: true,
             note: "The meter should show coloured bars for a few seconds."},
            {tag: "not written", written: false,
             note: "The meter didn't respond. Try unplugging it and plugging it back in."},
        ]
    }

    function test_testPatternNote(data) {
        fake.meter = fake.connectedMeter(2, 7)
        mouseClick(findChild(check, "testPatternButton"))
        verify(fake.testPatternCallback, "the view asked for the test pattern")
        verify(!shown("note"), "no note before the answer")
        fake.testPatternCallback(data.written)
        verify(shown("note"))
        compare(findChild(check, "note").text, data.note)
    }

    function test_meterLostDuringTestKeepsNote() {
        fake.meter = fake.connectedMeter(2, 7)
        mouseClick(findChild(check, "testPatternButton"))
        fake.meter = {connected: false, port: "", firmware: 0, build: 0}
        fake.testPatternCallback(false)
        compare(findChild(check, "stateText").text, "No meter connected")
        verify(!shown("testPatternButton"))
        verify(shown("note"))
        compare(findChild(check, "note").text,
                "The meter didn't respond. Try unplugging it and plugging it back in.")
    }
}
