pragma Singleton
import QtQuick

// The meter's state as the panel and Settings both say it: one text and one symbol for each.
QtObject {
    // "none", "current", "older", "updating" or "restarting", from the model's meter and
    // update state.
    function kind(model) {
        let update = model.meterUpdate.state
        if (update === "updating")
            return "updating"
        if (update === "restarting")
            return "restarting"
        if (!model.meterConnected)
            return "none"
        return model.meterShowsEveryTool ? "current" : "older"
    }

    function text(kind) {
        switch (kind) {
        case "current":
            return qsTr("Meter connected")
        case "older":
            return qsTr("Meter with older software")
        case "updating":
            return qsTr("Updating the meter…")
        case "restarting":
            return qsTr("Restarting the meter…")
        }
        return qsTr("No meter connected")
    }

    function symbol(kind) {
        switch (kind) {
        case "current":
            return "checkmark.circle.fill"
        case "older":
            return "exclamationmark.triangle.fill"
        case "updating":
        case "restarting":
            return "arrow.down.circle.fill"
        }
        return "cable.connector"
    }

    // The symbols in their own colours (green tick, orange triangle), the others in the text's.
    function multicolor(kind) {
        return kind === "current" || kind === "older"
    }
}
