#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <utility>

namespace kelvara {

// A completion handler for work that finishes on another thread: each call of the returned
// callable, from any thread, queues `function` with copies of its arguments to `receiver`'s
// thread, where it runs unless `receiver` has been destroyed in the meantime. The receiver
// must outlive the threads that call the handler (its destructor stops them).
template <class Receiver, class Function>
auto queuedWhileAlive(Receiver* receiver, Function function) {
    return [receiver, guard = QPointer<Receiver>(receiver),
            function = std::move(function)](auto... arguments) {
        QMetaObject::invokeMethod(
            receiver,
            [guard, function, arguments...]() mutable {
                if (guard)
                    function(std::move(arguments)...);
            },
            Qt::QueuedConnection);
    };
}

}  // namespace kelvara
