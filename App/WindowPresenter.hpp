#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>

class QQmlEngine;
class QQuickView;

namespace kelvara {

// The QML file each window hosts; its root item declares a `model` property (the views:
// `required property ViewModel model`).
struct WindowContent {
    QUrl setup = QUrl(QStringLiteral("qrc:/Kelvara/Views/SetupView.qml"));
    QUrl settings = QUrl(QStringLiteral("qrc:/Kelvara/Views/SettingsView.qml"));
};

// A QML engine that several views share and that is made only when the first of them is:
// `engine` returns it, making it on the first call. A Kelvara that stays in the tray then
// never sets up the QML runtime's working state.
struct QmlEngineSource {
    std::function<QQmlEngine*()> engine;
};

// Opens, reuses and closes the application's two ordinary windows. A window is built on
// its first show(), kept (only hidden) when the user closes it, and shown again as it was;
// close() drops it, so the next show() builds it afresh with fresh content.
class WindowPresenter : public QObject {
    Q_OBJECT

public:
    enum class Kind { setup, settings };
    Q_ENUM(Kind)

    using Content = WindowContent;

    static QString title(Kind kind);

    // The windows share `engine`, which must outlive them; without one the presenter makes
    // its own when it first needs it.
    explicit WindowPresenter(QQmlEngine* engine = nullptr, Content content = {},
                             QObject* parent = nullptr);
    // The windows share the engine `source` makes when the first window is built.
    WindowPresenter(QmlEngineSource source, Content content, QObject* parent = nullptr);
    ~WindowPresenter() override;

    void show(Kind kind, QObject* model);
    void close(Kind kind);
    // kind: "setup" or "settings"; other texts do nothing.
    Q_INVOKABLE void show(const QString& kind, QObject* model);
    Q_INVOKABLE void close(const QString& kind);

    // The kept window of that kind, if any.
    QQuickView* window(Kind kind) const;

private:
    QQuickView* makeWindow(Kind kind, QObject* model);
    QQmlEngine* engine();

    QPointer<QQmlEngine> engine_;
    QmlEngineSource source_;
    std::unique_ptr<QQmlEngine> ownEngine_;
    Content content_;
    std::map<Kind, QQuickView*> windows_;
};

}  // namespace kelvara
