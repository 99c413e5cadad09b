import QtQuick

// Stands in for the application model: the same properties and operations, fixed figures.
QtObject {
    property var snapshots: []
    property var meter: ({connected: false, port: "", firmware: 0, build: 0})
    property bool hasLoaded: true
    property bool launchesAtLogin: false
    property string launchAtLoginError: ""
    property var meterUpdate: ({state: "idle", progress: 0, message: ""})
    property var bundledFirmwareBuild: 7
    property bool meterIsSilent: false
    property bool updateAvailable: false
    property var installedTools: ["cc", "cx"]

    property QtObject settings: QtObject {
        property var shownTools: ["cc", "cx"]
        property bool followsActiveTool: false
        property string pinnedTool: "cc"
        property bool didFinishSetup: false
        property bool showsUsageInMenuBar: true
        function setToolShown(raw, shown) {
            let tools = shownTools.filter(t => t !== raw)
            if (shown)
                tools.push(raw)
            shownTools = tools.sort()
        }
    }
    property QtObject windows: QtObject {
        function show(kind, model) {}
        function close(kind) {}
    }

    function refresh() {}
    function start() {}
    function updateMeter() {}
    function setLaunchesAtLogin(enabled) { launchesAtLogin = enabled }
    function showTestPattern(callback) {
        if (callback)
            callback(true)
    }
}
