// Claims the single-instance guard on a folder at a given moment, so that a test can start
// many of these at once: kelvara-instance-claimer FOLDER EPOCH_MILLISECONDS, FOLDER "-" for
// the guard's default folder. It says
// "handed over" and exits 0 when another process holds the claim; otherwise it says
// "running", then "shown" for every launch that asks it to come forward, until killed.
#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <cstdio>

#include "InstanceGuard.hpp"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const qint64 at = QByteArray(argv[2]).toLongLong();
    const qint64 wait = at - QDateTime::currentMSecsSinceEpoch();
    if (wait > 0)
        QThread::msleep(static_cast<unsigned long>(wait));

    const QString folder = QString::fromLocal8Bit(argv[1]);
    kelvara::InstanceGuard guard(
        folder == QStringLiteral("-") ? kelvara::InstanceGuard::defaultFolder() : folder);
    if (!guard.claim()) {
        std::puts("handed over");
        return 0;
    }
    std::puts("running");
    std::fflush(stdout);
    QObject::connect(&guard, &kelvara::InstanceGuard::showRequested, [] {
        std::puts("shown");
        std::fflush(stdout);
    });
    return QCoreApplication::exec();
}
