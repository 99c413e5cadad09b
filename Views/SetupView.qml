import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// The first-run setup: tools, the meter, the meter's home screen, and start at login.
Rectangle {
    id: setup
    objectName: "setupView"
    required property ViewModel model
    // 0 tools, 1 meter, 2 home screen, 3 login.
    property int step: 0

    readonly property int stepCount: 4
    // The steps this setup goes through: the home screen is a choice only between two tools.
    readonly property var steps: model.settings.shownTools.length >= 2 ? [0, 1, 2, 3] : [0, 1, 3]
    readonly property var titles: [
        qsTr("Choose what to show"),
        qsTr("Connect your meter"),
        qsTr("Choose the home screen"),
        qsTr("Keep it running")
    ]
    readonly property var explanations: [
        PlatformText.readsLocally,
        qsTr("The meter gets its numbers over the USB cable."),
        qsTr("The home screen is what the meter shows first. Press its button to see the rest."),
        PlatformText.keepsRunning(model.hasTray)
    ]
    readonly property bool meterFound: model.meterConnected
    readonly property string primaryTitle: step === 3 ? qsTr("Done")
                                         : step === 1 && !meterFound ? qsTr("Skip for Now")
                                         : qsTr("Continue")

    // The meter check's note is about one visit of its step.
    onStepChanged: meterCheck.note = ""

    // Steps outside 0…3 do not exist: the step stays where it is.
    function move(offset) {
        let next = step + offset
        if (next === 2 && steps.indexOf(2) < 0)
            next += offset
        if (next >= 0 && next < stepCount)
            step = next
        // Back hides on the first step: its focus goes to the button that stays, rather than
        // staying on nothing.
        if (step === 0 && backButton.activeFocus)
            primaryButton.forceActiveFocus(Qt.TabFocusReason)
    }

    function primaryAction() {
        if (step === 3) {
            model.settings.didFinishSetup = true
            model.closeWindow("setup")
        } else {
            move(1)
        }
    }

    // Sized by the desktop's font, and at least by its content: the same size on every step.
    width: implicitWidth
    height: implicitHeight
    implicitWidth: Math.ceil(Math.max(Theme.em * 28, content.implicitWidth + 48))
    implicitHeight: Math.ceil(Math.max(Theme.em * 21, content.implicitHeight + 48))
    color: Theme.window

    focus: true
    Keys.onReturnPressed: event => windowKeys.press(event)
    Keys.onEnterPressed: event => windowKeys.press(event)
    WindowKeys {
        id: windowKeys
        root: setup
        // Return presses the focused button (Back goes back), else the primary one.
        onDefaultRequested: setup.primaryAction()
        // Escape is "later": setup stays unfinished and opens again at the next start.
        onCloseRequested: setup.model.closeWindow("setup")
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 24
        spacing: 8

        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            Label {
                objectName: "stepText"
                text: qsTr("Step %1 of %2").arg(setup.steps.indexOf(setup.step) + 1)
                                             .arg(setup.steps.length)
                font.pointSize: Theme.caption
                color: Theme.secondary
            }
            Label {
                objectName: "stepTitle"
                text: setup.titles[setup.step]
                font.pointSize: Theme.title2
                font.weight: Font.DemiBold
                color: Theme.text
            }
            // As tall as the longest explanation, so that no step moves the buttons.
            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: Theme.wrapWidth
                implicitHeight: Math.max(longest0.implicitHeight, longest1.implicitHeight,
                                         longest2.implicitHeight, longest3.implicitHeight)
                Label {
                    objectName: "stepExplanation"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: setup.explanations[setup.step]
                    color: Theme.secondary
                }
                Label { id: longest0; visible: false; width: parent.width; wrapMode: Text.Wrap; text: setup.explanations[0] }
                Label { id: longest1; visible: false; width: parent.width; wrapMode: Text.Wrap; text: setup.explanations[1] }
                Label { id: longest2; visible: false; width: parent.width; wrapMode: Text.Wrap; text: setup.explanations[2] }
                Label { id: longest3; visible: false; width: parent.width; wrapMode: Text.Wrap; text: setup.explanations[3] }
            }
        }

        // Every step's content is made up front and stays laid out, so the window is as tall
        // as the tallest step whatever the state; only the current step's is seen and usable.
        // On a screen shorter than that (many tools, a small screen, a large font) the window
        // is held to the screen's free area and the steps scroll, the buttons staying in view.
        Flickable {
            id: stepScroller
            objectName: "stepContent"
            readonly property bool scrolls: contentHeight > height + 1
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 20
            Layout.minimumHeight: Theme.em * 4
            implicitHeight: contentHeight
            contentWidth: width
            contentHeight: Math.max(toolsPage.implicitHeight, meterCheck.implicitHeight,
                                    homePage.implicitHeight, loginPage.implicitHeight)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // Always shown while the step is taller than its room, so one can see it scrolls.
            ScrollBar.vertical: ScrollBar {
                objectName: "stepScrollBar"
                policy: stepScroller.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            // Each step starts at its top.
            Connections {
                target: setup
                function onStepChanged() { stepScroller.contentY = 0 }
            }

            ColumnLayout {
                id: toolsPage
                readonly property bool current: setup.step === 0
                width: stepScroller.width - (stepScroller.scrolls ? stepScroller.ScrollBar.vertical.width + 4 : 0)
                opacity: current ? 1 : 0
                enabled: current
                spacing: 10
                ToolOptions {
                    objectName: "toolOptions"
                    model: setup.model
                }
                Label {
                    objectName: "noToolsText"
                    visible: setup.model.installedTools.length === 0
                    Layout.fillWidth: true
                    Layout.preferredWidth: Theme.wrapWidth
                    wrapMode: Text.Wrap
                    text: qsTr("None of the tools Kelvara works with were found. You can carry on and the meter will start showing them once they've been used.")
                    font.pointSize: Theme.callout
                    color: Theme.secondary
                }
                ClaudeLimitsHelp {
                    objectName: "claudeLimitsHelp"
                    Layout.fillWidth: true
                    model: setup.model
                }
            }
            MeterCheck {
                id: meterCheck
                readonly property bool current: setup.step === 1
                objectName: "meterCheck"
                width: stepScroller.width - (stepScroller.scrolls ? stepScroller.ScrollBar.vertical.width + 4 : 0)
                opacity: current ? 1 : 0
                enabled: current
                model: setup.model
            }
            HomeScreenOptions {
                id: homePage
                readonly property bool current: setup.step === 2
                objectName: "homeScreenOptions"
                width: stepScroller.width - (stepScroller.scrolls ? stepScroller.ScrollBar.vertical.width + 4 : 0)
                opacity: current ? 1 : 0
                enabled: current
                model: setup.model
                showsLabels: false
            }
            LaunchAtLoginOption {
                id: loginPage
                readonly property bool current: setup.step === 3
                objectName: "launchAtLogin"
                width: stepScroller.width - (stepScroller.scrolls ? stepScroller.ScrollBar.vertical.width + 4 : 0)
                opacity: current ? 1 : 0
                enabled: current
                model: setup.model
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                id: backButton
                objectName: "backButton"
                visible: setup.step !== 0
                text: qsTr("Back")
                onClicked: setup.move(-1)
            }
            Item { Layout.fillWidth: true }
            Button {
                id: primaryButton
                objectName: "primaryButton"
                text: setup.primaryTitle
                font.bold: true
                onClicked: setup.primaryAction()
            }
        }
    }
}
