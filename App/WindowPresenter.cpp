#include "WindowPresenter.hpp"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <optional>

namespace kelvara {

namespace {

QScreen* screenOf(const QQuickView* view) {
    return view->screen() ? view->screen() : QGuiApplication::primaryScreen();
}

// The title bar and borders the desktop adds. Before the window is first shown the desktop
// may not have told them yet: a usual title bar's height stands in.
QMargins decoration(const QQuickView* view) {
    const QMargins margins = view->frameMargins();
    return margins.isNull() ? QMargins(0, 32, 0, 0) : margins;
}

// The window takes the size its content asks for, and the user cannot change it; but with
// its title bar it fits the screen's free area (the content then scrolls).
void fitToContent(QQuickView* view) {
    QQuickItem* root = view->rootObject();
    if (!root)
        return;
    QSize size(int(std::ceil(root->implicitWidth())), int(std::ceil(root->implicitHeight())));
    if (size.isEmpty())
        return;
    if (const QScreen* screen = screenOf(view)) {
        const QRect area = screen->availableGeometry();
        const QMargins frame = decoration(view);
        size = size.boundedTo(QSize(area.width() - frame.left() - frame.right(),
                                    area.height() - frame.top() - frame.bottom()));
    }
    view->setMinimumSize(size);
    view->setMaximumSize(size);
    view->resize(size);
}

// Moved up or left just enough for the whole window, title bar included, to be inside the
// screen's free area (a title bar taller than first assumed).
void keepInside(QQuickView* view) {
    const QScreen* screen = screenOf(view);
    if (!screen || !view->isVisible())
        return;
    const QRect area = screen->availableGeometry();
    const QRect outer = view->frameGeometry();
    const int dx = std::min(0, area.right() - outer.right());
    const int dy = std::min(0, area.bottom() - outer.bottom());
    if (dx != 0 || dy != 0)
        view->setPosition(std::max(area.left() + view->frameMargins().left(), view->x() + dx),
                          std::max(area.top() + view->frameMargins().top(), view->y() + dy));
}

// In the middle of the screen's free area, title bar included.
void centre(QQuickView* view) {
    const QScreen* screen = screenOf(view);
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QMargins frame = decoration(view);
    const int outerWidth = view->width() + frame.left() + frame.right();
    const int outerHeight = view->height() + frame.top() + frame.bottom();
    view->setPosition(area.x() + std::max(0, (area.width() - outerWidth) / 2) + frame.left(),
                      area.y() + std::max(0, (area.height() - outerHeight) / 2) + frame.top());
}

std::optional<WindowPresenter::Kind> kindNamed(const QString& name) {
    if (name == QStringLiteral("setup"))
        return WindowPresenter::Kind::setup;
    if (name == QStringLiteral("settings"))
        return WindowPresenter::Kind::settings;
    return std::nullopt;
}

}  // namespace

QString WindowPresenter::title(Kind kind) {
    return kind == Kind::settings ? tr("Kelvara Settings") : tr("Set Up Kelvara");
}

WindowPresenter::WindowPresenter(QQmlEngine* engine, Content content, QObject* parent)
    : QObject(parent), engine_(engine), content_(std::move(content)) {}

WindowPresenter::WindowPresenter(QmlEngineSource source, Content content, QObject* parent)
    : QObject(parent), source_(std::move(source)), content_(std::move(content)) {}

WindowPresenter::~WindowPresenter() {
    for (auto& [kind, view] : windows_)
        delete view;
}

QQmlEngine* WindowPresenter::engine() {
    if (!engine_ && source_.engine)
        engine_ = source_.engine();
    if (!engine_) {
        ownEngine_ = std::make_unique<QQmlEngine>();
        engine_ = ownEngine_.get();
    }
    return engine_;
}

void WindowPresenter::show(Kind kind, QObject* model) {
    QQuickView*& view = windows_[kind];
    if (!view)
        view = makeWindow(kind, model);
    view->show();
    view->raise();
    view->requestActivate();
}

void WindowPresenter::close(Kind kind) {
    const auto found = windows_.find(kind);
    if (found == windows_.end())
        return;
    QQuickView* view = found->second;
    windows_.erase(found);
    view->close();
    // Later, not now: the request may come from a button inside this very window.
    view->deleteLater();
}

void WindowPresenter::show(const QString& kind, QObject* model) {
    if (auto known = kindNamed(kind))
        show(*known, model);
}

void WindowPresenter::close(const QString& kind) {
    if (auto known = kindNamed(kind))
        close(*known);
}

QQuickView* WindowPresenter::window(Kind kind) const {
    const auto found = windows_.find(kind);
    return found == windows_.end() ? nullptr : found->second;
}

QQuickView* WindowPresenter::makeWindow(Kind kind, QObject* model) {
    auto* view = new QQuickView(engine(), nullptr);
    view->setTitle(title(kind));
    view->setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    // Before the component completes, so the view's bindings see the model from the start.
    view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}});
    view->setSource(kind == Kind::settings ? content_.settings : content_.setup);
    for (const QQmlError& error : view->errors())
        qWarning("%s", qPrintable(error.toString()));
    if (QQuickItem* root = view->rootObject()) {
        connect(root, &QQuickItem::implicitWidthChanged, view, [view] { fitToContent(view); });
        connect(root, &QQuickItem::implicitHeightChanged, view, [view] { fitToContent(view); });
    }
    // The desktop tells the title bar's height when it frames the window, which moves it:
    // the size and place are checked again then.
    connect(view, &QWindow::yChanged, view, [view] {
        fitToContent(view);
        keepInside(view);
    });
    fitToContent(view);
    centre(view);
    return view;
}

}  // namespace kelvara
