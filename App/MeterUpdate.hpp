#pragma once

#include <QString>
#include <cstdint>

#include "MeterStatus.hpp"

namespace kelvara {

// The state of a meter software update: idle, updating(progress), failed(message),
// restarting (written and verified, the meter not heard from since), finished(build) (the
// meter greeted with its new build).
struct MeterUpdate {
    enum class Phase { idle, updating, failed, restarting, finished };

    static MeterUpdate idle() { return {}; }
    static MeterUpdate updating(double progress) { return {Phase::updating, progress, {}}; }
    static MeterUpdate failed(QString message) { return {Phase::failed, 0, std::move(message)}; }
    static MeterUpdate restarting() { return {Phase::restarting, 0, {}}; }
    static MeterUpdate finished(std::int64_t build) { return {Phase::finished, 0, {}, build}; }

    bool isUpdating() const { return phase == Phase::updating; }
    // Until the meter has greeted with its new software, it offers no update again.
    bool isBusy() const { return phase == Phase::updating || phase == Phase::restarting; }
    // What a status from the link makes of this state: a restarting meter that greets
    // is done, with the build it announced.
    MeterUpdate after(const MeterStatus& status) const {
        if (phase == Phase::restarting && status.isConnected())
            return finished(status.connection->build);
        return *this;
    }
    QString phaseName() const;

    Phase phase = Phase::idle;
    double progress = 0;     // 0...1 while updating, else 0
    QString message;         // the error's description when failed, else empty
    std::int64_t build = 0;  // the meter's build once finished

    friend bool operator==(const MeterUpdate&, const MeterUpdate&) = default;
};

inline QString MeterUpdate::phaseName() const {
    switch (phase) {
        case Phase::idle:
            return QStringLiteral("idle");
        case Phase::updating:
            return QStringLiteral("updating");
        case Phase::failed:
            return QStringLiteral("failed");
        case Phase::restarting:
            return QStringLiteral("restarting");
        case Phase::finished:
            return QStringLiteral("finished");
    }
    return {};
}

}  // namespace kelvara
