import QtQuick

// Stands in for the application model: the properties and operations the views use, with a
// record of what the views asked for.
QtObject {
    id: fake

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

    // What the views asked for.
    property int refreshCount: 0
    property int updateMeterCount: 0
    property var loginRequests: []
    // Calls to the window presenter and other ordered events, e.g. "show settings".
    property var log: []
    // The callback of the last showTestPattern() call, for the test to answer.
    property var testPatternCallback: null
    // When set, start at login stays as it is, as a desktop that refuses does.
    property bool refusesLogin: false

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
            fake.log = fake.log.concat(["setToolShown " + raw + " " + shown])
        }
    }

    property QtObject windows: QtObject {
        function show(kind, model) {
            fake.log = fake.log.concat(["show " + kind + (model === fake ? "" : " (other model)")])
        }
        function close(kind) {
            fake.log = fake.log.concat(["close " + kind])
        }
    }

    function refresh() { refreshCount += 1 }
    function start() {}
    function updateMeter() { updateMeterCount += 1 }
    function setLaunchesAtLogin(enabled) {
        loginRequests = loginRequests.concat([enabled])
        if (!refusesLogin)
            launchesAtLogin = enabled
    }
    function showTestPattern(callback) { testPatternCallback = callback }

    // A snapshot map with plausible figures; `fields` overrides any of them.
    function snapshot(tool, fields) {
        let s = {
            tool: tool, displayName: tool === "cc" ? "Claude Code" : "Codex",
            lastActivity: 1.7e9, windowTokens: 1834000, windowResetsIn: 7440,
            windowUsedPercent: null, weekUsedPercent: null, weekResetsIn: -1,
            sessionTokens: 412000, sessionOutput: 0, sessionCacheRead: 0,
            todayTokens: 2460000, todaySessions: 1, todayOutput: 0, weekTokens: 18700000,
            days: [0, 0, 0, 0, 0, 0, 0], busiestDay: "", dailyAverage: 0, lifetimeTokens: 0,
            since: "", lifetimeSessions: 0
        }
        for (let key in fields)
            s[key] = fields[key]
        return s
    }

    function connectedMeter(firmware, build) {
        return {connected: true, port: "/dev/ttyACM0", firmware: firmware, build: build}
    }
}
