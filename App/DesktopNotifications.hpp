#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>

namespace kelvara {

// Desktop notifications through the freedesktop notification service on the session bus.
// Where there is no such service (no bus, nobody owns the name, or the call fails), the
// fallback shows the text instead (the tray's own message balloon). Calls never block the
// GUI thread: the service's answer, or its failure, arrives later.
class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    using Fallback = std::function<void(const QString& summary, const QString& body)>;

    static inline const QString service = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString path = QStringLiteral("/org/freedesktop/Notifications");

    explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(),
                                  Fallback fallback = {}, QObject* parent = nullptr);

    // `urgent` asks the service for critical urgency. Notifications of the same `topic`
    // (one limit of one tool) replace each other on screen: the service's id of the last one
    // shown is sent with the next, so "limit reached" and "has reset" never stand side by
    // side. An empty topic replaces nothing.
    void show(const QString& summary, const QString& body, bool urgent, const QString& topic = {});

signals:
    // After each notification: whether the service took it (false: the fallback showed it).
    void delivered(bool byService);

private:
    QDBusConnection bus_;
    Fallback fallback_;
    // The service's id of the last notification shown for each topic.
    QHash<QString, uint> shownIds_;
};

}  // namespace kelvara
