/*
 * Starts the real application as a child process with its display settings stripped or pointing
 * nowhere. It must exit by itself with status 1, name the command line alternatives on standard
 * error and leave no socket behind.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// `kelvara` on a machine without a desktop: a clear note and exit status 1, not an abort
// inside Qt.
class StartWithoutDisplayTests : public QObject {
    Q_OBJECT

private slots:
    void saysWhatToUseInstead_data() {
        QTest::addColumn<QString>("display");
        // An empty value leaves DISPLAY out of the child's environment altogether.
        QTest::newRow("no display set") << QString();
        QTest::newRow("a display that does not answer") << QStringLiteral(":97");
    }

    void saysWhatToUseInstead() {
        QFETCH(QString, display);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE", "XAUTHORITY"})
            environment.remove(QString::fromLatin1(name));
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        // Home, settings, state and runtime folders all point into the temporary folder, so the
        // run leaves the user's own alone and the socket check below looks in the right place.
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + "/config");
        environment.insert(QStringLiteral("XDG_STATE_HOME"), home.path() + "/state");
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());

        QProcess app;
        app.setProcessEnvironment(environment);
        app.start(QStringLiteral(KELVARA_APP), {});
        QVERIFY(app.waitForFinished(20000));
        // Checked before the exit code, which means something only after a normal exit; an abort
        // would show as CrashExit.
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 1);
        const QString err = QString::fromUtf8(app.readAllStandardError());
        QVERIFY2(err.contains("no desktop"), qPrintable(err));
        QVERIFY2(err.contains("kelvara-cli watch"), qPrintable(err));
        QVERIFY2(err.contains("kelvara-cli report"), qPrintable(err));
        QVERIFY(!QFileInfo::exists(home.path() + "/kelvara.socket"));
    }
};

QTEST_GUILESS_MAIN(StartWithoutDisplayTests)

#include "StartWithoutDisplayTests.moc"
