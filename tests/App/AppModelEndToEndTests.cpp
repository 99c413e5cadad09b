// The real model over a generated home and kelvara-meter-sim: what a user without the
// hardware would see, headless.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <numeric>

#include "AppModel.hpp"
#include "ChildProcess.hpp"
#include "FakeLoginItem.hpp"
#include "HomeGenerator.hpp"
#include "MemoryDefaultsStore.hpp"
#include "Printing.hpp"
#include "TestFirmware.hpp"

using namespace kelvara;
using kelvara::test::FakeLoginItem;
using kelvara::test::MemoryDefaultsStore;
using namespace std::chrono_literals;

namespace {

// Two minutes after the generated records end, so every record is in the past.
constexpr double generatedEnd = 1764000000;
constexpr double testNow = generatedEnd + 120;

std::int64_t totalOf(const homegen::Expected& expected) {
    return std::accumulate(
        expected.entries.begin(), expected.entries.end(), std::int64_t(0),
        [](std::int64_t sum, const UsageEntry& entry) { return sum + entry.total(); });
}

}  // namespace

class AppModelEndToEndTests : public QObject {
    Q_OBJECT

private slots:
    void cyclesReachTheMeterAndAnUpdateInstallsTheNewBuild();
};

void AppModelEndToEndTests::cyclesReachTheMeterAndAnUpdateInstallsTheNewBuild() {
    QTemporaryDir dir;
    homegen::Options options;
    options.out = (dir.path() + "/home").toStdString();
    options.bytes = 2 << 20;
    options.end = generatedEnd;
    const homegen::Home home = homegen::generate(options);

    const Bytes image = testFirmware(96 * 1024, 12);
    QFile firmware(dir.filePath("meter-firmware.bin"));
    QVERIFY(firmware.open(QIODevice::WriteOnly));
    firmware.write(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
    firmware.close();

    test::ChildProcess simulator(KELVARA_METER_SIM, {"--version", "2", "--build", "3"});
    const auto device = simulator.readLine(10s);
    QVERIFY2(device, simulator.errors().c_str());

    auto defaults = std::make_shared<MemoryDefaultsStore>();
    AppModel::Dependencies dependencies;
    dependencies.home = options.out;
    dependencies.calendar = &Calendar::utc;
    dependencies.findDevice = [path = *device] { return std::optional(path); };
    dependencies.defaults = defaults;
    dependencies.loginItem = std::make_shared<FakeLoginItem>();
    int cycles = 0;
    dependencies.clock = [&cycles] {
        ++cycles;
        return testNow;
    };
    dependencies.loopInterval = 300ms;
    dependencies.updatePause = 500ms;
    dependencies.firmware = firmware.fileName().toStdString();
    AppModel model(std::move(dependencies));
    QCOMPARE(model.installedToolNames(), QStringList({"cc", "cx"}));

    model.start();
    // Every cycle sends both tools' lines; the simulator shows each as it arrives.
    const auto batches = [&] {
        while (simulator.readLine(5ms)) {
        }
        std::size_t count = 0;
        const std::string& output = simulator.output();
        for (auto at = output.find("[2/2]"); at != std::string::npos;
             at = output.find("[2/2]", at + 1)) {
            ++count;
        }
        return count;
    };
    QTRY_VERIFY_WITH_TIMEOUT(batches() >= 3, 20000);
    QVERIFY(cycles >= 3);
    QVERIFY(model.hasLoaded());
    QCOMPARE(model.meter(), MeterStatus::connected(*device, 2, 3));
    QVERIFY(model.updateAvailable());
    QCOMPARE(model.snapshots().size(), std::size_t(2));
    for (const UsageSnapshot& snapshot : model.snapshots()) {
        const auto& expected = snapshot.tool == ToolID::claudeCode ? home.claudeCode : home.codex;
        QCOMPARE(snapshot.lifetimeTokens, totalOf(expected));
    }

    QSignalSpy meterChanges(&model, &AppModel::meterChanged);
    model.updateMeter();
    QTRY_VERIFY_WITH_TIMEOUT(!model.meterUpdate().isUpdating(), 120000);
    // Written and verified; no update is offered while the meter restarts.
    QCOMPARE(model.meterUpdate(), MeterUpdate::restarting());
    QVERIFY(!model.updateAvailable());

    // The cycle after the pause meets the new firmware with a fresh greeting, which ends the
    // update with the build it announced.
    QTRY_COMPARE_WITH_TIMEOUT(model.meter(), MeterStatus::connected(*device, 2, 12), 15000);
    QCOMPARE(model.meterUpdate(), MeterUpdate::finished(12));
    QVERIFY(!model.updateAvailable());
    // The chip left its boot loader when that greeting reached it, and the new build answered.
    QVERIFY2(simulator.waitForOutput("greeting: answered v=2 fw=12", 10s),
             simulator.errors().c_str());
    const std::string& output = simulator.output();
    QVERIFY(output.find("digest of 98304 bytes at 0x10000 matches") <
            output.find("boot loader: left"));
    QVERIFY(meterChanges.count() >= 1);
}

QTEST_GUILESS_MAIN(AppModelEndToEndTests)
#include "AppModelEndToEndTests.moc"
