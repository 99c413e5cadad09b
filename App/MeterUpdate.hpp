#pragma once

#include <QString>

namespace kelvara {

// The state of a meter software update: idle, updating(progress), failed(message), finished.
struct MeterUpdate {
    enum class Phase { idle, updating, failed, finished };

    static MeterUpdate idle() { return {}; }
    static MeterUpdate updating(double progress) { return {Phase::updating, progress, {}}; }
    static MeterUpdate failed(QString message) { return {Phase::failed, 0, std::move(message)}; }
    static MeterUpdate finished() { return {Phase::finished, 0, {}}; }

    bool isUpdating() const { return phase == Phase::updating; }
    QString phaseName() const;

    Phase phase = Phase::idle;
    double progress = 0;  // 0...1 while updating, else 0
    QString message;      // the error's description when failed, else empty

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
        case Phase::finished:
            return QStringLiteral("finished");
    }
    return {};
}

}  // namespace kelvara
