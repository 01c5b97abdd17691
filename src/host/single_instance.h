#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace mv::host {

// One program window per user session. The first start holds a lock file in the
// runtime folder for its whole life and listens on a local socket beside it; a later
// start finds the lock held, asks the holder over the socket to bring its window to
// the front, and leaves. Two windows on one home would each save their own copy of
// the destination list, and the last to save would drop the other's changes.
//
// Only the program's window takes part: other processes of the program (such as a
// background pass) neither take nor respect this lock.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        // This process is the instance; it answers later starts.
        first,
        // Another instance runs and was asked to show its window.
        raisedOther,
        // Another instance runs but could not be reached.
        otherUnreachable,
    };

    // `folder` is the user's runtime folder (XDG_RUNTIME_DIR) unless a test gives one.
    explicit SingleInstance(QString folder = runtimeFolder(), QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString runtimeFolder();

    // Takes the instance lock, or asks the process that holds it to show its window.
    // When the lock cannot be used at all (no runtime folder), answers `first` after
    // a warning: one window too many is better than none.
    Claim claim();

    // The pid of the instance that holds the lock, when another one does.
    qint64 otherPid() const { return m_otherPid; }
    // Why the lock could not be used, when it could not.
    const QString &problem() const { return m_problem; }

Q_SIGNALS:
    // A later start asked for the window.
    void raiseRequested();

private:
    bool listen();
    bool askToRaise();
    void onConnection();

    QString m_folder;
    QLockFile m_lock;
    std::unique_ptr<QLocalServer> m_server;
    qint64 m_otherPid = 0;
    QString m_problem;
};

} // namespace mv::host
