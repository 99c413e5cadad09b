#include "DefaultsStore.hpp"

#include "FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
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

// The bytes of the settings file, up to one byte past the limit (which parse() refuses);
// absent when it cannot be opened or read, or is not a regular file. Opening does not
// block, so a FIFO put there cannot hold the start of the program; a link is followed
// (settings kept in a dotfiles folder), and what it leads to is checked once it is open.
std::optional<QByteArray> readSettingsFile(const std::string& path) {
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0)
        return std::nullopt;
    const FileDescriptor file(opened);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    const qsizetype limit = JsonFileDefaultsStore::largestFile + 1;
    QByteArray bytes(std::min<qsizetype>(qsizetype(std::max<off_t>(info.st_size, 0)) + 1, limit),
                     Qt::Uninitialized);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled >= limit)
                break;
            bytes.resize(limit);
        }
        const ssize_t got =
            ::read(file.get(), bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        filled += got;
    }
    bytes.truncate(filled);
    return bytes;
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

std::optional<QJsonObject> JsonFileDefaultsStore::parse(const QByteArray& bytes) {
    if (bytes.size() > largestFile)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

JsonFileDefaultsStore::JsonFileDefaultsStore(QString path) : path_(std::move(path)) {
    if (!occupied(path_))
        return;
    const auto bytes = readSettingsFile(path_.toStdString());
    const auto parsed = bytes ? parse(*bytes) : std::nullopt;
    if (!parsed) {
        unusableFileOnDisk_ = true;
        return;
    }
    values_ = *parsed;
}

void JsonFileDefaultsStore::setObject(const QString& key, const QJsonValue& value) {
    const QJsonValue saved = values_.value(key);
    values_.insert(key, value);
    bool written = false;
    if (unusableFileOnDisk_) {
        // Never replace a file we could not read: the user may want what is in it.
        if (moveUnusableFileAside()) {
            unusableFileOnDisk_ = false;
            written = writeFile();
        }
    } else {
        written = writeFile();
    }
    if (written) {
        lastError_.clear();
        writeError_.clear();
        return;
    }
    // What is not on disk is not kept either: the value stays the one last saved.
    if (saved.isUndefined())
        values_.remove(key);
    else
        values_.insert(key, saved);
}

void JsonFileDefaultsStore::fail(const QString& file, const QString& reason) {
    lastError_ = file + QStringLiteral(": ") + reason;
    writeError_ = reason;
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
        fail(path_, file.errorString());
        return false;
    }
    fail(path_, QStringLiteral("no free name to keep the unreadable file under"));
    return false;
}

bool JsonFileDefaultsStore::writeFile() {
    const QString folder = QFileInfo(path_).absolutePath();
    std::error_code error;
    std::filesystem::create_directories(folder.toStdString(), error);
    if (error) {
        fail(folder, QString::fromStdString(error.message()));
        return false;
    }
    // QSaveFile writes a temporary file beside the target, syncs it and renames it over the
    // target, so readers and crashes see either the old or the new contents.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(path_, file.errorString());
        return false;
    }
    file.write(QJsonDocument(values_).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        fail(path_, file.errorString());
        return false;
    }
    return true;
}

}  // namespace kelvara
