/*
 * Checks that settings survive on disk. The first test covers typed reads from a JSON object in
 * memory; the others run JsonFileDefaultsStore on real paths in a temporary folder. A test usually
 * prepares the path with raw bytes, calls a setter, and then judges the result by the store's
 * error text, by a second store on the same path, or by parsing the file without any store. The
 * last test starts a separate writer process and kills it, because an interrupted write cannot be
 * staged inside the test's own process.
 */
#include <sys/stat.h>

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

// A file that cannot be opened gives empty bytes, so a missing file shows up as a mismatch in the
// caller's comparison with the bytes it expects.
QByteArray contents(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Puts bytes in place without going through a store, making the parent folders first. WriteOnly
// truncates, so nothing of an earlier file remains after the new bytes.
void writeRaw(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Reads the file independently of the store under test. Bytes that do not parse give an empty
// object, so comparing with a non-empty expected object also catches a damaged file.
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
    void readsAFileOfTheLargestSizeAndFollowsALink();
    void writesThroughALinkAndCreatesPrivately();
    void earlierCorruptCopyIsNotOverwritten();
    void failedWriteReportsTheSystemsText();
    void crashMidWriteLeavesAWholeFile();

private:
    // One test object serves the whole run, so this folder is shared by every test and removed at
    // the end. Each test that uses files therefore works in subfolders of its own; reusing a name
    // would let one test's leftovers change another's result.
    QTemporaryDir dir_;
};

// Each row gives one stored value and the answer expected from every typed read of it. A value of
// the wrong type must read like an absent one, without any conversion.
void DefaultsStoreTests::typedReadsTellTypesApart_data() {
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<bool>("hasArray");
    QTest::addColumn<QStringList>("array");
    QTest::addColumn<bool>("hasString");
    QTest::addColumn<bool>("isBoolean");
    QTest::addColumn<bool>("boolean");

    // Undefined stands for a key that is not there at all.
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false << QStringList{} << false
                             << false << false;
    QTest::newRow("strings") << QJsonValue(QJsonArray{"cx", "zz"}) << true
                             << QStringList{"cx", "zz"} << false << false << false;
    QTest::newRow("empty array") << QJsonValue(QJsonArray{}) << true << QStringList{} << false
                                 << false << false;
    // One element that is not a string spoils the whole array: the read gives nothing, rather than
    // a shortened list holding just "cc".
    QTest::newRow("array with a number")
        << QJsonValue(QJsonArray{"cc", 1}) << false << QStringList{} << false << false << false;
    QTest::newRow("string") << QJsonValue("cc") << false << QStringList{} << true << false << false;
    QTest::newRow("true") << QJsonValue(true) << false << QStringList{} << false << true << true;
    // boolean() answers false here and for a missing key alike; only isBoolean() tells a stored
    // false from no value.
    QTest::newRow("false") << QJsonValue(false) << false << QStringList{} << false << true << false;
    QTest::newRow("string true") << QJsonValue("true") << false << QStringList{} << true << false
                                 << false;
    QTest::newRow("number one") << QJsonValue(1) << false << QStringList{} << false << false
                                << false;
}

void DefaultsStoreTests::typedReadsTellTypesApart() {
    QFETCH(QJsonValue, stored);
    QJsonObject values;
    // The "missing" row leaves the object empty, so the store is asked for a key it does not have.
    if (!stored.isUndefined())
        values.insert("key", stored);
    const MemoryDefaultsStore store(values);

    QFETCH(bool, hasArray);
    QFETCH(QStringList, array);
    QCOMPARE(store.stringArray("key").has_value(), hasArray);
    // The comparison above has already ended the test if presence was wrong, so the optional holds
    // a value whenever it is dereferenced here.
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
    // Neither key is set by this test. Both must outlive the three writes below, so a write has to
    // merge into what was read and not just save the keys it knows.
    writeRaw(path, R"({"fromANewerVersion": {"nested": [1, 2]}, "count": 3})");
    {
        JsonFileDefaultsStore store(path);
        store.setBoolean("didFinishSetup", true);
        store.setStringArray("shownTools", {"cc", "cx"});
        store.setString("pinnedTool", "cx");
        QVERIFY2(store.lastError().isEmpty(), qPrintable(store.lastError()));
    }
    // The first store is gone by now, so everything this one answers must have come from the file.
    const JsonFileDefaultsStore reread(path);
    QVERIFY(reread.isBoolean("didFinishSetup"));
    QVERIFY(reread.boolean("didFinishSetup"));
    QCOMPARE(reread.stringArray("shownTools"), QStringList({"cc", "cx"}));
    QCOMPARE(reread.string("pinnedTool"), QString("cx"));
    QCOMPARE(reread.object("fromANewerVersion").toObject().value("nested").toArray(),
             QJsonArray({1, 2}));
    // JSON has a single number type, which Qt hands back as a double, hence 3.0 for the 3 in the
    // file.
    QCOMPARE(reread.object("count").toDouble(), 3.0);
}

void DefaultsStoreTests::constructionWritesNothing() {
    const QString folder = dir_.filePath("untouched/kelvara");
    const JsonFileDefaultsStore fresh(folder + "/defaults.json");
    QVERIFY(!fresh.boolean("didFinishSetup"));
    QVERIFY2(!QFileInfo::exists(folder), "the folder is made by the first write, not before");

    // A second store is needed for writing, as the first is const. Its setter must create the
    // missing folder as well as the file.
    JsonFileDefaultsStore writer(folder + "/defaults.json");
    writer.setBoolean("didFinishSetup", true);
    QVERIFY(QFileInfo(folder + "/defaults.json").isFile());
}

// A JSON object of exactly `size` bytes.
QByteArray paddedObject(qsizetype size) {
    // The opening part is 29 bytes and the closing quote and brace are 2, so a size of 40 gets 9
    // letters of padding: 29 + 9 + 2 = 40. The size must be at least 31.
    QByteArray bytes = R"({"pinnedTool": "cx", "pad": ")";
    bytes += QByteArray(size - bytes.size() - 2, 'x');
    return bytes + "\"}";
}

