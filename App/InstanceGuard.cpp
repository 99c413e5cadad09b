#include "InstanceGuard.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Files.hpp"
#include "Folders.hpp"

namespace kelvara {

namespace {

constexpr int instanceTimeoutMs = 1000;

}  // namespace

namespace {

constexpr int handOverTries = 100;  // the holder may not listen yet: about 5 s in all
constexpr int handOverPauseMs = 50;
const char* const privateFolderName = "kelvara-%1";

}  // namespace

InstanceGuard::InstanceGuard(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains("show"))
                    emit showRequested();
            });
        }
    });
}

InstanceGuard::~InstanceGuard() {
    server_.close();
    // The lock file stays: removing it would let a later launch lock a new file while an
    // earlier one still holds the old.
    if (lock_ >= 0)
        ::close(lock_);
}

QString InstanceGuard::defaultFolder() {
    if (const auto runtime = Folders::runtimeFolder())
        return QFile::decodeName(runtime->c_str());
    return QDir::tempPath() + QLatin1Char('/') +
           QString::fromLatin1(privateFolderName).arg(getuid());
}

bool InstanceGuard::prepareFolder() const {
    const QByteArray path = QFile::encodeName(folder_);
    if (::mkdir(path.constData(), 0700) == 0 || errno != EEXIST)
        return QFileInfo(folder_).isDir();
    // Someone else's folder, or a link to one, must not hold our lock and socket.
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return false;
    return true;
}

bool InstanceGuard::claim() {
    if (!prepareFolder()) {
        qWarning(
            "kelvara: %s is not a folder of this user's; running without the "
            "single-instance check",
            qPrintable(folder_));
        return true;
    }
    const QString lockPath = folder_ + QStringLiteral("/kelvara.lock");
    // Never through a link or into a FIFO someone put there.
    std::error_code error;
    lock_ = Files::openForUpdate(QFile::encodeName(lockPath).toStdString(), error).release();
    if (lock_ < 0) {
        qWarning("kelvara: cannot open %s: %s; running without the single-instance check",
                 qPrintable(lockPath), error.message().c_str());
        return true;
    }
    int locked = -1;
    do {
        locked = ::flock(lock_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(lock_);
        lock_ = -1;
        handOver();
        return false;
    }
    // With the lock held no other instance listens: a socket file left behind is an ended
    // one's.
    const QString socketPath = folder_ + QStringLiteral("/kelvara.socket");
    QLocalServer::removeServer(socketPath);
    if (!server_.listen(socketPath))
        qWarning("kelvara: cannot listen on %s", qPrintable(socketPath));
    return true;
}

void InstanceGuard::handOver() {
    // The holder listens right after taking the lock, or is about to.
    const QString socketPath = folder_ + QStringLiteral("/kelvara.socket");
    for (int attempt = 0; attempt < handOverTries; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(instanceTimeoutMs)) {
            socket.write("show\n");
            socket.waitForBytesWritten(instanceTimeoutMs);
            socket.disconnectFromServer();
            return;
        }
        QThread::msleep(handOverPauseMs);
    }
}

}  // namespace kelvara
