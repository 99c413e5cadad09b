// Rewrites a defaults file through the real store as fast as it can, until killed. Each
// generation writes one large value: a letter repeated, then ":" and the generation's
// number, so a reader can tell a whole file from a torn or mixed one. It says "written" once
// the first generation is on disk, so the killer knows it is inside the loop.
#include <QCoreApplication>
#include <QString>
#include <cstdio>

#include "DefaultsStore.hpp"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    kelvara::JsonFileDefaultsStore store(QString::fromLocal8Bit(argv[1]));
    for (qint64 generation = 1;; ++generation) {
        const QChar letter(u'a' + int(generation % 26));
        store.setString(QStringLiteral("payload"), QString(512 * 1024, letter) + QLatin1Char(':') +
                                                       QString::number(generation));
        if (generation == 1) {
            std::puts("written");
            std::fflush(stdout);
        }
    }
}
