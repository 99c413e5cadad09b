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
            {tag: "no meter", meter: null, silent: false, looking: true, found: false,
             button: false, live: false, install: false},
            {tag: "current meter", meter: [2, 7], silent: false, looking: false, found: true,
             button: true, live: false, install: false},
            {tag: "legacy meter with firmware carried", meter: [1, 3], silent: true,
             looking: false, found: true, button: false, live: true, install: true},
            {tag: "firmware 0, nothing carried", meter: [0, 0], silent: false, looking: false,
             found: true, button: false, live: true, install: false},
        ]
    }

    function test_states(data) {
        if (data.meter)
            fake.meter = fake.connectedMeter(data.meter[0], data.meter[1])
        fake.meterIsSilent = data.silent
        compare(shown("lookingRow"), data.looking)
        compare(shown("plugHint"), data.looking)
        compare(shown("foundRow"), data.found)
        compare(shown("testPatternButton"), data.button)
        compare(shown("liveHint"), data.live)
        compare(shown("installOfferText"), data.install)
        compare(shown("installButton"), data.install)
        verify(!shown("updateMeterButton"))
        verify(!shown("note"))
        if (data.looking)
            compare(findChild(check, "plugHint").text,
                    "Plug the meter into this computer with a USB-C cable.")
        if (data.live)
            compare(findChild(check, "liveHint").text,
                    "The top right corner of the meter should say LIVE.")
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
        verify(shown("lookingRow"))
        verify(!shown("testPatternButton"))
        verify(shown("note"))
        compare(findChild(check, "note").text,
                "The meter didn't respond. Try unplugging it and plugging it back in.")
    }
}
