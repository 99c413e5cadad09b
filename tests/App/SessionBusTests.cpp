// A session bus that takes connections but never answers: the bus probe tells it from a
// working bus, and the real `kelvara` on a real X server still shows its panel.
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "PrivateSessionBus.hpp"
#include "SessionBusProbe.hpp"

using namespace kelvara;
using namespace std::chrono_literals;
using Outcome = SessionBusProbe::Outcome;

Q_DECLARE_METATYPE(kelvara::SessionBusProbe::Outcome)

namespace {

// A Unix socket that listens and is never read: connections are taken (the kernel's
// backlog), nothing is ever answered.
class MuteBus {
public:
    explicit MuteBus(const QString& path) : path_(path.toStdString()) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~MuteBus() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool isListening() const { return fd_ >= 0; }
    QString address() const { return "unix:path=" + QString::fromStdString(path_); }

private:
    std::string path_;
    int fd_ = -1;
};


}  // namespace

class SessionBusTests : public QObject {
    Q_OBJECT

private slots:
    void theProbeTellsABusThatAnswersFromOneThatDoesNot();
    void aBusThatNeverAnswersStillLetsThePanelShow();
};

void SessionBusTests::theProbeTellsABusThatAnswersFromOneThatDoesNot() {
    QTemporaryDir dir;
    MuteBus mute(dir.filePath(QStringLiteral("mute")));
    QVERIFY(mute.isListening());
    test::PrivateSessionBus real;  // the bus that answers
    struct Case {
        const char* name;
        QString address;
        Outcome expected;
    };
    const Case cases[] = {
        {"a bus that takes the connection and never answers", mute.address(), Outcome::mute},
        {"nothing listening", "unix:path=" + dir.filePath(QStringLiteral("none")),
         Outcome::unreachable},
        {"the first address dead, the second mute",
         "unix:path=" + dir.filePath(QStringLiteral("none")) + ";" + mute.address(), Outcome::mute},
        {"a transport the probe does not speak", QStringLiteral("tcp:host=127.0.0.1,port=9"),
         Outcome::notProbed},
        {"a working bus", real.address(), Outcome::answered},
    };
    for (const Case& c : cases) {
        if (c.expected == Outcome::answered && c.address.isEmpty()) {
            qInfo("dbus-daemon is not installed: the working bus is left out");
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        const Outcome got = SessionBusProbe::probe(c.address.toStdString(), 500ms);
        const auto took = std::chrono::steady_clock::now() - started;
        QVERIFY2(got == c.expected, c.name);
        // Bounded: a mute bus costs the patience given, no more.
        QVERIFY2(took < 1500ms, c.name);
    }
}

void SessionBusTests::aBusThatNeverAnswersStillLetsThePanelShow() {
#if defined(__SANITIZE_THREAD__)
    // The real app on an X server makes Qt start its own D-Bus thread, whose hand-offs to the
    // GUI thread go through Qt's locks, which ThreadSanitizer cannot see: it stops the app
    // there. The probe itself has no threads and is checked above.
    QSKIP("the real app on X is not run under ThreadSanitizer");
#endif
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        QSKIP("Xvfb is not installed");
    QProcess server;
    server.start(xvfb,
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    QVERIFY(server.waitForStarted(5000));
    for (int i = 0; i < 100 && !server.canReadLine(); ++i)
        server.waitForReadyRead(100);
    const QString display = QString::fromUtf8(server.readLine()).trimmed();
    QVERIFY2(!display.isEmpty(), "Xvfb did not start");

    QTemporaryDir home;
    MuteBus mute(home.filePath(QStringLiteral("bus")));
    QVERIFY(mute.isListening());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), ":" + display);
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), mute.address());
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + "/config");
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home.path() + "/state");
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + "/runtime");
    QDir(home.path())
        .mkdir(QStringLiteral("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("KELVARA_TRACE_FIRST_FIGURES"), QStringLiteral("1"));
    QProcess app;
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    app.start(QStringLiteral(KELVARA_APP), {});
    QVERIFY(app.waitForStarted(5000));
    // Launched means its tray item or its panel is up: the trace says which, right after.
    QString errors;
    for (int i = 0; i < 100 && !errors.contains("kelvara: first figures"); ++i) {
        app.waitForReadyRead(100);
        errors += QString::fromUtf8(app.readAllStandardError());
    }
    app.terminate();
    app.waitForFinished(5000);
    server.terminate();
    server.waitForFinished(5000);
    QVERIFY2(errors.contains("the session bus did not answer"), qPrintable(errors));
    QVERIFY2(errors.contains("the panel is a window") || errors.contains("in the system tray"),
             qPrintable(errors));
}

QTEST_GUILESS_MAIN(SessionBusTests)

#include "SessionBusTests.moc"