void DefaultsStoreTests::unusableFileIsKeptAside_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("kind");  // what is at the path: a file, a folder, a FIFO, a link
    QTest::newRow("not JSON") << QByteArray("shownTools = cc") << "file";
    QTest::newRow("cut short") << QByteArray(R"({"shownTools": ["cc", )") << "file";
    QTest::newRow("an array, not an object") << QByteArray(R"(["cc"])") << "file";
    QTest::newRow("empty") << QByteArray() << "file";
    // Valid JSON with a readable pinnedTool, one byte over the limit: size alone is the reason to
    // refuse it, and the test would notice if the value were read anyway.
    QTest::newRow("over 1 MiB") << paddedObject(JsonFileDefaultsStore::largestFile + 1) << "file";
    // The rows that are not plain files leave the bytes empty, because the test does not use them
    // for those kinds.
    QTest::newRow("unreadable: a folder") << QByteArray() << "folder";
    // Neither may block the start nor be read without end.
    QTest::newRow("a FIFO without a writer") << QByteArray() << "fifo";
    QTest::newRow("a link to /dev/zero") << QByteArray() << "link";
}

void DefaultsStoreTests::unusableFileIsKeptAside() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, kind);
    // The row's name keeps the rows apart. The slashes in "a link to /dev/zero" simply become
    // further folders, which mkpath creates.
    const QString path =
        dir_.filePath(QString("corrupt-%1/defaults.json").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "fifo") {
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "link") {
        QVERIFY(QFile::link("/dev/zero", path));
    } else {
        writeRaw(path, bytes);
    }

    JsonFileDefaultsStore store(path);
    QVERIFY(!store.stringArray("shownTools"));
    QVERIFY(!store.string("pinnedTool"));
    QVERIFY2(!QFileInfo::exists(path + ".corrupt"), "reading alone must not move the file");

    store.setBoolean("didFinishSetup", true);
    QVERIFY2(store.lastError().isEmpty(), qPrintable(store.lastError()));
    // Whatever stood at the path must be moved as it is, so each kind is checked in its own way.
    const QFileInfo kept(path + ".corrupt");
    if (kind == "folder") {
        QVERIFY(kept.isDir());
    } else if (kind == "fifo") {
        // lstat examines the FIFO without opening it; opening one for reading would wait for a
        // writer that never comes.
        struct stat info {};
        QCOMPARE(lstat(QFile::encodeName(kept.filePath()).constData(), &info), 0);
        QVERIFY(S_ISFIFO(info.st_mode));
    } else if (kind == "link") {
        // The link itself was moved, and still points where it did.
        QCOMPARE(kept.symLinkTarget(), QString("/dev/zero"));
    } else {
        QCOMPARE(contents(kept.filePath()), bytes);
    }
    // The new file holds just the value set now: nothing is salvaged from the unusable one.
    QCOMPARE(parsedObject(path), QJsonObject({{"didFinishSetup", true}}));
}

