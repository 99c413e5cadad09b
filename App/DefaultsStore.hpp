#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>

namespace kelvara {

// The per-user preferences store the settings live in. Values keep their JSON types, so a
// boolean stays a boolean and the settings can tell a stored `true` from a stored "true".
// Implementations provide raw storage; the typed reads and writes are built on top of it.
class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;

    // The stored value, or an undefined QJsonValue when the key is missing.
    virtual QJsonValue object(const QString& key) const = 0;
    // A write that fails leaves the key's value as it was saved, and says why in writeError().
    virtual void setObject(const QString& key, const QJsonValue& value) = 0;
    // The system's reason the last write was not saved ("Permission denied"); empty after
    // one that was.
    virtual QString writeError() const { return {}; }
    // Reads the values again from where they are kept (a file edited by hand); false when
    // there is nothing usable to read, which leaves them as they were.
    virtual bool reload() { return false; }
    // The file the values are kept in, for a watch on hand edits; empty when none.
    virtual QString filePath() const { return {}; }

    // Absent when missing or when the value is not an array made only of strings.
    std::optional<QStringList> stringArray(const QString& key) const;
    // Absent when missing or not a string.
    std::optional<QString> string(const QString& key) const;
    bool isBoolean(const QString& key) const { return object(key).isBool(); }
    // The stored boolean; false when missing or of another type.
    bool boolean(const QString& key) const { return object(key).toBool(false); }

    void setStringArray(const QString& key, const QStringList& values);
    void setString(const QString& key, const QString& value) { setObject(key, value); }
    void setBoolean(const QString& key, bool value) { setObject(key, value); }
};

// A JSON object in one file, by default $XDG_CONFIG_HOME/kelvara/defaults.json.
// Keys this program doesn't know are kept. Every write replaces the whole file atomically,
// so a crash leaves the old or the new file, never a torn one. A file that cannot be read
// or parsed gives an empty store; it is moved aside (defaults.json.corrupt, or the next
// free name) before the first write, so nothing the user had is lost. Only a regular file
// of at most largestFile bytes is read (a link to one is followed), and opening it never
// waits (a FIFO, a device): anything else there counts as unusable too. Construction only
// reads: the file (0600) and its folder (0700) are created by the first write.
class JsonFileDefaultsStore : public DefaultsStore {
public:
    static constexpr qsizetype largestFile = 1024 * 1024;

    static QString standardPath();
    // The settings object a file's bytes hold; absent when they are not a JSON object
    // (or are more than largestFile bytes).
    static std::optional<QJsonObject> parse(const QByteArray& bytes);

    explicit JsonFileDefaultsStore(QString path = standardPath());

    QJsonValue object(const QString& key) const override { return values_.value(key); }
    void setObject(const QString& key, const QJsonValue& value) override;
    QString writeError() const override { return writeError_; }
    bool reload() override;
    QString filePath() const override { return path_; }

    const QString& path() const { return path_; }
    // The error of the last write with the file it concerns, empty after a successful one.
    const QString& lastError() const { return lastError_; }

private:
    bool moveUnusableFileAside();
    bool writeFile();
    void fail(const QString& file, const QString& reason);

    QString path_;
    QJsonObject values_;
    bool unusableFileOnDisk_ = false;
    QString lastError_;
    QString writeError_;
};

}  // namespace kelvara
