#include "DefaultsStore.hpp"

#include "Files.hpp"
#include "Folders.hpp"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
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

std::filesystem::path pathOf(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QString text(const std::error_code& error) {
    return QString::fromStdString(error.message());
}

}  // namespace

QString JsonFileDefaultsStore::standardPath() {
    return QFile::decodeName((Folders::kelvaraConfig() / "defaults.json").c_str());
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
    // Opening does not block, so a FIFO put there cannot hold the start of the program; a
    // link is followed (settings kept in a dotfiles folder), and what it leads to must be a
    // regular file.
    std::error_code error;
    const auto bytes = Files::read(pathOf(path_), largestFile, error, Files::Links::follow);
    const auto parsed =
        bytes ? parse(QByteArray(bytes->data(), qsizetype(bytes->size()))) : std::nullopt;
    if (!parsed) {
        unusableFileOnDisk_ = true;
        return;
    }
    values_ = *parsed;
}

bool JsonFileDefaultsStore::reload() {
    if (!occupied(path_))
        return false;
    std::error_code error;
    const auto bytes = Files::read(pathOf(path_), largestFile, error, Files::Links::follow);
    const auto parsed =
        bytes ? parse(QByteArray(bytes->data(), qsizetype(bytes->size()))) : std::nullopt;
    if (!parsed) {
        // Half an edit, or a mistake: what was read before stays, and a write moves the
        // file aside rather than replacing what the user typed.
        unusableFileOnDisk_ = true;
        return false;
    }
    values_ = *parsed;
    unusableFileOnDisk_ = false;
    return true;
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
    // Never over an earlier copy: it may hold what the user wants back.
    std::error_code error;
    if (Files::setAside(pathOf(path_), error))
        return true;
    fail(path_, text(error));
    return false;
}

bool JsonFileDefaultsStore::writeFile() {
    const QString folder = QFileInfo(path_).absolutePath();
    if (const std::error_code error = Files::makePrivateFolder(pathOf(folder))) {
        fail(folder, text(error));
        return false;
    }
    // Synced before it replaces the old one: settings lost to a power cut would be the
    // user's work lost. A link there is followed, as for reading.
    const QByteArray bytes = QJsonDocument(values_).toJson(QJsonDocument::Indented);
    if (const std::error_code error =
            Files::replace(pathOf(path_), std::string_view(bytes.data(), size_t(bytes.size())),
                           {.mode = 0600, .sync = true, .links = Files::Links::follow})) {
        fail(path_, text(error));
        return false;
    }
    return true;
}

}  // namespace kelvara
