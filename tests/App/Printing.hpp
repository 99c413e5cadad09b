/*
 * Gives QCOMPARE overloads that print MeterUpdate and MeterStatus, placed in kelvara so that
 * argument-dependent lookup finds them there.
 */
#pragma once

// Readable failure messages for the values the App tests compare.
#include <QString>
#include <QTest>

#include "MeterStatus.hpp"
#include "MeterUpdate.hpp"

namespace kelvara {

inline char* toString(const MeterUpdate& update) {
    return QTest::toString(
        QString("%1(%2, \"%3\")").arg(update.phaseName()).arg(update.progress).arg(update.message));
}

inline char* toString(const MeterStatus& status) {
    // Checked first because the text below dereferences the connection. The returned buffer is
    // allocated by QTest::toString and belongs to the caller.
    if (!status.connection)
        return QTest::toString(QString("notFound"));
    return QTest::toString(QString("connected(%1, v=%2, fw=%3)")
                               .arg(QString::fromStdString(status.connection->port))
                               .arg(status.connection->protocolVersion)
                               .arg(status.connection->build));
}

}  // namespace kelvara
