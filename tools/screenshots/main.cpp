// Renders every view of Kelvara in its main states to PNG files, with made-up figures, so the
// README can show what the application looks like. Runs offscreen.

#include "FakeModel.hpp"
#include "TokenFormatter.hpp"
#include "TrayIcon.hpp"

#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QProcess>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

// Each picture starts as a Scene, whose configure function fills a fresh FakeModel; render() loads
// the named QML view on that model, waits for a frame and saves the grabbed window. main() fixes
// platform, time zone and reference time before any view exists, then draws the scenes, the icon
// sheet and the variants. For each variant the program starts itself again with a marker in the
// environment, and that run draws its few scenes and stops. A failure or a QML warning doesn't
// stop the remaining pictures; it is remembered and turns the exit code to 1.
Q_IMPORT_QML_PLUGIN(Kelvara_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kelvara_ViewsPlugin)

namespace {

using kelvara::FakeModel;
using Configure = std::function<void(FakeModel& model)>;

struct Scene {
    const char* file;
    const char* view;  // MenuView, SettingsView or SetupView
    // Must hold a callable in every scene, since render() calls it unconditionally; a scene with
    // nothing to change passes an empty lambda.
    Configure configure;
    // Counts from zero while the file names count from one, so setup-3-home-screen.png has step 2.
    // At 0 render() leaves the view at the step it starts with.
    int setupStep = 0;
    // Owns its text, because variantScenes() builds the name at run time and `file` can only point
    // at a literal.
    QString fileName = {};        // instead of `file`
    bool showsBreakdown = false;  // the cards' "Where the tokens went" unfolded
};

QVariantMap claudeCode() {
    return FakeModel::snapshot("cc", {});
}

// Only the 5-hour percentage varies here; the week stays at 58 percent. The reset times are
// seconds from now: 9'900 is 2 h 45 min.
QVariantMap codex(int windowUsed) {
    return FakeModel::snapshot("cx", {{"windowTokens", 640'000},
                                      {"windowResetsIn", 9'900},
                                      {"windowUsedPercent", windowUsed},
                                      {"weekUsedPercent", 58},
                                      {"weekResetsIn", 300'000},
                                      {"sessionTokens", 96'000},
                                      {"todayTokens", 880'000},
                                      {"weekTokens", 5'200'000}});
}

// Friday 18 December 2026, 14:02 in the screenshots' zone (UTC): every clock time and
// weekday in the pictures is the same on every run.
constexpr double pictureTime = 1797602520;

// Takes qint64 so that each QVariant in the list holds the same 64-bit type, whatever the size of
// the literals.
QVariantList weekOf(std::initializer_list<qint64> days) {
    QVariantList list;
    for (qint64 day : days)
        list.append(day);
    return list;
}

// Codex at a level: the 5-hour limit `windowUsed`, the week `weekUsed` (negative: no weekly
// limit; `windowUsed` negative: a weekly-only plan).
QVariantMap codexAt(int windowUsed, int weekUsed, int windowResetsIn = 9'900) {
    // The made-up figures agree with each other: the seven days add up to weekTokens (5'200'000),
    // and the last of them equals todayTokens (880'000). Change them together.
    QVariantMap fields{
        {"windowTokens", 640'000},
        {"sessionTokens", 96'000},
        {"todayTokens", 880'000},
        {"weekTokens", 5'200'000},
        {"days", weekOf({410'000, 0, 1'900'000, 760'000, 520'000, 730'000, 880'000})},
        {"busiestDay", "Sun"},
        {"lifetimeTokens", 101'120'000},
        {"since", "Sep_2026"},
        {"lastActivity", pictureTime - 420}};
    // A missing limit is a null, not a 0, which would read as a limit that is still untouched.
    // Both branches are wrapped in QVariant because an int and a nullptr have no common type for
    // the conditional.
    fields.insert("windowUsedPercent",
                  windowUsed >= 0 ? QVariant(windowUsed) : QVariant::fromValue(nullptr));
    // The reset time goes with the percentage: without a limit it is -1 and the argument is
    // ignored. codexAt(-1, 38) thus gives a null percentage and -1 for the window, but 38 and
    // 329'400 seconds (3 days 19 h 30 min) for the week.
    fields.insert("windowResetsIn", windowUsed >= 0 ? windowResetsIn : -1);
    fields.insert("weekUsedPercent",
                  weekUsed >= 0 ? QVariant(weekUsed) : QVariant::fromValue(nullptr));
    fields.insert("weekResetsIn", weekUsed >= 0 ? 329'400 : -1);
    return FakeModel::snapshot("cx", fields);
}

QVariantMap claudeCodeWeek() {
    return FakeModel::snapshot(
        "cc",
        {{"days", weekOf({2'100'000, 3'400'000, 0, 1'200'000, 4'800'000, 2'900'000, 2'460'000})},
         {"busiestDay", "Tue"},
         {"lifetimeTokens", 412'700'000},
         {"since", "Jun_2026"},
         {"lastActivity", pictureTime - 95}});
}

// Shared base of the panel-level scenes and of others that start from a normal level. It sets
// snapshots, meter and update time, so a scene that wants another value for one of these has to
// set it after this call.
void atLevel(FakeModel& model, QVariantMap codex) {
    model.setSnapshots({codex, claudeCodeWeek()});
    model.setMeter(FakeModel::connectedMeter(2, 7));
    model.setLastUpdated(pictureTime - 5);
}

// Claude Code with the limits its status line reported three hours before the picture.
QVariantMap claudeCodeWithLimits() {
    // limitsObservedAt is an absolute time, 11:02 on the pictures' clock, whereas the two reset
    // values are durations in seconds.
    return FakeModel::snapshot("cc", {{"windowUsedPercent", 37},
                                      {"windowResetsIn", 6'300},
                                      {"weekUsedPercent", 12},
                                      {"weekResetsIn", 400'000},
                                      {"limitsObservedAt", pictureTime - 3 * 3600}});
}

// Where the tokens went, as the engine works it out: a week of Claude Code on two models and
// three projects, today's cost and this month's.
QVariantMap spending(double today, double month, QVariantList unpriced = {}) {
    // Builds one row of a breakdown. `other` marks the row that gathers the rest, which has no
    // name of its own, as the last entry of weekByProject shows.
    auto share = [](const char* name, qint64 tokens, bool other = false) {
        return QVariantMap{{"name", name}, {"tokens", tokens}, {"other", other}};
    };
    // Models and projects split the same tokens, so both lists must have the same total: 2'460'000
    // for today (1'910'000 + 550'000 and 2'100'000 + 360'000) and 18'700'000 for the week.
    return {
        {"today", today},
        {"month", month},
        {"unpriced", unpriced},
        {"todayByModel", QVariantList{share("claude-opus-4-5-20251101", 1'910'000),
                                      share("claude-haiku-4-5-20251001", 550'000)}},
        {"weekByModel", QVariantList{share("claude-opus-4-5-20251101", 14'200'000),
                                     share("claude-sonnet-4-5-20250929", 3'100'000),
                                     share("claude-haiku-4-5-20251001", 1'400'000)}},
        {"todayByProject", QVariantList{share("/home/me/src/kelvara", 2'100'000),
                                        share("/home/me/src/site", 360'000)}},
        {"weekByProject",
         QVariantList{share("/home/me/src/kelvara", 11'900'000),
                      share("/home/me/src/site", 4'400'000), share("/home/me/notes", 1'700'000),
                      share("", 700'000, true)}},
    };
}

// Gives both tools a spending breakdown and sets a plan price for Claude Code alone. Three panel
// scenes and settings-cost.png build on it.
void withCosts(FakeModel& model) {
    QVariantMap claude = FakeModel::snapshot("cc", {{"spending", spending(41.2, 612)}});
    QVariantMap openai = codex(27);
    // Starts from the same breakdown as Claude Code, with other costs and one model listed as
    // unpriced.
    QVariantMap codexSpending = spending(12.4, 96.1, {"gpt-kelvara-local"});
    // insert() replaces the value already stored under the key, so only today's models change; the
    // week and the projects stay as spending() made them. The new rows add up to 880'000, the
    // todayTokens of codex().
    codexSpending.insert(
        "todayByModel",
        QVariantList{QVariantMap{{"name", "gpt-5.1-codex-max"}, {"tokens", 820'000}},
                     QVariantMap{{"name", "gpt-kelvara-local"}, {"tokens", 60'000}}});
    openai.insert("spending", codexSpending);
    model.setSnapshots({claude, openai});
    model.setMeter(FakeModel::connectedMeter(2, 7));
    model.settingsObject()->setPlanPrice("cc", 200);
}

void twoTools(FakeModel& model) {
    model.setSnapshots({claudeCode(), codex(27)});
    model.setMeter(FakeModel::connectedMeter(2, 7));
}

// The list is built anew on each call and sets the order in which pictures are drawn. Entries
// share no model, as render() makes one for each, so a scene can't rely on what an earlier one
// set. Within a configure function the order counts: a helper such as twoTools() goes first and
// the scene's own differences follow.
std::vector<Scene> scenes() {
    return {
        {"panel-loading.png", "MenuView",
         [](FakeModel& m) {
             m.setHasLoaded(false);
             m.setSnapshots({claudeCode()});
         }},
        {"panel-two-tools.png", "MenuView", twoTools},
        {"panel-cost.png", "MenuView", withCosts},
        {"panel-where-the-tokens-went.png", "MenuView", withCosts, 0, {}, true},
        {"panel-cost-off.png", "MenuView",
         [](FakeModel& m) {
             withCosts(m);
             // The costs remain in the snapshots, so this picture differs from panel-cost.png by
             // the setting alone.
             m.settingsObject()->setShowsApiCost(false);
         }},
        {"settings-cost.png", "SettingsView", withCosts},
        {"panel-legacy-meter.png", "MenuView",
         [](FakeModel& m) {
             m.setSnapshots({codex(92), claudeCode()});
             m.setMeter(FakeModel::connectedMeter(1, 3));
         }},
        {"panel-update-banner.png", "MenuView",
         [](FakeModel& m) {
             twoTools(m);
             // Replaces the 2.7 meter that twoTools() has just connected, so it has to come after
             // that call.
             m.setMeter(FakeModel::connectedMeter(2, 5));
             m.setUpdateAvailable(true);
         }},
        {"panel-nothing-shown.png", "MenuView", [](FakeModel& m) { m.setSnapshots({}); }},
        {"panel-claude-limits.png", "MenuView",
         [](FakeModel& m) {
             m.setSnapshots({claudeCodeWithLimits(), codex(27)});
             // The same moment as limitsObservedAt in claudeCodeWithLimits(); keep the two in
             // step.
             m.setClaudeLimitsObservedAt(pictureTime - 3 * 3600);
         }},
        {"settings-claude-limits.png", "SettingsView",
         [](FakeModel& m) {
             twoTools(m);
             m.setClaudeLimitsObservedAt(pictureTime - 120);
         }},
        {"panel-level-normal.png", "MenuView", [](FakeModel& m) { atLevel(m, codexAt(41, 22)); }},
        {"panel-level-warning.png", "MenuView",
         [](FakeModel& m) { atLevel(m, codexAt(84, 62, 12'600)); }},
        {"panel-level-critical.png", "MenuView", [](FakeModel& m) { atLevel(m, codexAt(60, 97)); }},
        {"panel-level-used-up.png", "MenuView",
         [](FakeModel& m) { atLevel(m, codexAt(100, 71, 2'280)); }},
        {"panel-weekly-only.png", "MenuView", [](FakeModel& m) { atLevel(m, codexAt(-1, 38)); }},
        {"panel-refresh-failed.png", "MenuView",
         [](FakeModel& m) {
             atLevel(m, codexAt(41, 22));
             // Overrides the five seconds that atLevel() set: the last good update is now 2 min 20
             // s old, as it would be after a refresh that failed.
             m.setLastUpdated(pictureTime - 140);
             m.setLastRefreshFailed(true);
         }},
        {"settings-notifications-off.png", "SettingsView",
         [](FakeModel& m) {
             atLevel(m, codexAt(41, 22));
             m.settingsObject()->setNotifiesAboutLimits(false);
         }},
        {"settings.png", "SettingsView",
         [](FakeModel& m) {
             twoTools(m);
             m.setLaunchesAtLoginState(true);
         }},
        {"settings-one-tool.png", "SettingsView",
         [](FakeModel& m) {
             m.setInstalledTools({"cc"});
             m.settingsObject()->setShownToolNames({"cc"});
             m.settingsObject()->setFollowsActiveTool(true);
             m.setLaunchAtLoginError(
                 "Couldn't write ~/.config/autostart/kelvara.desktop: Permission denied");
         }},
        {"settings-not-saved.png", "SettingsView",
         [](FakeModel& m) {
             twoTools(m);
             // The property is looked up by name at run time, so a misspelt name still compiles;
             // QObject would just store it as a new dynamic property.
             m.setProperty("settingsWriteError", QStringLiteral("Read-only file system"));
             m.settingsObject()->setShowsUsageInTray(false);
         }},
        {"settings-meter-updating.png", "SettingsView",
         [](FakeModel& m) {
             m.setMeter(FakeModel::connectedMeter(2, 5));
             m.setUpdateAvailable(true);
             m.setMeterUpdate(FakeModel::meterUpdateState("updating", 0.45));
         }},
        {"settings-history-set-aside.png", "SettingsView",
         [](FakeModel& m) {
             m.settingsObject()->setKeepsUsageHistory(false);
             m.setHistoryNotice(
                 "The history of your usage could not be used (file is not a database). It was "
                 "kept as history.sqlite3.corrupt and a new one was started.");
         }},
        {"settings-meter-failed.png", "SettingsView",
         [](FakeModel& m) {
             m.setMeter(FakeModel::connectedMeter(2, 5));
             m.setUpdateAvailable(true);
             m.setMeterUpdate(FakeModel::meterUpdateState(
                 "failed", 0,
                 "The meter stopped answering while it was being updated. Unplug it, plug it "
                 "back in and try again."));
         }},
        {"setup-1-tools.png", "SetupView", [](FakeModel&) {}, 0},
        {"setup-2-meter.png", "SetupView", [](FakeModel&) {}, 1},
        {"setup-2-meter-found.png", "SetupView",
         [](FakeModel& m) { m.setMeter(FakeModel::connectedMeter(2, 7)); }, 1},
        {"setup-2-meter-silent.png", "SetupView",
         [](FakeModel& m) {
             m.setMeter(FakeModel::connectedMeter(1, 3));
             m.setMeterIsSilent(true);
         },
         1},
        {"setup-3-home-screen.png", "SetupView", [](FakeModel&) {}, 2},
        {"setup-4-login.png", "SetupView", [](FakeModel&) {}, 3},
    };
}

// Runs the event loop by hand, as the program never calls exec(), until a frame has been swapped
// or five seconds have gone by. Only frames swapped after the call count, so it can be used again
// after a change to the view; a change that causes no redraw ends in the timeout and returns
// false.
bool waitForFrame(QQuickView& view) {
    bool swapped = false;
    QMetaObject::Connection connection =
        QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&swapped] { swapped = true; });
    QElapsedTimer timer;
    timer.start();
    while (!swapped && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Let layouts settle after the first frame.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The lambda writes to the local `swapped`, so the connection must not outlive this call: a
    // later frame would write to a variable that is gone.
    QObject::disconnect(connection);
    return swapped;
}

// Set by main() before anything is rendered, and only in the run that draws the dark variant.
bool darkTheme = false;

// Writes the palette colours into each control below `item`, going through plain items too, since
// controls may sit inside them. It reaches only the items that exist at the time of the call.
void paint(QQuickItem* item, const QPalette& palette) {
    static const std::pair<const char*, QPalette::ColorRole> roles[] = {
        {"window", QPalette::Window},
        {"windowText", QPalette::WindowText},
        {"base", QPalette::Base},
        {"text", QPalette::Text},
        {"button", QPalette::Button},
        {"buttonText", QPalette::ButtonText},
        {"highlight", QPalette::Highlight},
        {"highlightedText", QPalette::HighlightedText},
        {"light", QPalette::Light},
        {"midlight", QPalette::Midlight},
        {"mid", QPalette::Mid},
        {"dark", QPalette::Dark},
        {"shadow", QPalette::Shadow},
        {"alternateBase", QPalette::AlternateBase},
        {"toolTipBase", QPalette::ToolTipBase},
        {"toolTipText", QPalette::ToolTipText},
    };
    // Tested by class name because QQuickControl is not in Qt's public headers; inherits() also
    // accepts the classes derived from it.
    if (item->inherits("QQuickControl")) {
        for (const auto& [name, role] : roles)
            QQmlProperty(item, QStringLiteral("palette.") + name).write(palette.color(role));
    }
    for (QQuickItem* child : item->childItems())
        paint(child, palette);
}

// Draws one scene and writes one PNG. Returns false, after a message on stderr, if the view
// doesn't load, no frame arrives or the file can't be written; the caller goes on with the next
// scene.
bool render(QQmlEngine& engine, const Scene& scene, const QDir& out) {
    const QString file =
        scene.fileName.isEmpty() ? QString::fromLatin1(scene.file) : scene.fileName;
    // Declared before the view so that it is destroyed after it: the view's bindings read the
    // model through a plain pointer, and ownership stays here.
    auto model = std::make_unique<FakeModel>();
    model->setTestPatternAnswer(true);
    scene.configure(*model);
    QQuickView view(&engine, nullptr);
    // The window takes the size of the view's root item, so each picture is as large as its
    // content asks for.
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    // Must come before setSource(), which creates the root object: initial properties are applied
    // during creation, so bindings find the model from the start.
    view.setInitialProperties({{"model", QVariant::fromValue(model.get())}});
    view.setSource(QUrl(QStringLiteral("qrc:/Kelvara/Views/%1.qml").arg(scene.view)));
    if (!view.rootObject()) {
        for (const auto& error : view.errors())
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        return false;
    }
    // On a desktop the controls take their colours from its theme; offscreen there is none,
    // so the application's palette is given to each control (it passes on to the rest).
    if (darkTheme)
        paint(view.rootObject(), QGuiApplication::palette());
    // Set before show(), so the first frame drawn already has the right step.
    if (scene.setupStep)
        view.rootObject()->setProperty("step", scene.setupStep);
    view.show();
    if (!waitForFrame(view)) {
        std::fprintf(stderr, "%s: no frame was drawn\n", qPrintable(file));
        return false;
    }
    // Done after the first frame, when the cards have been created, and followed by a second wait
    // so that the grab shows them unfolded.
    if (scene.showsBreakdown) {
        // Delegates are the layout's items, not its QObject children.
        std::function<void(QQuickItem*)> unfold = [&unfold](QQuickItem* item) {
            // Matches by prefix, so the card of each tool is unfolded, whatever follows the
            // underscore.
            if (item->objectName().startsWith(QLatin1String("toolCard_")))
                item->setProperty("showsBreakdown", true);
            for (QQuickItem* child : item->childItems())
                unfold(child);
        };
        unfold(view.rootObject());
        if (!waitForFrame(view)) {
            std::fprintf(stderr, "%s: no frame was drawn\n", qPrintable(file));
            return false;
        }
    }
    // The image is in device pixels, so under the 2x variant it is twice as wide and high as the
    // view's own size.
    QImage image = view.grabWindow();
    if (!image.save(out.filePath(file), "PNG", 0)) {  // 0: the smallest file
        std::fprintf(stderr, "%s: cannot write\n", qPrintable(file));
        return false;
    }
    std::printf("%s  %dx%d\n", qPrintable(file), image.width(), image.height());
    return true;
}

// The tray icon at its levels, enlarged on a light and a dark panel, and beside them at the
// sizes trays draw it (16, 22 and 24 pixels).
bool renderIcons(const QDir& out) {
    constexpr int scale = 6;
    constexpr int pad = 8;
    using namespace kelvara;
    struct Cell {
        bool badged;
        TrayIcon::Look look;
    };
    const Cell cells[] = {{false, {}},
                          {false, {0.3, Severity::normal}},
                          {false, {0.85, Severity::warning}},
                          {false, {0.97, Severity::critical}},
                          {true, {0.5, Severity::normal}}};
    // Every column has room for the badge, even where the icon has none, so the icons line up at
    // equal distances.
    const int cellWidth = (TrayIcon::width + TrayIcon::badgeExtraWidth) * scale + 2 * pad;
    const int cellHeight = TrayIcon::height * scale + 2 * pad;
    // Room for three small icons with padding. Multiplying first matters in integers: 24 * 21 / 16
    // is 31, so the strip is 3 * (31 + 8) + 8 = 125 pixels wide.
    const int smallWidth = 3 * (24 * 21 / 16 + pad) + pad;
    const int columns = int(std::size(cells));
    QImage sheet(cellWidth * columns + smallWidth, cellHeight * 2,
                 QImage::Format_ARGB32_Premultiplied);
    QPainter p(&sheet);
    const QColor panels[] = {QColor(0xf2, 0xf2, 0xf2), QColor(0x2b, 0x2b, 0x2b)};
    for (int row = 0; row < 2; ++row) {
        // A new QImage has undefined contents. The two rows together cover the whole sheet, so
        // these fills also serve to initialise it.
        p.fillRect(0, row * cellHeight, sheet.width(), cellHeight, panels[row]);
        for (int column = 0; column < columns; ++column) {
            const QImage icon =
                TrayIcon::trayImage(cells[column].badged, scale, cells[column].look);
            // At the sheet's own scale: one icon pixel at ratio `scale` is one sheet pixel.
            p.drawImage(QRectF(QPointF(column * cellWidth + pad, row * cellHeight + pad),
                               QSizeF(icon.size())),
                        icon);
        }
        int x = columns * cellWidth + pad;
        for (int pixels : {16, 22, 24}) {
            // The ratio makes the icon `pixels` high, for example 22 / height for 22 pixels. The
            // cast keeps the division from being done in integers.
            const QImage icon = TrayIcon::trayImage(false, qreal(pixels) / TrayIcon::height,
                                                    {0.85, Severity::warning});
            p.drawImage(QRectF(QPointF(x, row * cellHeight + (cellHeight - icon.height()) / 2),
                               QSizeF(icon.size())),
                        icon);
            x += icon.width() + pad;
        }
    }
    // Ends painting before the sheet is saved, as the painter would otherwise still be active on
    // it.
    p.end();
    if (!sheet.save(out.filePath("tray-icon.png"), "PNG", 0))
        return false;
    std::printf("tray-icon.png  %dx%d\n", sheet.width(), sheet.height());
    return true;
}

// The panel and Settings again as users with other desktops see them: a 14 pt font, 2x
// scaling, a dark theme. Each is drawn by a run of this program of its own, as the scale
// and the font are the process's.
struct Variant {
    const char* name;  // the files' suffix: panel-two-tools-<name>.png
    // Text for atof(); empty means the default font size is kept.
    const char* points;
    // Passed on unchanged as QT_SCALE_FACTOR, which Qt reads when the application starts.
    const char* scale;
    bool dark;
};

constexpr Variant variants[] = {
    {"14pt", "14", "1", false},
    {"2x", "", "2", false},
    {"dark", "", "1", true},
};

// Colours not set here keep the values of the default palette. main() installs the result
// application-wide, and paint() copies it to the controls from there.
QPalette darkPalette() {
    QPalette palette;
    const QColor window(0x2b, 0x2b, 0x2b), text(0xe8, 0xe8, 0xe8), base(0x1f, 0x1f, 0x1f);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor(0x3d, 0x7b, 0xd9));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, window);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    palette.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4a));
    palette.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x40));
    palette.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x30));
    palette.setColor(QPalette::Dark, QColor(0x20, 0x20, 0x20));
    palette.setColor(QPalette::Shadow, Qt::black);
    return palette;
}

// Copies the two scenes that variants show and gives them new file names, so that they don't
// overwrite the standard pictures. The names compared here must match those in scenes(), since a
// scene that isn't found is silently left out.
std::vector<Scene> variantScenes(const QString& suffix) {
    std::vector<Scene> chosen;
    for (const Scene& scene : scenes()) {
        const QString file = QString::fromLatin1(scene.file);
        if (file != "panel-two-tools.png" && file != "settings.png")
            continue;
        Scene copy = scene;
        // chopped(4) drops ".png": settings.png with the suffix "dark" becomes settings-dark.png.
        copy.fileName = file.chopped(4) + u'-' + suffix + ".png";
        chosen.push_back(copy);
    }
    return chosen;
}

// Runs the variants one after another and goes on after a failure, so one run reports every
// variant that failed.
bool renderVariants(const char* program, const QDir& out) {
    bool ok = true;
    for (const Variant& variant : variants) {
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_SCALE_FACTOR", variant.scale);
        // Tells the new process which variant it is. Without it the child would do a full run and
        // start variants itself, without end.
        environment.insert("KELVARA_SCREENSHOT_VARIANT", variant.name);
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        run.start(QString::fromLocal8Bit(program), {out.path()});
        // Covers a program that didn't start, took over a minute, crashed or reported failure, in
        // that order. After a timeout the QProcess destructor kills the child at the end of this
        // pass.
        if (!run.waitForFinished(60000) || run.exitStatus() != QProcess::NormalExit ||
            run.exitCode() != 0) {
            std::fprintf(stderr, "the %s screenshots failed\n", variant.name);
            ok = false;
        }
    }
    return ok;
}

// Returns null for the ordinary run: an unset variable reads as an empty array, which matches no
// name. An unknown name counts as an ordinary run too. The pointer refers to the constant table,
// so it stays valid.
const Variant* chosenVariant() {
    const QByteArray name = qgetenv("KELVARA_SCREENSHOT_VARIANT");
    for (const Variant& variant : variants) {
        if (name == variant.name)
            return &variant;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be in place before QGuiApplication is constructed, which picks the platform. A value
    // set by the caller wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Draws without a GPU. The choice must be made before the first window is created.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    qputenv("TZ", "UTC");
    tzset();
    // The same instant from which the scenes subtract their ages, such as `pictureTime - 5`.
    kelvara::TokenFormatter::setDefaultReferenceTime(pictureTime);
    QGuiApplication app(argc, argv);
    const Variant* variant = chosenVariant();
    // Fonts and palette are changed once the application exists but before any view is loaded, so
    // controls are created with them.
    if (variant && *variant->points) {
        QFont font = QGuiApplication::font();
        font.setPointSizeF(std::atof(variant->points));
        QGuiApplication::setFont(font);
    }
    if (variant && variant->dark) {
        QGuiApplication::setPalette(darkPalette());
        darkTheme = true;
    }
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots"));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out.path()));
        return 1;
    }

    // Shared by all scenes, so the handler below sees the warnings of every view.
    QQmlEngine engine;
    // A view that warns (a failed binding, a missing property) in any of these states fails
    // the run, so this also checks the views against the model's interface.
    bool warned = false;
    QObject::connect(&engine, &QQmlEngine::warnings, [&warned](const QList<QQmlError>& errors) {
        for (const auto& error : errors)
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        warned = true;
    });
    bool ok = true;
    if (variant) {
        // render() stands on the left of && so that it is called even when an earlier scene
        // failed; the loops and calls below keep the same order.
        for (const Scene& scene : variantScenes(QString::fromLatin1(variant->name)))
            ok = render(engine, scene, out) && ok;
        // Returning here keeps a variant's run from drawing the other scenes, the icons or further
        // variants.
        return ok && !warned ? 0 : 1;
    }
    for (const Scene& scene : scenes())
        ok = render(engine, scene, out) && ok;
    ok = renderIcons(out) && ok;
    ok = renderVariants(argv[0], out) && ok;
    return ok && !warned ? 0 : 1;
}
