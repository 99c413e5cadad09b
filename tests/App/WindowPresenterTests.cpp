/*
 * Drives a WindowPresenter and checks the windows it builds from QML: fixed size, centred opening,
 * reuse after a user's close, and removal after the presenter's own close. The engine and the
 * model live for the whole run, while init() and cleanup() give every test function and data row a
 * new presenter. Some tests call the presenter directly; others go through the meta-object system
 * with the kind as a string. A test that depends on deletion sends the deferred deletes itself,
 * since no event loop runs between its steps.
 */
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTest>

#include "WindowPresenter.hpp"

using namespace kelvara;
using Kind = WindowPresenter::Kind;

namespace {

// Both kinds load the same page, so a difference between them, such as the title, comes from the
// presenter.
WindowContent placeholders() {
    const QUrl url = QUrl::fromLocalFile(KELVARA_APP_TEST_QML "/PlaceholderView.qml");
    return {url, url};
}

}  // namespace

class WindowPresenterTests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void showBuildsAFixedCentredWindow_data();
    void showBuildsAFixedCentredWindow();
    void keptWindowIsReusedAfterTheUserClosesIt();
    void closeDropsTheWindow();
    void sizeFollowsTheContent();
    void tallContentOpensFullyOnScreen();

private:
    // Members are destroyed in reverse order, so the engine and the model outlive a presenter that
    // was given pointers to them.
    QQmlEngine engine_;
    QObject model_;
    std::unique_ptr<WindowPresenter> presenter_;
};

void WindowPresenterTests::initTestCase() {
    // The tests close their only window, which Qt by default takes as a reason to quit the
    // application.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    model_.setObjectName("the model");
}

void WindowPresenterTests::init() {
    presenter_ = std::make_unique<WindowPresenter>(&engine_, placeholders());
}

void WindowPresenterTests::cleanup() {
    presenter_.reset();
}

void WindowPresenterTests::showBuildsAFixedCentredWindow_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::newRow("settings") << "settings"
                              << "Kelvara Settings";
    QTest::newRow("setup") << "setup"
                           << "Set Up Kelvara";
}

void WindowPresenterTests::showBuildsAFixedCentredWindow() {
    QFETCH(QString, kind);
    // invokeMethod returns false when no invokable show takes exactly these argument types, so
    // this also checks the signature.
    QVERIFY(QMetaObject::invokeMethod(presenter_.get(), "show", Q_ARG(QString, kind),
                                      Q_ARG(QObject*, &model_)));
    QQuickView* view = presenter_->window(kind == "setup" ? Kind::setup : Kind::settings);
    QVERIFY(view);
    QVERIFY(view->isVisible());
    QTEST(view->title(), "title");

    const Qt::WindowFlags flags = view->flags();
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

    QCOMPARE(view->size(), QSize(320, 240));
    QCOMPARE(view->minimumSize(), view->size());
    QCOMPARE(view->maximumSize(), view->size());
    // Centred with its title bar: the offscreen desktop reports none, so a usual one (32
    // pixels) stands in.
    const QRect area = view->screen()->availableGeometry();
    // A 240 pixel high window becomes 272 with the bar, which moves the centre up by 16 pixels;
    // the window itself therefore sits 16 below the middle.
    const QRect outer = view->geometry().adjusted(0, -32, 0, 0);
    QVERIFY2((outer.center() - area.center()).manhattanLength() <= 1,
             qPrintable(QString("%1,%2").arg(outer.center().x()).arg(outer.center().y())));

    QCOMPARE(view->rootObject()->property("modelAtCompletion").toString(), QString("the model"));
    QCOMPARE(view->rootObject()->property("model").value<QObject*>(), &model_);
    // Showing one kind must not create the other.
    QCOMPARE(presenter_->window(kind == "setup" ? Kind::settings : Kind::setup), nullptr);
}