void DefaultsStoreTests::readsAFileOfTheLargestSizeAndFollowsALink() {
    const QString real = dir_.filePath("largest/real.json");
    // Exactly the largest size must still be accepted. Together with the row that is one byte
    // larger, this pins the limit from both sides.
    writeRaw(real, paddedObject(JsonFileDefaultsStore::largestFile));
    const QString path = dir_.filePath("largest/defaults.json");
    QVERIFY(QFile::link(real, path));  // settings kept in a dotfiles folder
    const JsonFileDefaultsStore store(path);
    QCOMPARE(store.string("pinnedTool"), QString("cx"));
}

void DefaultsStoreTests::writesThroughALinkAndCreatesPrivately() {
    // Settings kept in a dotfiles folder stay there: the link is kept, its file replaced.
    const QString real = dir_.filePath("dotfiles/kelvara.json");
    writeRaw(real, R"({"pinnedTool": "cx"})");
    const QString path = dir_.filePath("linked/kelvara/defaults.json");
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QVERIFY(QFile::link(real, path));
    JsonFileDefaultsStore linked(path);
    linked.setString("pinnedTool", "cc");
    QVERIFY2(linked.lastError().isEmpty(), qPrintable(linked.lastError()));
    // Replacing the file at the link's own path would turn the link into a plain file and leave
    // the real one stale, so both the link and its target are checked.
    QCOMPARE(QFileInfo(path).symLinkTarget(), real);
    QCOMPARE(parsedObject(real), QJsonObject({{"pinnedTool", "cc"}}));

    // A first write makes the folder private (0700) and the file 0600.
    const QString fresh = dir_.filePath("fresh/kelvara/defaults.json");
    JsonFileDefaultsStore store(fresh);
    store.setBoolean("didFinishSetup", true);
    struct stat info {};
    QCOMPARE(stat(QFile::encodeName(QFileInfo(fresh).absolutePath()).constData(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    QCOMPARE(info.st_mode & 0777, 0700u);
    QCOMPARE(stat(QFile::encodeName(fresh).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);
}

void DefaultsStoreTests::earlierCorruptCopyIsNotOverwritten() {
    const QString path = dir_.filePath("twice/defaults.json");
    // With .corrupt and .corrupt.1 taken, the unreadable file must go to the next free name,
    // .corrupt.2, and the two older copies must keep their bytes.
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
    // writeError() is exactly the system's text, while lastError() need only contain it.
    QCOMPARE(store.writeError(), QString("Not a directory"));
    QVERIFY2(!store.isBoolean("didFinishSetup"), "what was not saved is not kept");

    // A store that had saved: a failed write leaves the saved value; the next good one
    // clears the error.
    const QString folder = dir_.filePath("lost/kelvara");
    JsonFileDefaultsStore saved(folder + "/defaults.json");
    saved.setBoolean("showsUsageInMenuBar", true);
    QVERIFY(QDir(folder).removeRecursively());
    writeRaw(folder, "in the folder's way");
    saved.setBoolean("showsUsageInMenuBar", false);
    QCOMPARE(saved.writeError(), QString("Not a directory"));
    // The failed setter tried to store false, so reading true shows that the value in memory went
    // back to what was last saved.
    QVERIFY(saved.boolean("showsUsageInMenuBar"));
    QVERIFY(QFile::remove(folder));
    saved.setBoolean("didFinishSetup", true);
    QCOMPARE(saved.writeError(), QString());
    // The earlier file was deleted with its folder, yet its value is back: a write saves
    // everything the store holds, not just the key being set.
    QCOMPARE(parsedObject(folder + "/defaults.json"),
             QJsonObject({{"showsUsageInMenuBar", true}, {"didFinishSetup", true}}));
}

void DefaultsStoreTests::crashMidWriteLeavesAWholeFile() {
    const QString path = dir_.filePath("crash/defaults.json");
    // The random pause of 0 to 39 ms makes the kill land at different points of a write. The
    // rounds share one path, so each later writer starts on the file that the last kill left
    // behind.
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
        // The payload is 512 * 1024 copies of one letter, a colon and the generation's number, so
        // the colon's position shows whether the letters are complete.
        const qsizetype colon = payload.indexOf(':');
        QCOMPARE(colon, 512 * 1024);
        bool ok = false;
        const qint64 generation = payload.mid(colon + 1).toLongLong(&ok);
        QVERIFY(ok);
        // The same formula as in the writer: generation 1 gives 'b', 26 gives 'a' and 27 gives 'b'
        // again. Neighbouring generations never share a letter, so a file mixed from two of them
        // fails the count below.
        const QChar letter(u'a' + int(generation % 26));
        QCOMPARE(payload.count(letter), qsizetype(512 * 1024));
    }
}

QTEST_GUILESS_MAIN(DefaultsStoreTests)
#include "DefaultsStoreTests.moc"
