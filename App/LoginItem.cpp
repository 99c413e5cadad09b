#include "LoginItem.hpp"

#include "Files.hpp"
#include "Folders.hpp"

#include <QCoreApplication>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace kelvara {

namespace {

const QString entryName = QStringLiteral("kelvara.desktop");

// The value of `key` in the [Desktop Entry] group, without the string escapes undone
// (enough for Hidden, whose values are plain words).
std::optional<QString> entryValue(const QString& text, const QString& key) {
    // Lines before the first group header, or in other groups such as desktop actions, are
    // skipped, so a key of the same name there has no effect. The first match in the main group
    // wins.
    bool inMainGroup = false;
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0 || line.left(equals).trimmed() != key)
            continue;
        return line.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}

}  // namespace

QString XdgAutostartLoginItem::standardFolder() {
    return QFile::decodeName((Folders::configHome() / "autostart").c_str());
}

QString XdgAutostartLoginItem::runningExecutable() {
    return QCoreApplication::applicationFilePath();
}

XdgAutostartLoginItem::XdgAutostartLoginItem(QString folder, QString executable)
    : folder_(std::move(folder)), executable_(std::move(executable)) {}

QString XdgAutostartLoginItem::entryPath() const {
    return folder_ + QLatin1Char('/') + entryName;
}

QString XdgAutostartLoginItem::execArgument(const QString& path) {
    // Inside a quoted argument, " ` $ and \ take a backslash. A literal % is written %%
    // because % starts a field code. Then the whole value gets the string escapes of the
    // format, which doubles every backslash again and encodes control characters.
    QString quoted;
    for (QChar c : path) {
        // The first layer protects the characters that stay special inside double quotes.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    QString escaped;
    // The second layer must run over the finished quoted text, so that it also doubles the
    // backslashes the first one added. A $ in the path ends up as \\$, and a single backslash as
    // four.
    for (QChar c : quoted) {
        switch (c.unicode()) {
            case '\\':
                escaped += QStringLiteral("\\\\");
                break;
            case '\n':
                escaped += QStringLiteral("\\n");
                break;
            case '\t':
                escaped += QStringLiteral("\\t");
                break;
            case '\r':
                escaped += QStringLiteral("\\r");
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

QString XdgAutostartLoginItem::entryText() const {
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Kelvara\n"
               "Comment=Token usage of AI coding tools, on screen and on a USB meter\n"
               "Exec=") +
           execArgument(executable_) + QStringLiteral("\n") +
           // Once the program is removed, desktops skip the entry instead of failing at login.
           QStringLiteral("TryExec=") + executable_ +
           QStringLiteral(
               "\n"
               "Icon=kelvara\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n");
}

std::optional<QString> XdgAutostartLoginItem::registerApp() {
    // The autostart folder is the desktop's, shared with other programs' entries: created if
    // missing, but its rights are not ours to change.
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(folder_).toStdString(), error);
    if (error)
        return folder_ + QStringLiteral(": ") + QString::fromStdString(error.message());
    // Readable like any desktop entry; synced, since a login without it is a setting lost.
    const QByteArray text = entryText().toUtf8();
    error = Files::replace(QFile::encodeName(entryPath()).toStdString(),
                           std::string_view(text.data(), size_t(text.size())),
                           {.mode = 0644, .sync = true});
    if (error)
        return entryPath() + QStringLiteral(": ") + QString::fromStdString(error.message());
    return std::nullopt;
}

std::optional<QString> XdgAutostartLoginItem::unregisterApp() {
    const QByteArray path = QFile::encodeName(entryPath());
    // An entry that is already gone counts as success, so unregistering twice is harmless.
    if (::unlink(path.constData()) == 0 || errno == ENOENT)
        return std::nullopt;
    return entryPath() + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

LoginItem::Status XdgAutostartLoginItem::status() const {
    // A desktop entry is a few hundred bytes; what is not a regular file (a FIFO would hold
    // the start of the program) is no entry of ours. A link is followed: the desktop does too.
    constexpr std::size_t largestEntry = 64 * 1024;
    std::error_code error;
    const auto bytes = Files::read(QFile::encodeName(entryPath()).toStdString(), largestEntry,
                                   error, Files::Links::follow);
    if (!bytes)
        return Status::notRegistered;
    const QString text = QString::fromUtf8(bytes->data(), qsizetype(bytes->size()));
    if (entryValue(text, QStringLiteral("Hidden")) == QStringLiteral("true")) {
        return Status::notRegistered;
    }
    return Status::enabled;
}

}  // namespace kelvara
