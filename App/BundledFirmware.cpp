/*
 * Finds the firmware image shipped with the program and reads it. A missing file and an unusable
 * one both come back as an empty optional, so a FlashError does not leave load().
 */
#include "BundledFirmware.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "FlashError.hpp"

#ifndef KELVARA_BIN_TO_DATADIR
// Has to be a string literal, because path() joins it to its neighbours at compile time.
#define KELVARA_BIN_TO_DATADIR "../share"
#endif

namespace kelvara::BundledFirmware {

namespace {

const QString fileName = QStringLiteral("meter-firmware.bin");

}  // namespace

std::optional<std::filesystem::path> path(const QString& programFolder) {
    const QString beside = programFolder + QLatin1Char('/') + fileName;
    if (QFileInfo(beside).isFile())
        return std::filesystem::path(beside.toStdString());
    // With the default, /opt/k/bin gives /opt/k/bin/../share/kelvara/meter-firmware.bin, which
    // cleanPath shortens to /opt/k/share/kelvara/meter-firmware.bin.
    const QString installed =
        programFolder + QStringLiteral("/" KELVARA_BIN_TO_DATADIR "/kelvara/") + fileName;
    if (QFileInfo(installed).isFile())
        return std::filesystem::path(QDir::cleanPath(installed).toStdString());
    return std::nullopt;
}

std::optional<std::filesystem::path> path() {
    return path(QCoreApplication::applicationDirPath());
}

std::optional<FirmwareImage> load(const std::filesystem::path& path) {
    // The same checks as any firmware file: a regular file no larger than the meter's flash.
    try {
        return FirmwareImage::from(FirmwareImage::readFile(path.string()));
    } catch (const FlashError&) {
        return std::nullopt;
    }
}

}  // namespace kelvara::BundledFirmware
