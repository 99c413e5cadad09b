#include "BundledFirmware.hpp"

#include <QCoreApplication>
#include <QFileInfo>

#include "FlashError.hpp"

#ifndef KELVARA_DATADIR
#define KELVARA_DATADIR "/usr/local/share"
#endif

namespace kelvara::BundledFirmware {

namespace {

const QString fileName = QStringLiteral("meter-firmware.bin");

}  // namespace

std::optional<std::filesystem::path> path() {
    const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + fileName;
    if (QFileInfo(beside).isFile())
        return std::filesystem::path(beside.toStdString());
    const QString installed = QStringLiteral(KELVARA_DATADIR "/kelvara/") + fileName;
    if (QFileInfo(installed).isFile())
        return std::filesystem::path(installed.toStdString());
    return std::nullopt;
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
