// Stands in for the settings and setup views until they exist: the presenter only needs a
// root item with `model` and an implicit size.
import QtQuick

Item {
    id: root
    property var model
    // What `model` held when the component completed: set before, not after.
    property string modelAtCompletion: ""
    property int step: 0
    implicitWidth: 320
    implicitHeight: 240
    Component.onCompleted: modelAtCompletion = model ? model.objectName : "none"
}
