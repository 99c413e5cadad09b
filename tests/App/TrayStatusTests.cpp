/*
 * Checks what the tray shows for a set of usage snapshots: the gauge's level and severity, the
 * tooltip text and the drawn icon. The helpers build snapshots from a few numbers around one fixed
 * moment and measure rendered images, so the expected values can be worked out by hand. Level and
 * text are compared with tables of cases, while the icon is judged by its pixels: how many stand
 * out from a panel colour, and which colour lies where the needle should point.
 */
#include <QImage>
#include <QPainter>
#include <QTest>
#include <cmath>
#include <optional>
#include <vector>

#include "MenuBarIcon.hpp"
#include "TrayStatus.hpp"

using namespace kelvara;

namespace {

// 2026-12-18 14:02 UTC.
constexpr double now = 1797602520;

// Percentages are the share used, from 0 to 100, and resets are in seconds from `now`. An absent
// percentage means no such limit is known, and -1 means no reset. The constructor's defaults let a
// case write {50, 600} for a window alone, or {} for no limits at all.
struct Limits {
    Limits(std::optional<std::int64_t> window = std::nullopt, std::int64_t windowResetsIn = -1,
           std::optional<std::int64_t> week = std::nullopt, std::int64_t weekResetsIn = -1)
        : window(window), windowResetsIn(windowResetsIn), week(week), weekResetsIn(weekResetsIn) {}
    std::optional<std::int64_t> window;
    std::int64_t windowResetsIn;
    std::optional<std::int64_t> week;
    std::int64_t weekResetsIn;
};

UsageSnapshot snapshot(ToolID tool, Limits limits, std::int64_t today = 0,
                       std::int64_t windowTokens = 0, std::int64_t busiest = 0) {
    UsageSnapshot s(tool);
    s.windowUsedPercent = limits.window;
    // As the snapshot builder gives them at `now`.
    s.windowResetsIn = limits.windowResetsIn;
    // Zero counts as a reset at `now`; a negative value leaves the absolute time as the snapshot's
    // constructor set it.
    if (limits.windowResetsIn >= 0)
        s.windowResetsAt = now + static_cast<double>(limits.windowResetsIn);
    s.weekUsedPercent = limits.week;
    s.weekResetsIn = limits.weekResetsIn;
    if (limits.weekResetsIn >= 0)
        s.weekResetsAt = now + static_cast<double>(limits.weekResetsIn);
    // Token counts matter to the cases without a percentage: today's count goes into the tooltip,
    // and the window's count is set against the busiest one for the level.
    s.todayTokens = today;
    s.windowTokens = windowTokens;
    s.busiestWindowTokens = busiest;
    return s;
}

// The share of the icon's pixels that stand out from `background` (by luminance).
double contrastingShare(const QImage& icon, const QColor& background) {
    QImage shown(icon.size(), QImage::Format_ARGB32);
    shown.fill(background);
    {
        // The inner scope ends the painter, so the drawing is complete before the pixels are read.
        QPainter p(&shown);
        p.drawImage(QPoint(0, 0), icon);
    }
    // Grey values run from 0 to 255 and the difference must exceed 60, so on the 0x1e panel (30) a
    // pixel counts from 91 up, while on 0x80 (128) it must be under 68 or over 188.
    const double ground = qGray(background.rgb());
    int standing = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (std::abs(qGray(shown.pixel(x, y)) - ground) > 60)
                ++standing;
    return double(standing) / (shown.width() * shown.height());
}

// The needle's tip: the colour a little way out from the dial's centre at its angle.
QColor needleTip(const QImage& icon, double level) {
    // Level 0 points to 165 degrees (left, slightly up) and level 1 to 15 degrees (right, slightly
    // up), so 0.85 gives 165 - 127.5 = 37.5 degrees.
    const double degrees = 165 + (15 - 165) * level;
    const double radians = degrees * M_PI / 180;
    const double ratio = icon.devicePixelRatio();
    const QPointF centre(MenuBarIcon::width / 2.0, MenuBarIcon::height / 2.0);
    // The sine is negated because y grows downwards in an image while the angle is measured
    // counter-clockwise.
    const QPointF tip = centre + QPointF(3.6 * std::cos(radians), -3.6 * std::sin(radians));
    // The tip is in the icon's logical units, but pixelColor() wants device pixels, hence the
    // ratio.
    return icon.pixelColor(int(tip.x() * ratio), int(tip.y() * ratio));
}

}  // namespace

