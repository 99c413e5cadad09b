// The app's metrics server, as Prometheus meets it: over a real loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <optional>
#include <string>

#include "AppModel.hpp"
#include "FakeLoginItem.hpp"
#include "FileDescriptor.hpp"
#include "HomeGenerator.hpp"
#include "MemoryDefaultsStore.hpp"

using namespace kelvara;
using kelvara::test::FakeLoginItem;
using kelvara::test::MemoryDefaultsStore;
using namespace std::chrono_literals;

namespace {

// 2025-11-24T16:00:00Z in seconds since 1970. The generator ends its records here and the model's
// clock stands 120 seconds later, so the records lie in the past.
constexpr double generatedEnd = 1764000000;

// An empty descriptor stands for a refused connection. The tests use that as their proof that a
// port is closed, so this must not retry or wait.
FileDescriptor connectTo(int port) {
    FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback the kernel completes the connection for a listening socket before the server
    // accepts it, so success says that someone listens, not that anyone answers.
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return client;
}

// The whole answer to a GET of `path`, or nothing when the port takes no connection.
std::optional<std::string> get(int port, const std::string& path) {
    FileDescriptor client = connectTo(port);
    if (!client)
        return std::nullopt;
    // The limit holds for each recv, not for the whole answer: a server that falls silent costs
    // five seconds and then ends the read loop.
    const timeval timeout{5, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Without MSG_NOSIGNAL a server that has already closed would raise SIGPIPE and kill the test
    // process instead of failing one call. A short write counts as a failure.
    if (::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string answer;
    char buffer[4096];
    // Ends at 0, when the server closes the connection, or at -1, on a timeout or an error. What
    // had come by then is returned either way.
    for (ssize_t got; (got = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    return answer;
}

// QUrl gives -1 when the URL is empty or names no port, so a check for more than 0 also proves
// that there is a URL.
int portOf(const QString& url) {
    return QUrl(url).port();
}

}  // namespace

class AppMetricsTests : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void theSwitchOpensAndClosesThePort();
    void aTakenPortIsSaid();

private:
    // May be called more than once in a test: each model gets the same home and the same store,
    // which is how a restart of the app is played.
    std::unique_ptr<AppModel> makeModel();

    std::unique_ptr<QTemporaryDir> dir_;
    std::string home_;
    // Held by the test as well as by the model, so the stored settings can be read and changed
    // around the model's end.
    std::shared_ptr<MemoryDefaultsStore> defaults_;
};

void AppMetricsTests::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    homegen::Options options;
    options.out = (dir_->path() + "/home").toStdString();
    options.bytes = 64 << 10;
    options.end = generatedEnd;
    homegen::generate(options);
    home_ = options.out;
    defaults_ = std::make_shared<MemoryDefaultsStore>();
}

void AppMetricsTests::cleanup() {
    dir_.reset();
}

std::unique_ptr<AppModel> AppMetricsTests::makeModel() {
    AppModel::Dependencies dependencies;
    dependencies.home = home_;
    dependencies.calendar = &Calendar::utc;
    dependencies.findDevice = [] { return std::optional<std::string>(); };
    dependencies.defaults = defaults_;
    dependencies.loginItem = std::make_shared<FakeLoginItem>();
    dependencies.clock = [] { return generatedEnd + 120; };
    // Short, so that further cycles run within the waits of a test.
    dependencies.loopInterval = 200ms;
    return std::make_unique<AppModel>(std::move(dependencies));
}

void AppMetricsTests::theSwitchOpensAndClosesThePort() {
    auto model = makeModel();
    AppSettings& settings = *model->settingsObject();
    // Off unless turned on, at the usual exporter address.
    QVERIFY(!settings.metricsEnabled());
    QCOMPARE(settings.metricsAddress(), QStringLiteral("127.0.0.1:9464"));
    QVERIFY(settings.metricsUrl().isEmpty());

    model->start();
    QTRY_VERIFY_WITH_TIMEOUT(model->hasLoaded(), 20000);
    // A free port, so that the test meets no other server.
    settings.setMetricsAddress(QStringLiteral("127.0.0.1:0"));
    // Made after the address is set, so it counts only what the switch itself causes.
    QSignalSpy states(&settings, &AppSettings::metricsStateChanged);
    settings.setMetricsEnabled(true);
    QCOMPARE(states.count(), 1);
    QVERIFY2(settings.metricsError().isEmpty(), qPrintable(settings.metricsError()));
    // Port 0 lets the kernel choose, so the real port is known only from the URL.
    const int port = portOf(settings.metricsUrl());
    QVERIFY(port > 0);

    // Served from the cycle that was already in, and kept up by the next ones.
    std::string answer;
    // The macro evaluates its expression anew at each try, so each try sends a fresh GET and
    // `answer` keeps the last one for the checks below. The leading newline asks for a sample at
    // the start of a line.
    QTRY_VERIFY_WITH_TIMEOUT(
        (answer = get(port, "/metrics").value_or("")).find("\nkelvara_tokens_total{tool=\"cc\"") !=
            std::string::npos,
        10000);
    // rfind with position 0 looks only at the start of the text, so this is a "starts with" test.
    QVERIFY(answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
    QVERIFY(answer.find("# TYPE kelvara_tokens_total counter") != std::string::npos);
    QVERIFY(get(port, "/").value_or("").rfind("HTTP/1.1 404", 0) == 0);

    // Off closes the port before the setter returns.
    settings.setMetricsEnabled(false);
    QVERIFY(settings.metricsUrl().isEmpty());
    QVERIFY(!connectTo(port));
    QCOMPARE(defaults_->boolean(AppSettings::metricsEnabledKey), false);

    // And on again after a restart of the app, from the stored setting.
    defaults_->setBoolean(AppSettings::metricsEnabledKey, true);
    model.reset();
    QVERIFY(!connectTo(port));
    // Never started: the port must be open from construction alone. Its number is read anew, since
    // nothing makes it the same as before.
    model = makeModel();
    QVERIFY(model->settingsObject()->metricsEnabled());
    QVERIFY(portOf(model->settingsObject()->metricsUrl()) > 0);
}

void AppMetricsTests::aTakenPortIsSaid() {
    // Someone else's server on the port.
    FileDescriptor other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so sin_port is 0 and bind takes a free port; getsockname then reads back which one
    // it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    QCOMPARE(::listen(other.get(), 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(other.get(), reinterpret_cast<sockaddr*>(&address), &size);
    const QString taken = QStringLiteral("127.0.0.1:%1").arg(ntohs(address.sin_port));

    auto model = makeModel();
    AppSettings& settings = *model->settingsObject();
    settings.setMetricsAddress(taken);
    settings.setMetricsEnabled(true);
    QVERIFY(settings.metricsUrl().isEmpty());
    QVERIFY2(settings.metricsError().contains(taken), qPrintable(settings.metricsError()));
    QVERIFY2(settings.metricsError().contains(QStringLiteral("in use")),
             qPrintable(settings.metricsError()));

    // An address that is not one is said too, and turning it off clears what was said.
    settings.setMetricsAddress(QStringLiteral("localhost:9464"));
    // The switch is still on, so the new address is tried without another call. A host name is
    // refused even though it could be resolved.
    QVERIFY(settings.metricsError().contains(QStringLiteral("not a numeric address")));
    settings.setMetricsEnabled(false);
    QVERIFY(settings.metricsError().isEmpty());
}

QTEST_GUILESS_MAIN(AppMetricsTests)

#include "AppMetricsTests.moc"
