#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "DefaultsStore.hpp"
#include "MemoryDefaultsStore.hpp"

using namespace kelvara;
using kelvara::test::MemoryDefaultsStore;

namespace {

QByteArray contents(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void writeRaw(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QJsonObject parsedObject(const QString& path) {
    return QJsonDocument::fromJson(contents(path)).object();
}

}  // namespace

class DefaultsStoreTests : public QObject {
    Q_OBJECT

private slots:
    void typedReadsTellTypesApart_data();
    void typedReadsTellTypesApart();
    void fileKeepsTypesAndUnknownKeys();
    void constructionWritesNothing();
    void unusableFileIsKeptAside_data();
    void unusableFileIsKeptAside();
    void earlierCorruptCopyIsNotOverwritten();
    void failedWriteReportsTheSystemsText();
    void crashMidWriteLeavesAWholeFile();

private:
    QTemporaryDir dir_;
};

void DefaultsStoreTests::typedReadsTellTypesApart_data() {
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<bool>("hasArray");
    QTest::addColumn<QStringList>("array");
    QTest::addColumn<bool>("hasString");
    QTest::addColumn<bool>("isBoolean");
    QTest::addColumn<bool>("boolean");

    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false << QStringList{} << false
                             << false << false;
    QTest::newRow("strings") << QJsonValue(QJsonArray{"cx", "zz"}) << true
                             << QStringList{"cx", "zz"} << false << false << false;
    QTest::newRow("empty array") << QJsonValue(QJsonArray{}) << true << QStringList{} << false
                                 << false << false;
    QTest::newRow("array with a number")
        << QJsonValue(QJsonArray{"cc", 1}) << false << QStringList{} << false << false << false;
    QTest::newRow("string") << QJsonValue("cc") << false << QStringList{} << true << false << false;
    QTest::newRow("true") << QJsonValue(true) << false << QStringList{} << false << true << true;
    QTest::newRow("false") << QJsonValue(false) << false << QStringList{} << false << true << false;
    QTest::newRow("string true") << QJsonValue("true") << false << QStringList{} << true << false
                                 << false;
    QTest::newRow("number one") << QJsonValue(1) << false << QStringList{} << false << false
                                << false;
}

void DefaultsStoreTests::typedReadsTellTypesApart() {
    QFETCH(QJsonValue, stored);
    QJsonObject values;
    if (!stored.isUndefined())
        values.insert("key", stored);
    const MemoryDefaultsStore store(values);

    QFETCH(bool, hasArray);
    QFETCH(QStringList, array);
    QCOMPARE(store.stringArray("key").has_value(), hasArray);
    if (hasArray)
        QCOMPARE(*store.stringArray("key"), array);
    QFETCH(bool, hasString);
    QCOMPARE(store.string("key").has_value(), hasString);
    QFETCH(bool, isBoolean);
    QCOMPARE(store.isBoolean("key"), isBoolean);
    QFETCH(bool, boolean);
    QCOMPARE(store.boolean("key"), boolean);
}

void DefaultsStoreTests::fileKeepsTypesAndUnknownKeys() {
    const QString path = dir_.filePath("types/kelvara/defaults.json");
    writeRaw(path, R"({"fromANewerVersion": {"nested": [1, 2]}, "count": 3})");
    {
        JsonFileDefaultsStore store(path);
        store.setBoolean("didFinishSetup", true);
        store.setStringArray("shownTools", {"cc", "cx"});
        store.setString("pinnedTool", "cx");
        QVERIFY2(store.lastError().isEmpty(), qPrintable(store.lastError()));
    }
    const JsonFileDefaultsStore reread(path);
    QVERIFY(reread.isBoolean("didFinishSetup"));
    QVERIFY(reread.boolean("didFinishSetup"));
    QCOMPARE(reread.stringArray("shownTools"), QStringList({"cc", "cx"}));
    QCOMPARE(reread.string("pinnedTool"), QString("cx"));
    QCOMPARE(reread.object("fromANewerVersion").toObject().value("nested").toArray(),
             QJsonArray({1, 2}));
    QCOMPARE(reread.object("count").toDouble(), 3.0);
}

void DefaultsStoreTests::constructionWritesNothing() {
    const QString folder = dir_.filePath("untouched/kelvara");
    const JsonFileDefaultsStore fresh(folder + "/defaults.json");
    QVERIFY(!fresh.boolean("didFinishSetup"));
    QVERIFY2(!QFileInfo::exists(folder), "the folder is made by the first write, not before");

    JsonFileDefaultsStore writer(folder + "/defaults.json");
    writer.setBoolean("didFinishSetup", true);
    QVERIFY(QFileInfo(folder + "/defaults.json").isFile());
}

void DefaultsStoreTests::unusableFileIsKeptAside_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("asFolder");
    QTest::newRow("not JSON") << QByteArray("shownTools = cc") << false;
    QTest::newRow("cut short") << QByteArray(R"({"shownTools": ["cc", )") << false;
    QTest::newRow("an array, not an object") << QByteArray(R"(["cc"])") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("unreadable: a folder") << QByteArray() << true;
}

void DefaultsStoreTests::unusableFileIsKeptAside() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, asFolder);
    const QString path =
        dir_.filePath(QString("corrupt-%1/defaults.json").arg(QTest::currentDataTag()));
    if (asFolder) {
        QVERIFY(QDir().mkpath(path));
    } else {
        writeRaw(path, bytes);
    }

    JsonFileDefaultsStore store(path);
    QVERIFY(!store.stringArray("shownTools"));
    QVERIFY2(!QFileInfo::exists(path + ".corrupt"), "reading alone must not move the file");

    store.setBoolean("didFinishSetup", true);
    QVERIFY2(store.lastError().isEmpty(), qPrintable(store.lastError()));
    if (asFolder) {
        QVERIFY(QFileInfo(path + ".corrupt").isDir());
    } else {
        QCOMPARE(contents(path + ".corrupt"), bytes);
    }
    QCOMPARE(parsedObject(path), QJsonObject({{"didFinishSetup", true}}));
}

