import QtQuick
import Kelvara.App

// The same with a card's field misspelt: qmllint must refuse it.
Item {
    property toolReadout readout
    property string name: readout.displayNmae
    property string resets: readout.fiveHourLimit.resetsAtText
}
