#include "WindowPresenter.hpp"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <cmath>
#include <optional>

namespace kelvara {

namespace {

// The window takes the size its content asks for, and the user cannot change it.
void fitToContent(QQuickView* view) {
    QQuickItem* root = view->rootObject();
    if (!root)
        return;
    const QSize size(int(std::ceil(root->implicitWidth())), int(std::ceil(root->implicitHeight())));
    if (size.isEmpty())
        return;
    view->setMinimumSize(size);
    view->setMaximumSize(size);
    view->resize(size);
}

void centre(QQuickView* view) {
    QScreen* screen = view->screen() ? view->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    view->setPosition(area.x() + (area.width() - view->width()) / 2,
                      area.y() + (area.height() - view->height()) / 2);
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

WindowPresenter::~WindowPresenter() {
    for (auto& [kind, view] : windows_)
        delete view;
}

QQmlEngine* WindowPresenter::engine() {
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
    fitToContent(view);
    centre(view);
    return view;
}

}  // namespace kelvara