void DefaultsStoreTests::earlierCorruptCopyIsNotOverwritten() {
    const QString path = dir_.filePath("twice/defaults.json");
    writeRaw(path + ".corrupt", "first damage");
    writeRaw(path + ".corrupt.1", "second damage");
    writeRaw(path, "third damage");

    JsonFileDefaultsStore store(path);
    store.setString("pinnedTool", "cc");
    QCOMPARE(contents(path + ".corrupt"), QByteArray("first damage"));
    QCOMPARE(contents(path + ".corrupt.1"), QByteArray("second damage"));
    QCOMPARE(contents(path + ".corrupt.2"), QByteArray("third damage"));
    QCOMPARE(parsedObject(path), QJsonObject({{"pinnedTool", "cc"}}));
}

void DefaultsStoreTests::failedWriteReportsTheSystemsText() {
    // A file where the folder should be: no permission tricks, so it fails for root too.
    writeRaw(dir_.filePath("blocked"), "a file");
    JsonFileDefaultsStore store(dir_.filePath("blocked/kelvara/defaults.json"));
    store.setBoolean("didFinishSetup", true);
    QVERIFY2(store.lastError().contains("Not a directory"), qPrintable(store.lastError()));
    QVERIFY(store.boolean("didFinishSetup"));  // kept for this run
}

void DefaultsStoreTests::crashMidWriteLeavesAWholeFile() {
    const QString path = dir_.filePath("crash/defaults.json");
    for (int round = 0; round < 12; ++round) {
        QProcess writer;
        writer.start(KELVARA_DEFAULTS_WRITER, {path});
        QVERIFY(writer.waitForStarted());
        // Once it has written a whole file it is in its loop, nearly always mid-write.
        QVERIFY(writer.waitForReadyRead(30000));
        QThread::msleep(QRandomGenerator::global()->bounded(40));
        writer.kill();  // SIGKILL: no chance to finish the write in progress
        QVERIFY(writer.waitForFinished());

        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(contents(path), &error);
        QVERIFY2(error.error == QJsonParseError::NoError,
                 qPrintable(QString("round %1: %2").arg(round).arg(error.errorString())));
        const QString payload = document.object().value("payload").toString();
        const qsizetype colon = payload.indexOf(':');
        QCOMPARE(colon, 512 * 1024);
        bool ok = false;
        const qint64 generation = payload.mid(colon + 1).toLongLong(&ok);
        QVERIFY(ok);
        const QChar letter(u'a' + int(generation % 26));
        QCOMPARE(payload.count(letter), qsizetype(512 * 1024));
    }
}

QTEST_GUILESS_MAIN(DefaultsStoreTests)
#include "DefaultsStoreTests.moc"
