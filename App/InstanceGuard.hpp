#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kelvara {

// One Kelvara per user. The process that takes the lock on `folder`/kelvara.lock (flock,
// released by the system however the process ends) is the running instance and listens on
// `folder`/kelvara.socket; any other one finds the lock taken, asks the holder over the socket
// to show its panel, and should then exit. Taking the lock first makes the claim atomic:
// of many simultaneous launches exactly one runs.
class InstanceGuard : public QObject {
    Q_OBJECT

public:
    explicit InstanceGuard(QString folder = defaultFolder(), QObject* parent = nullptr);
    ~InstanceGuard() override;

    // $XDG_RUNTIME_DIR when it is set (and absolute), else a private folder of this user's
    // under the temporary folder, made by claim().
    static QString defaultFolder();

    // True when this process is now the running instance; false when another one holds the
    // claim and was asked to come forward.
    bool claim();

signals:
    void showRequested();

private:
    bool prepareFolder() const;
    void handOver();

    QString folder_;
    int lock_ = -1;
    QLocalServer server_;
};

}  // namespace kelvara
