#include "BundledFirmware.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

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
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return FirmwareImage::from(Bytes(data.begin(), data.end()));
}

}  // namespace kelvara::BundledFirmware
