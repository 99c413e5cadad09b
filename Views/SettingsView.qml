import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Kelvara.App
import Kelvara.Views

// The settings window's content: tools, the meter and its home screen, and general options.
Rectangle {
    id: settingsView
    objectName: "settingsView"
    required property ViewModel model

    readonly property AppSettings settings: model.settings
    // The installed tools' raw values as a script array, for the plan prices' rows.
    readonly property var installedToolList: model.installedTools

    width: implicitWidth
    height: implicitHeight
    implicitWidth: Math.ceil(Math.max(Theme.em * 28, Math.min(Theme.em * 36, form.implicitWidth + 40)))
    implicitHeight: Math.ceil(form.implicitHeight + 40)
    color: Theme.window

    focus: true
    Keys.onReturnPressed: event => windowKeys.press(event)
    Keys.onEnterPressed: event => windowKeys.press(event)
    WindowKeys {
        id: windowKeys
        root: settingsView
        onCloseRequested: settingsView.model.closeWindow("settings")
    }

    // The keyboard's focus stays in sight: tabbing to a row past the window's edge scrolls
    // the form to it.
    function reveal(item) {
        if (!item || scroller.contentHeight <= scroller.height)
            return
        let box = item.mapToItem(scroller.contentItem, 0, 0, item.width, item.height)
        if (box.y < scroller.contentY)
            scroller.contentY = Math.max(0, box.y - 10)
        else if (box.y + box.height > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(scroller.contentHeight - scroller.height,
                                         box.y + box.height - scroller.height + 10)
    }
    Connections {
        target: settingsView.Window.window
        function onActiveFocusItemChanged() {
            settingsView.reveal(settingsView.Window.activeFocusItem)
        }
    }

    // A window shorter than the form (a small screen) scrolls it.
    Flickable {
        id: scroller
        objectName: "scroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: settingsView.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        readonly property bool scrolls: contentHeight > height + 1
        // Always shown while the form is taller than the window, so one can see it scrolls.
        ScrollBar.vertical: ScrollBar {
            objectName: "scrollBar"
            policy: scroller.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
    }

    ColumnLayout {
        id: form
        parent: scroller.contentItem
        x: 20
        y: 20
        width: scroller.width - 40 - (scroller.scrolls ? scroller.ScrollBar.vertical.width : 0)
        spacing: 18

        Label {
            objectName: "saveError"
            visible: settingsView.settings.saveError !== ""
            Layout.fillWidth: true
            Layout.preferredWidth: Theme.wrapWidth
            wrapMode: Text.Wrap
            text: qsTr("Kelvara could not save your settings: %1").arg(settingsView.settings.saveError)
            color: Theme.red
        }

        FormSection {
            title: qsTr("Tools")
            ToolOptions {
                objectName: "toolOptions"
                model: settingsView.model
            }
            ClaudeLimitsHelp {
                objectName: "claudeLimitsHelp"
                Layout.fillWidth: true
                model: settingsView.model
            }
        }

        FormSection {
            title: qsTr("Meter")
            MeterCheck {
                objectName: "meterCheck"
                model: settingsView.model
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.separator
            }
            HomeScreenOptions {
                objectName: "homeScreenOptions"
                model: settingsView.model
            }
        }

        FormSection {
            title: qsTr("General")
            RowLayout {
                objectName: "menuBarRow"
                // Without a tray there is nowhere to show it.
                visible: settingsView.model.hasTray
                Layout.fillWidth: true
                Label {
                    text: PlatformText.showUsageInTray
                    color: Theme.text
                }
                Item { Layout.fillWidth: true }
                Switch {
                    objectName: "menuBarSwitch"
                    checked: settingsView.settings.showsUsageInTray
                    onToggled: {
                        settingsView.settings.showsUsageInTray = checked
                        checked = Qt.binding(() => settingsView.settings.showsUsageInTray)
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    Layout.preferredWidth: Theme.wrapWidth
                    wrapMode: Text.Wrap
                    text: qsTr("Notify me when a limit is near or reached")
                    color: Theme.text
                }
                Switch {
                    objectName: "notificationsSwitch"
                    checked: settingsView.settings.notifiesAboutLimits
                    onToggled: {
                        settingsView.settings.notifiesAboutLimits = checked
                        checked = Qt.binding(() => settingsView.settings.notifiesAboutLimits)
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    Layout.preferredWidth: Theme.wrapWidth
                    wrapMode: Text.Wrap
                    text: qsTr("Show usage as used")
                    color: Theme.text
                }
                Switch {
                    objectName: "usedSwitch"
                    checked: settingsView.settings.showsUsageAsUsed
                    onToggled: {
                        settingsView.settings.showsUsageAsUsed = checked
                        checked = Qt.binding(() => settingsView.settings.showsUsageAsUsed)
                    }
                }
            }
            Label {
                objectName: "usedNote"
                Layout.fillWidth: true
                Layout.preferredWidth: Theme.wrapWidth
                wrapMode: Text.Wrap
                text: settingsView.settings.showsUsageAsUsed
                      ? qsTr("Limits say how much is used (“82% used”), and their bars grow.")
                      : qsTr("Limits say how much is left (“18% left”), and their bars shrink as you use them.")
                font.pointSize: Theme.caption
                color: Theme.secondary
            }
            // The levels' thresholds, as used percentages (the rule is on the used share
            // whichever wording is shown); applied at once.
            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    Layout.preferredWidth: Theme.wrapWidth
                    wrapMode: Text.Wrap
                    text: qsTr("Orange from (% used)")
                    color: Theme.text
                }
                SpinBox {
                    objectName: "warningSpin"
                    from: 1
                    to: Math.max(1, settingsView.settings.criticalThreshold - 1)
                    value: settingsView.settings.warningThreshold
                    editable: true
                    onValueModified: {
                        settingsView.settings.setThresholds(value, settingsView.settings.criticalThreshold)
                        value = Qt.binding(() => settingsView.settings.warningThreshold)
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    Layout.preferredWidth: Theme.wrapWidth
                    wrapMode: Text.Wrap
                    text: qsTr("Red from (% used)")
                    color: Theme.text
                }
                SpinBox {
                    objectName: "criticalSpin"
                    from: Math.min(100, settingsView.settings.warningThreshold + 1)
                    to: 100
                    value: settingsView.settings.criticalThreshold
                    editable: true
                    onValueModified: {
                        settingsView.settings.setThresholds(settingsView.settings.warningThreshold, value)
                        value = Qt.binding(() => settingsView.settings.criticalThreshold)
                    }
                }
            }
            Label {
                objectName: "thresholdsNote"
                Layout.fillWidth: true
                Layout.preferredWidth: Theme.wrapWidth
                wrapMode: Text.Wrap
                // In the wording the user chose, as every other face.
                text: settingsView.settings.showsUsageAsUsed
                      ? qsTr("Limits turn orange from %1% used and red from %2% used.")
                        .arg(settingsView.settings.warningThreshold)
                        .arg(settingsView.settings.criticalThreshold)
                      : qsTr("Limits turn orange when %1% is left and red when %2% is left.")
                        .arg(100 - settingsView.settings.warningThreshold)
                        .arg(100 - settingsView.settings.criticalThreshold)
                font.pointSize: Theme.caption
                color: Theme.secondary
            }
            LaunchAtLoginOption {
                objectName: "launchAtLogin"
                model: settingsView.model
            }
        }

        FormSection {
            title: qsTr("Cost")
            RowLayout {
                objectName: "costRow"
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    Layout.preferredWidth: Theme.wrapWidth
                    wrapMode: Text.Wrap
                    text: qsTr("Show what the tokens would cost at API prices")
                    color: Theme.text
                }
                Switch {
                    objectName: "costSwitch"
                    checked: settingsView.settings.showsApiCost
                    onToggled: {
                        settingsView.settings.showsApiCost = checked
                        checked = Qt.binding(() => settingsView.settings.showsApiCost)
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                Layout.preferredWidth: Theme.wrapWidth
                wrapMode: Text.WordWrap
                text: qsTr("API-equivalent cost: what the same tokens would cost at the API's list prices, not what you pay. Give your plan's price to see how the two compare.")
                font.pointSize: Theme.caption
                color: Theme.secondary
            }
            Label {
                objectName: "pricesNotice"
                visible: text !== ""
                Layout.fillWidth: true
                Layout.preferredWidth: Theme.wrapWidth
                wrapMode: Text.WrapAnywhere
                text: settingsView.model.pricesNotice
                font.pointSize: Theme.caption
                color: Theme.orange
            }
            Repeater {
                // The settings go with each row: a delegate sees only what it is given.
                model: settingsView.installedToolList.map(
                           raw => ({raw: raw, settings: settingsView.settings}))
                delegate: RowLayout {
                    id: planRow
                    required property var modelData
                    objectName: "planPrice-" + planRow.modelData.raw
                    visible: planRow.modelData.settings.showsApiCost
                    Layout.fillWidth: true
                    Label {
                        text: qsTr("%1 plan").arg(Tools.displayName(planRow.modelData.raw))
                        color: Theme.text
                    }
                    Item { Layout.fillWidth: true }
                    Label { text: "$"; color: Theme.text }
                    TextField {
                        id: planField
                        objectName: "planPriceField"
                        implicitWidth: 70
                        horizontalAlignment: TextInput.AlignRight
                        placeholderText: qsTr("none")
                        validator: DoubleValidator { bottom: 0; top: 100000; decimals: 2 }
                        text: {
                            const price = planRow.modelData.settings.planPrice(planRow.modelData.raw)
                            return price > 0 ? String(price) : ""
                        }
                        onEditingFinished: planRow.modelData.settings.setPlanPrice(
                                               planRow.modelData.raw,
                                               planField.text === "" ? 0 : Number(planField.text))
                    }
                    Label { text: qsTr("a month"); color: Theme.secondary }
                }
            }
        }

        FormSection {
            title: qsTr("History")
            RowLayout {
                objectName: "keepHistoryRow"
                Layout.fillWidth: true
                Label {
                    text: qsTr("Keep a history of my usage")
                    color: Theme.text
                }
                Item { Layout.fillWidth: true }
                Switch {
                    objectName: "keepHistorySwitch"
                    checked: settingsView.settings.keepsUsageHistory
                    onToggled: {
                        settingsView.settings.keepsUsageHistory = checked
                        checked = Qt.binding(() => settingsView.settings.keepsUsageHistory)
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                Layout.preferredWidth: Theme.wrapWidth
                wrapMode: Text.WordWrap
                text: qsTr("All-time figures stay when the tools delete their old logs. Only token sums per day and session are kept on this computer.")
                color: Theme.secondary
            }
            RowLayout {
                Layout.fillWidth: true
                visible: !forgetConfirmation.visible
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "forgetHistoryButton"
                    text: qsTr("Forget History…")
                    onClicked: {
                        forgetConfirmation.visible = true
                        cancelForgetButton.forceActiveFocus(Qt.TabFocusReason)
                    }
                }
            }
            // Nothing is erased before the user has read what goes and said so; Cancel has
            // the focus, so Return keeps the history.
            ColumnLayout {
                id: forgetConfirmation
                objectName: "forgetConfirmation"
                visible: false
                Layout.fillWidth: true
                spacing: 8
                Label {
                    objectName: "forgetConfirmationText"
                    Layout.fillWidth: true
                    Layout.preferredWidth: Theme.wrapWidth
                    wrapMode: Text.WordWrap
                    text: qsTr("Forget the history? Every day Kelvara has stored is erased: the all-time totals and the days whose logs the tools have since deleted can't be brought back. Figures from the logs still on this computer come back at the next reading.")
                    color: Theme.text
                }
                RowLayout {
                    Layout.fillWidth: true
                    Item { Layout.fillWidth: true }
                    Button {
                        id: cancelForgetButton
                        objectName: "cancelForgetButton"
                        text: qsTr("Cancel")
                        onClicked: forgetConfirmation.visible = false
                    }
                    Button {
                        objectName: "confirmForgetButton"
                        text: qsTr("Forget History")
                        onClicked: {
                            forgetConfirmation.visible = false
                            settingsView.model.forgetHistory()
                        }
                    }
                }
            }
            Label {
                objectName: "historyNotice"
                Layout.fillWidth: true
                visible: text !== ""
                Layout.preferredWidth: Theme.wrapWidth
                wrapMode: Text.WordWrap
                text: settingsView.model.historyNotice
                color: Theme.text
            }
        }

        FormSection {
            title: qsTr("Metrics")
            RowLayout {
                objectName: "metricsRow"
                Layout.fillWidth: true
                Label {
                    text: qsTr("Serve Prometheus metrics at %1").arg(settingsView.settings.metricsAddress)
                    color: Theme.text
                }
                Item { Layout.fillWidth: true }
                Switch {
                    objectName: "metricsSwitch"
                    checked: settingsView.settings.metricsEnabled
                    onToggled: {
                        settingsView.settings.metricsEnabled = checked
                        checked = Qt.binding(() => settingsView.settings.metricsEnabled)
                    }
                }
            }
            Label {
                objectName: "metricsError"
                Layout.fillWidth: true
                Layout.preferredWidth: Theme.wrapWidth
                visible: text !== ""
                wrapMode: Text.WordWrap
                text: settingsView.settings.metricsError
                color: Theme.red
            }
        }
    }
}