class TrayStatusTests : public QObject {
    Q_OBJECT

private slots:
    void levelIsTheNearestLimitAmongTheShownTools();
    void tooltipLinesSayWhatIsLeftAndWhenItResets();
    void theGaugeIsLegibleOnLightAndDarkPanelsAtTrayCellSizes();
    void theNeedleShowsTheLevelInItsSeverityColour();
};

void TrayStatusTests::levelIsTheNearestLimitAmongTheShownTools() {
    struct Case {
        const char* name;
        std::vector<UsageSnapshot> snapshots;
        std::optional<double> level;
        Severity severity;
    };
    const ToolID cc = ToolID::claudeCode;
    const ToolID cx = ToolID::codex;
    // Together the rows bound the default thresholds: 62% is still normal and 85% a warning, 91%
    // still a warning and 96% critical. In the row without a limit, 250 of 1000 tokens gives 0.25.
    const std::vector<Case> cases = {
        {"nothing yet", {}, std::nullopt, Severity::normal},
        {"one tool's window", {snapshot(cx, {50, 600})}, 0.5, Severity::normal},
        {"its week is nearer", {snapshot(cx, {50, 600, 85, 9000})}, 0.85, Severity::warning},
        {"another tool than the home tool is nearer",
         {snapshot(cc, {}, 100), snapshot(cx, {91, 600})},
         0.91,
         Severity::warning},
        {"critical", {snapshot(cc, {96, 60}), snapshot(cx, {91, 600})}, 0.96, Severity::critical},
        {"used up", {snapshot(cx, {100, 60})}, 1.0, Severity::critical},
        {"weekly only", {snapshot(cx, {std::nullopt, -1, 62, 86400})}, 0.62, Severity::normal},
        {"no limit: the home tool's window against its busiest block",
         {snapshot(cc, {std::nullopt, 600}, 0, 250, 1000), snapshot(cx, {})},
         0.25,
         Severity::normal},
        {"no limit and no active window", {snapshot(cc, {}, 5, 0, 1000)}, 0.0, Severity::normal},
    };
    for (const auto& c : cases) {
        const MenuBarIcon::Look look = TrayStatus::look(c.snapshots);
        // A failed check returns from the test, so the level is dereferenced below only when both
        // sides have one.
        QVERIFY2(look.level.has_value() == c.level.has_value(), c.name);
        if (c.level)
            QVERIFY2(std::abs(*look.level - *c.level) < 1e-9, c.name);
        QVERIFY2(look.severity == c.severity, c.name);
    }
    // The thresholds are the user's.
    QVERIFY(TrayStatus::look({snapshot(cx, {60, 600})}, {50, 70}).severity == Severity::warning);
}

