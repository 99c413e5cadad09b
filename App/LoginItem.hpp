#pragma once

#include <QString>
#include <optional>

namespace kelvara {

// The platform's service that starts the application when the user logs in.
class LoginItem {
public:
    enum class Status { enabled, notRegistered };

    virtual ~LoginItem() = default;

    // Both give absent on success, else the platform's own text for what went wrong.
    virtual std::optional<QString> registerApp() = 0;
    virtual std::optional<QString> unregisterApp() = 0;
    virtual Status status() const = 0;

    bool isEnabled() const { return status() == Status::enabled; }
};

// XDG autostart: a desktop entry in $XDG_CONFIG_HOME/autostart (~/.config by default).
// It counts as enabled while our entry exists and does not say Hidden=true (which is how
// desktops switch off an autostart entry without removing it).
class XdgAutostartLoginItem : public LoginItem {
public:
    static QString standardFolder();
    static QString runningExecutable();

    explicit XdgAutostartLoginItem(QString folder = standardFolder(),
                                   QString executable = runningExecutable());

    std::optional<QString> registerApp() override;
    std::optional<QString> unregisterApp() override;
    Status status() const override;

    QString entryPath() const;
    // The entry this item writes.
    QString entryText() const;
    // `path` as one argument of an Exec line: quoted, with the desktop-entry escapes.
    static QString execArgument(const QString& path);

private:
    QString folder_;
    QString executable_;
};

}  // namespace kelvara
