#include "DefaultsStore.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <filesystem>
#include <system_error>

namespace kelvara {

std::optional<QStringList> DefaultsStore::stringArray(const QString& key) const {
    const QJsonValue value = object(key);
    if (!value.isArray())
        return std::nullopt;
    QStringList strings;
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        strings.append(element.toString());
    }
    return strings;
}

std::optional<QString> DefaultsStore::string(const QString& key) const {
    const QJsonValue value = object(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

void DefaultsStore::setStringArray(const QString& key, const QStringList& values) {
    setObject(key, QJsonArray::fromStringList(values));
}

namespace {

// True for anything at `path`, also a dangling symbolic link.
bool occupied(const QString& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path.toStdString(), error).type() !=
           std::filesystem::file_type::not_found;
}

}  // namespace

QString JsonFileDefaultsStore::standardPath() {
    // The base directory rules: an unset, empty or relative XDG_CONFIG_HOME is ignored.
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || QDir::isRelativePath(configHome)) {
        configHome = QDir::homePath() + QStringLiteral("/.config");
    }
    return configHome + QStringLiteral("/kelvara/defaults.json");
}

JsonFileDefaultsStore::JsonFileDefaultsStore(QString path) : path_(std::move(path)) {
    if (!occupied(path_))
        return;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        unusableFileOnDisk_ = true;
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        unusableFileOnDisk_ = true;
        return;
    }
    values_ = document.object();
}

void JsonFileDefaultsStore::setObject(const QString& key, const QJsonValue& value) {
    values_.insert(key, value);
    if (unusableFileOnDisk_) {
        // Never replace a file we could not read: the user may want what is in it.
        if (!moveUnusableFileAside())
            return;
        unusableFileOnDisk_ = false;
    }
    if (writeFile())
        lastError_.clear();
}

bool JsonFileDefaultsStore::moveUnusableFileAside() {
    if (!occupied(path_))
        return true;  // gone meanwhile: nothing left to keep
    const QString base = path_ + QStringLiteral(".corrupt");
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString target =
            attempt == 0 ? base : base + QLatin1Char('.') + QString::number(attempt);
        if (occupied(target))
            continue;
        QFile file(path_);
        // QFile::rename never replaces an existing target, so an earlier copy stays intact.
        if (file.rename(target))
            return true;
        if (occupied(target))
            continue;  // taken between the test and the rename
        lastError_ = path_ + QStringLiteral(": ") + file.errorString();
        return false;
    }
    lastError_ = path_ + QStringLiteral(": no free name to keep the unreadable file under");
    return false;
}

bool JsonFileDefaultsStore::writeFile() {
    const QString folder = QFileInfo(path_).absolutePath();
    std::error_code error;
    std::filesystem::create_directories(folder.toStdString(), error);
    if (error) {
        lastError_ = folder + QStringLiteral(": ") + QString::fromStdString(error.message());
        return false;
    }
    // QSaveFile writes a temporary file beside the target, syncs it and renames it over the
    // target, so readers and crashes see either the old or the new contents.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        lastError_ = path_ + QStringLiteral(": ") + file.errorString();
        return false;
    }
    file.write(QJsonDocument(values_).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        lastError_ = path_ + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

}  // namespace kelvara
