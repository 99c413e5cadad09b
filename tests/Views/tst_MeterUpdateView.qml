import QtQuick
import QtTest
import Kelvara.Fakes
import Kelvara.Views

TestCase {
    id: testCase
    name: "MeterUpdateView"
    when: windowShown
    visible: true
    width: 440
    height: 400

    Component { id: fakeComponent; FakeModel {} }
    Component { id: updateComponent; MeterUpdateView { width: 400 } }

    property var fake
    property var view
    readonly property var parts: ["progressBar", "progressHint", "failure",
        "tryAgainButton", "restartingHint", "upToDateText", "updateOfferText", "updateMeterButton",
        "installOfferText", "installButton"]

    function init() {
        fake = createTemporaryObject(fakeComponent, testCase)
        view = createTemporaryObject(updateComponent, testCase, {model: fake})
    }

    function shownParts() {
        return parts.filter(name => findChild(view, name).visible)
    }

    function test_content_data() {
        return [
            {tag: "updating", update: {state: "updating", progress: 0.5, message: ""},
             available: true, silent: false,
             shown: ["progressBar", "progressHint"]},
            {tag: "restarting", update: {state: "restarting", progress: 0, message: "", build: 0},
             available: false, silent: false, shown: ["restartingHint"]},
            {tag: "failed", update: {state: "failed", progress: 0, message: "The meter isn't plugged in."},
             available: false, silent: false, shown: ["failure", "tryAgainButton"]},
            {tag: "finished", update: {state: "finished", progress: 0, message: ""},
             available: false, silent: false, shown: ["upToDateText"]},
            {tag: "finished, then unplugged", update: {state: "finished", progress: 0, message: ""},
             available: false, silent: false, unplugged: true, shown: []},
            {tag: "finished, still behind", update: {state: "finished", progress: 0, message: ""},
             available: true, silent: false, shown: ["updateOfferText", "updateMeterButton"]},
            {tag: "finished, silent", update: {state: "finished", progress: 0, message: ""},
             available: false, silent: true, shown: ["installOfferText", "installButton"]},
            {tag: "idle, update available", update: {state: "idle", progress: 0, message: ""},
             available: true, silent: false, shown: ["updateOfferText", "updateMeterButton"]},
            {tag: "idle, silent", update: {state: "idle", progress: 0, message: ""},
             available: false, silent: true, shown: ["installOfferText", "installButton"]},
            {tag: "idle, up to date", update: {state: "idle", progress: 0, message: ""},
             available: false, silent: false, shown: []},
        ]
    }

    function test_content(data) {
        fake.meter = data.unplugged ? fake.noMeter() : fake.connectedMeter(2, 7)
        fake.updateAvailable = data.available
        fake.meterIsSilent = data.silent
        fake.meterUpdate = data.update
        compare(shownParts(), data.shown)
    }

    function test_progressTexts() {
        fake.meterUpdate = {state: "updating", progress: 0.5, message: ""}
        compare(findChild(view, "progressBar").value, 0.5)
        compare(findChild(view, "progressBar").position, 0.5)
        compare(findChild(view, "progressHint").text, "Keep it plugged in. This takes a few seconds.")
    }

    function test_buttonsStartTheUpdate_data() {
        return [
            {tag: "Try Again", button: "tryAgainButton",
             update: {state: "failed", progress: 0, message: "The meter isn't plugged in."},
             available: false, silent: false},
            {tag: "Update Meter", button: "updateMeterButton",
             update: {state: "idle", progress: 0, message: ""}, available: true, silent: false},
            {tag: "Install Meter Software", button: "installButton",
             update: {state: "idle", progress: 0, message: ""}, available: false, silent: true},
        ]
    }

    function test_buttonsStartTheUpdate(data) {
        fake.updateAvailable = data.available
        fake.meterIsSilent = data.silent
        fake.meterUpdate = data.update
        mouseClick(findChild(view, data.button))
        compare(fake.updateMeterCount, 1)
    }

    function test_finishedSaysTheNewBuild() {
        fake.meter = fake.connectedMeter(2, 12)
        fake.meterUpdate = fake.meterUpdateState("finished", 0, "")
        fake.meterUpdate = Object.assign(fake.meterUpdate, {build: 12})
        compare(findChild(view, "upToDateText").text, "Updated to build 12.")
    }

    function test_failureMessageVerbatim() {
        fake.meterUpdate = {state: "failed", progress: 0, message: "Couldn't talk to the meter's chip (timeout 3 s)."}
        compare(findChild(view, "failureMessage").text, "Couldn't talk to the meter's chip (timeout 3 s).")
    }
}
