import QtQuick
import Kelvara.App

// Reads a card's fields by their declared names: qmllint passes it.
Item {
    property toolReadout readout
    property string name: readout.displayName
    property string resets: readout.fiveHourLimit.resetsAtText
}