void WindowPresenterTests::keptWindowIsReusedAfterTheUserClosesIt() {
    presenter_->show(Kind::settings, &model_);
    QQuickView* first = presenter_->window(Kind::settings);
    // A fresh page has step 0, so a 3 found later proves that the page kept its state.
    first->rootObject()->setProperty("step", 3);

    presenter_->show(Kind::settings, &model_);
    QCOMPARE(presenter_->window(Kind::settings), first);

    first->close();  // what the title bar's close button does
    QVERIFY(!first->isVisible());
    // If the close had queued the window for deletion, it would be destroyed here instead of
    // seeming to survive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    presenter_->show(Kind::settings, &model_);
    QCOMPARE(presenter_->window(Kind::settings), first);
    QVERIFY(first->isVisible());
    QCOMPARE(first->rootObject()->property("step").toInt(), 3);
}

void WindowPresenterTests::closeDropsTheWindow() {
    presenter_->close(Kind::setup);  // nothing to close yet
    // The result only tells that close was found and called, so an unknown kind has to be
    // tolerated without a crash.
    QVERIFY(QMetaObject::invokeMethod(presenter_.get(), "close", Q_ARG(QString, "nonsense")));

    presenter_->show(Kind::setup, &model_);
    // QPointer turns null when the window is destroyed, so the check after the deferred delete
    // touches no freed memory.
    QPointer<QQuickView> first = presenter_->window(Kind::setup);
    first->rootObject()->setProperty("step", 2);

    QVERIFY(QMetaObject::invokeMethod(presenter_.get(), "close", Q_ARG(QString, "setup")));
    QCOMPARE(presenter_->window(Kind::setup), nullptr);
    QVERIFY(first && !first->isVisible());  // still there until the event loop runs
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!first);

    presenter_->show(Kind::setup, &model_);
    QQuickView* fresh = presenter_->window(Kind::setup);
    QVERIFY(fresh && fresh->isVisible());
    QCOMPARE(fresh->rootObject()->property("step").toInt(), 0);
}

void WindowPresenterTests::sizeFollowsTheContent() {
    presenter_->show(Kind::settings, &model_);
    QQuickView* view = presenter_->window(Kind::settings);
    // Both limits have to move with the size, or the window would stop being fixed.
    view->rootObject()->setImplicitHeight(400);
    QCOMPARE(view->size(), QSize(320, 400));
    QCOMPARE(view->minimumSize(), QSize(320, 400));
    QCOMPARE(view->maximumSize(), QSize(320, 400));

    // Taller than the screen: the window and its title bar fit the free area.
    const QRect area = view->screen()->availableGeometry();
    // With a free area 800 high and no frame, the page asks for 1600 and the window gets 800.
    view->rootObject()->setImplicitHeight(area.height() * 2);
    const QMargins frame = view->frameMargins();  // known once the window was shown
    QCOMPARE(view->size(), QSize(320, area.height() - frame.top() - frame.bottom()));
}

void WindowPresenterTests::tallContentOpensFullyOnScreen() {
    QQmlEngine engine;
    WindowContent tall;
    const QUrl url = QUrl::fromLocalFile(KELVARA_APP_TEST_QML "/TallView.qml");
    tall.settings = url;
    WindowPresenter presenter(&engine, tall);
    presenter.show(Kind::settings, &model_);
    QQuickView* view = presenter.window(Kind::settings);
    QVERIFY(view);
    const QRect area = view->screen()->availableGeometry();
    // Here the content is too tall before the first show, and 32 pixels are kept free for the
    // title bar: an area 800 high from y 0 gives a window 768 high at y 32.
    QCOMPARE(view->height(), area.height() - 32);
    QCOMPARE(view->y() - 32, area.top());
    QVERIFY(view->x() >= area.left());
}

// The generated main creates the application object before the test object, which the QQmlEngine
// member needs.
QTEST_MAIN(WindowPresenterTests)
#include "WindowPresenterTests.moc"
