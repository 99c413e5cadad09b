/*
 * Checks how XdgAutostartLoginItem writes, reads and removes the desktop entry that starts the
 * program at login. Each test works on real files in its own subfolder of one temporary directory,
 * either letting the item create the entry or placing a prepared one there and asking for its
 * state. Operations return an empty optional on success and the system's error text on failure.
 * The special cases are hidden entries, paths that need escaping, a FIFO or directory in the
 * entry's place, and symbolic links.
 */
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "LoginItem.hpp"

using namespace kelvara;

namespace {

// Creates missing parent folders first. QVERIFY leaves only this helper when the file cannot be
// opened; the calling test is marked as failed but runs on. The bytes are flushed when the file
// object goes out of scope.
void writeRaw(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Returns the text after the first "Exec=", still escaped as in the file. An unreadable file and
// one without such a line both give a null string.
QString execLine(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (line.startsWith("Exec="))
            return line.mid(5);
    }
    return {};
}

}  // namespace

class LoginItemTests : public QObject {
    Q_OBJECT

private slots:
    void execArgumentIsQuotedAndEscaped_data();
    void execArgumentIsQuotedAndEscaped();
    void registerAndUnregister();
    void hiddenEntryCountsAsOff_data();
    void hiddenEntryCountsAsOff();
    void failuresCarryTheSystemsText();
    void aFifoIsNoEntryAndALinkIsFollowed();

private:
    // Shared by all tests of the class and removed with it, so each test has to pick a subfolder
    // name that no other uses.
    QTemporaryDir dir_;
};

void LoginItemTests::execArgumentIsQuotedAndEscaped_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("written");
    // Expected values spelled out by hand: first the argument quoting (\" \` \$ \\ and %%),
    // then the string escapes of the file format, which double every backslash.
    QTest::newRow("plain") << "/usr/bin/kelvara"
                           << R"("/usr/bin/kelvara")";
    QTest::newRow("space") << "/opt/My Apps/kelvara"
                           << R"("/opt/My Apps/kelvara")";
    // Followed through for the quote: a"b first becomes a\"b by argument quoting, then a\\"b when
    // the file format doubles the backslash.
    QTest::newRow("quote, dollar, backtick") << R"(/opt/a"b$c`d/kelvara)"
                                             << R"("/opt/a\\"b\\$c\\`d/kelvara")";
    // One backslash becomes two by argument quoting and four by the string escapes.
    QTest::newRow("backslash") << R"(/opt/a\b/kelvara)"
                               << R"("/opt/a\\\\b/kelvara")";
    QTest::newRow("percent") << "/opt/100%/kelvara"
                             << R"("/opt/100%%/kelvara")";
    // The input holds a real line break, while the expected raw string holds a backslash and an n.
    // That backslash comes from the file format's own escape and so is not doubled.
    QTest::newRow("newline") << "/opt/a\nb/kelvara"
                             << R"("/opt/a\nb/kelvara")";
}

void LoginItemTests::execArgumentIsQuotedAndEscaped() {
    QFETCH(QString, path);
    QTEST(XdgAutostartLoginItem::execArgument(path), "written");
}

void LoginItemTests::registerAndUnregister() {
    const QString folder = dir_.filePath("config/autostart");  // not there yet
    XdgAutostartLoginItem item(folder, "/opt/My Apps/kelvara");
    QCOMPARE(item.status(), LoginItem::Status::notRegistered);
    // Asking for the status must leave the disk alone; the folder is created only by registering.
    QVERIFY(!QFileInfo::exists(folder));

    QCOMPARE(item.registerApp(), std::nullopt);
    QVERIFY(item.isEnabled());
    QCOMPARE(item.entryPath(), folder + "/kelvara.desktop");
    QCOMPARE(execLine(item.entryPath()), QString(R"("/opt/My Apps/kelvara")"));
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{"kelvara.desktop"});  // no temp left

    QCOMPARE(item.registerApp(), std::nullopt);  // again: replaced, still one entry
    QVERIFY(item.isEnabled());

    QCOMPARE(item.unregisterApp(), std::nullopt);
    QVERIFY(!QFileInfo::exists(item.entryPath()));
    QCOMPARE(item.status(), LoginItem::Status::notRegistered);
    QCOMPARE(item.unregisterApp(), std::nullopt);  // nothing left to remove is no failure
}

