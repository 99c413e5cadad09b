#include "BundledFirmware.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kelvara;

namespace {

void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// Where the firmware was found from `bin`, empty when nowhere.
QString found(const QString& bin) {
    const auto path = BundledFirmware::path(bin);
    return path ? QString::fromStdString(path->string()) : QString();
}

}  // namespace

class BundledFirmwareTests : public QObject {
    Q_OBJECT

private slots:
    // The program finds the firmware wherever its prefix was installed: beside it in a build
    // tree, else in share/kelvara next to its bin folder.
    void foundBesideTheProgramOrInTheDataFolderOfItsPrefix() {
        QTemporaryDir prefix;
        QVERIFY(prefix.isValid());
        const QString bin = prefix.path() + "/bin";
        const QString installed = prefix.path() + "/share/kelvara/meter-firmware.bin";
        const QString beside = bin + "/meter-firmware.bin";
        QVERIFY(QDir().mkpath(bin));
        QCOMPARE(found(bin), QString());

        touch(installed);
        QCOMPARE(found(bin), installed);

        touch(beside);
        QCOMPARE(found(bin), beside);

        // A folder of that name is not a firmware file.
        QVERIFY(QFile::remove(beside) && QFile::remove(installed));
        QVERIFY(QDir().mkpath(beside));
        QCOMPARE(found(bin), QString());
    }
};

QTEST_GUILESS_MAIN(BundledFirmwareTests)
#include "BundledFirmwareTests.moc"