void TrayStatusTests::tooltipLinesSayWhatIsLeftAndWhenItResets() {
    // The expected clock times are in UTC, so the zone must be set before the first line is
    // formatted. It stays set for the rest of the process.
    qputenv("TZ", "UTC");
    tzset();
    const struct {
        UsageSnapshot snapshot;
        const char* expected;
    } cases[] = {
        {snapshot(ToolID::codex, {91, 4 * 3600 + 38 * 60, 38, 5 * 86400}),
         "Codex: 9% of the 5-hour limit left, resets 18:40 · week 62% left"},
        {snapshot(ToolID::codex, {100, 600, 100, 86400}),
         "Codex: 5-hour limit reached, resets 14:12 · weekly limit reached"},
        {snapshot(ToolID::codex, {std::nullopt, -1, 62, 4 * 86400 - 4 * 3600 - 50 * 60}),
         "Codex: 38% of the weekly limit left, resets Tue 09:12"},
        {snapshot(ToolID::claudeCode, {}, 12'700'000), "Claude Code: 12.7M tokens today"},
    };
    for (const auto& c : cases)
        QCOMPARE(TrayStatus::line(c.snapshot, now), QString::fromUtf8(c.expected));

    // The reset's own moment, not "now" plus the whole seconds left: 18:00:00 seen at
    // 17:00:00.5 has 3599 seconds left and still reads 18:00. A far reset reads as a date.
    UsageSnapshot onTheHour = snapshot(ToolID::codex, {40, 3599});
    // Adding the 3599 whole seconds to 14:00:00.5 would give 14:59:59.5 and read 14:59, so the
    // expected 15:00 can come only from this field.
    onTheHour.windowResetsAt = now - 2 * 60 + 3600;  // 15:00:00
    QCOMPARE(TrayStatus::line(onTheHour, now - 2 * 60 + 0.5),
             QStringLiteral("Codex: 60% of the 5-hour limit left, resets 15:00"));
    // The zero seconds left contradict the far date set next, so the expected text proves that the
    // absolute time is used.
    UsageSnapshot far = snapshot(ToolID::codex, {std::nullopt, -1, 62, 0});
    far.weekResetsAt = 32503680000;  // the year 3000
    QCOMPARE(TrayStatus::line(far, now),
             QStringLiteral("Codex: 38% of the weekly limit left, resets 1 Jan 3000"));
    QCOMPARE(TrayStatus::tooltip({snapshot(ToolID::claudeCode, {}, 999)}, true, now),
             QStringLiteral("Kelvara, update available\nClaude Code: 999 tokens today"));
}

void TrayStatusTests::theGaugeIsLegibleOnLightAndDarkPanelsAtTrayCellSizes() {
    for (int pixels : {16, 22, 24}) {
        // Scales the icon so that its height comes to the wanted number of pixels.
        const qreal ratio = qreal(pixels) / MenuBarIcon::height;
        for (bool badged : {false, true}) {
            const QImage icon = MenuBarIcon::trayImage(badged, ratio, {0.4, Severity::normal});
            for (const QColor& panel : {QColor(0xf6, 0xf6, 0xf6), QColor(0x1e, 0x1e, 0x1e),
                                        QColor(0x3c, 0x3c, 0x8c), QColor(0x80, 0x80, 0x80)}) {
                const double share = contrastingShare(icon, panel);
                QVERIFY2(share > 0.08, qPrintable(QStringLiteral("%1 px on %2: %3")
                                                      .arg(pixels)
                                                      .arg(panel.name())
                                                      .arg(share)));
            }
        }
    }
}

// Colours are compared exactly, so the sampled spot must lie inside the needle and not on a
// blended edge. The last check guards against a dial that is red all over: at 0.2 the needle
// points to 135 degrees, far from the 19.5 degrees sampled for 0.97.
void TrayStatusTests::theNeedleShowsTheLevelInItsSeverityColour() {
    const qreal ratio = 8;
    const QColor orange = MenuBarIcon::severityColor(Severity::warning, Qt::white);
    const QColor red = MenuBarIcon::severityColor(Severity::critical, Qt::white);
    QCOMPARE(
        needleTip(MenuBarIcon::trayImage(false, ratio, {0.85, Severity::warning}), 0.85).name(),
        orange.name());
    QCOMPARE(
        needleTip(MenuBarIcon::trayImage(false, ratio, {0.97, Severity::critical}), 0.97).name(),
        red.name());
    // At another level the same spot is not the needle.
    QVERIFY(
        needleTip(MenuBarIcon::trayImage(false, ratio, {0.2, Severity::critical}), 0.97).name() !=
        red.name());
}

// No GUI application is needed, since painting here goes to QImage only. The generated moc code is
// included after the class because Q_OBJECT is used in a source file.
QTEST_GUILESS_MAIN(TrayStatusTests)
#include "TrayStatusTests.moc"