void LoginItemTests::hiddenEntryCountsAsOff_data() {
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nType=Application\nHidden=true\n")
                            << false;
    QTest::newRow("hidden, spaced") << QByteArray("[Desktop Entry]\nHidden = true\n") << false;
    QTest::newRow("not hidden") << QByteArray("[Desktop Entry]\nHidden=false\n") << true;
    QTest::newRow("hidden in another group")
        << QByteArray("[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n")
        << true;
}

void LoginItemTests::hiddenEntryCountsAsOff() {
    QFETCH(QByteArray, entry);
    // Every row gets a folder named after its tag, so no row sees the entry of another.
    const QString folder = dir_.filePath(QString("hidden-%1").arg(QTest::currentDataTag()));
    writeRaw(folder + "/kelvara.desktop", entry);
    // The rows hold no Exec line, so the result rests on the Hidden key of the main group and not
    // on which program the entry names.
    QTEST(XdgAutostartLoginItem(folder, "/usr/bin/kelvara").isEnabled(), "enabled");
}

void LoginItemTests::failuresCarryTheSystemsText() {
    // Structural failures rather than permissions, so they fail for root as well.
    writeRaw(dir_.filePath("plain-file"), "not a folder");
    XdgAutostartLoginItem blocked(dir_.filePath("plain-file/autostart"), "/usr/bin/kelvara");
    const auto registerError = blocked.registerApp();
    // Has to come before the text is read: it ends the test if no error was returned, so the
    // optional is not dereferenced empty.
    QVERIFY(registerError);
    QVERIFY2(registerError->contains("Not a directory"), qPrintable(*registerError));
    QVERIFY(!blocked.isEnabled());

    const QString folder = dir_.filePath("occupied");
    // A directory takes the entry's place, and the folder inside keeps it from being empty.
    // Removing it as a file then fails with "Is a directory".
    QVERIFY(QDir().mkpath(folder + "/kelvara.desktop/inside"));
    XdgAutostartLoginItem occupied(folder, "/usr/bin/kelvara");
    const auto unregisterError = occupied.unregisterApp();
    QVERIFY(unregisterError);
    QVERIFY2(unregisterError->contains("Is a directory"), qPrintable(*unregisterError));
}

void LoginItemTests::aFifoIsNoEntryAndALinkIsFollowed() {
    // A FIFO where the entry should be must not hold the start of the program.
    const QString folder = dir_.filePath("fifo");
    QVERIFY(QDir().mkpath(folder));
    XdgAutostartLoginItem item(folder, "/usr/bin/kelvara");
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open in status
    // would hang the test here instead of failing it.
    QCOMPARE(mkfifo(QFile::encodeName(item.entryPath()).constData(), 0600), 0);
    QCOMPARE(item.status(), LoginItem::Status::notRegistered);
    QCOMPARE(item.registerApp(), std::nullopt);  // replaced by a real entry
    QVERIFY(item.isEnabled());
    QVERIFY(!QFileInfo(item.entryPath()).isSymLink());

    // An entry kept elsewhere and linked in counts, as it does for the desktop.
    const QString kept = dir_.filePath("dotfiles/kelvara.desktop");
    // With no Hidden key the entry counts as on, so the result depends only on whether the link is
    // followed.
    writeRaw(kept, "[Desktop Entry]\nType=Application\n");
    const QString linked = dir_.filePath("linked");
    QVERIFY(QDir().mkpath(linked));
    QVERIFY(QFile::link(kept, linked + "/kelvara.desktop"));
    QVERIFY(XdgAutostartLoginItem(linked, "/usr/bin/kelvara").isEnabled());
}

QTEST_GUILESS_MAIN(LoginItemTests)
#include "LoginItemTests.moc"
