/*
 * Sends each notification as an asynchronous D-Bus call whose answer decides the outcome: success
 * remembers the returned id under the topic, an error runs the fallback, and both emit delivered.
 */
#include "DesktopNotifications.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace kelvara {

namespace {

// A service that takes longer than this to answer counts as none.
constexpr int callTimeoutMs = 3000;
// The urgency hint's values in the notification protocol.
constexpr uchar normalUrgency = 1;
constexpr uchar criticalUrgency = 2;

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, Fallback fallback, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), fallback_(std::move(fallback)) {}

void DesktopNotifications::show(const QString& summary, const QString& body, bool urgent,
                                const QString& topic) {
    // Captures copies of the texts, since it may run from the reply handler after show() has
    // returned.
    auto fallBack = [this, summary, body] {
        if (fallback_)
            fallback_(summary, body);
        emit delivered(false);
    };
    // Without a bus, delivered(false) is emitted before show() returns, not later.
    if (!bus_.isConnected()) {
        fallBack();
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    QVariantMap hints;
    // The type matters: a uchar travels as a D-Bus byte, which the protocol requires for urgency.
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue(urgent ? criticalUrgency : normalUrgency));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kelvara"));
    // Id 0 replaces nothing, and value() also yields 0 for a topic not yet stored; -1 leaves the
    // expiry time to the service.
    call << QStringLiteral("Kelvara") << (topic.isEmpty() ? uint(0) : shownIds_.value(topic))
         << QStringLiteral("kelvara") << summary << body << QStringList() << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, fallBack, topic](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                QDBusPendingReply<uint> reply = *finished;
                if (reply.isError()) {
                    fallBack();
                    return;
                }
                // The next call for this topic sends this id.
                if (!topic.isEmpty())
                    shownIds_.insert(topic, reply.value());
                emit delivered(true);
            });
}

}  // namespace kelvara
