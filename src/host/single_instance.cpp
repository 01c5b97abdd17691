/*
 * Lets one running instance hold a lock file and listen on a local socket beside it, while a later
 * start uses that socket to ask for a raise. claim() decides the role: it takes the lock and
 * listens, or calls askToRaise() until a request is delivered or its patience ends. The holder
 * answers in onConnection(), which emits raiseRequested(). Trouble with the folder, lock or socket
 * is noted in m_problem and still yields Claim::first, so it does not keep the program from
 * starting.
 */
#include "host/single_instance.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace mv::host {
namespace {

const QString kLockName = QStringLiteral("murnavelle-instance.lock");
const QString kSocketName = QStringLiteral("murnavelle-instance.socket");
const QByteArray kRaise = QByteArrayLiteral("raise\n");
const QByteArray kRaised = QByteArrayLiteral("raised\n");

// A holder that is still starting may not listen yet, and one that is ending may
// already have let go of its socket but not of its lock.
constexpr int kClaimPatienceMs = 5000;
constexpr int kReplyWaitMs = 3000;
// A client that says nothing is dropped.
constexpr int kIdleClientMs = 5000;

QString describe(QLockFile::LockError error) {
    switch (error) {
    case QLockFile::NoError:
        return QStringLiteral("no error");
    case QLockFile::LockFailedError:
        return QStringLiteral("held by another process");
    case QLockFile::PermissionError:
        return QStringLiteral("permission denied");
    case QLockFile::UnknownError:
        break;
    }
    return QStringLiteral("unknown error");
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_lock(m_folder + QLatin1Char('/') + kLockName) {
    // Stale only when its holder has ended, however old the file is.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::runtimeFolder() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

SingleInstance::Claim SingleInstance::claim() {
    if (m_folder.isEmpty()) {
        m_problem = QStringLiteral("there is no runtime folder");
        return Claim::first;
    }
    const QDeadlineTimer patience(kClaimPatienceMs);
    // Pauses run 20, 40, 80, 160, then 250 ms for good. The deadline is checked only after a full
    // attempt, so even a slow first round tries both the lock and the socket.
    for (int pause = 20;; pause = std::min(pause * 2, 250)) {
        if (m_lock.tryLock(0)) {
            // A failed listen keeps the lock, so this start stays first.
            if (!listen())
                m_problem = QStringLiteral("later starts cannot reach this one: ") + m_server->errorString();
            return Claim::first;
        }
        // Only a lock held by someone else is worth waiting for; other errors end the loop at
        // once, without the lock.
        if (m_lock.error() != QLockFile::LockFailedError) {
            m_problem = QStringLiteral("the lock %1 cannot be taken (%2)")
                            .arg(m_folder + QLatin1Char('/') + kLockName, describe(m_lock.error()));
            return Claim::first;
        }
        qint64 pid = 0;
        QString host, app;
        if (m_lock.getLockInfo(&pid, &host, &app))
            m_otherPid = pid;
        if (askToRaise())
            return Claim::raisedOther;
        if (patience.hasExpired())
            break;
        QThread::msleep(pause);
    }
    return Claim::otherUnreachable;
}

bool SingleInstance::listen() {
    // Call this only while holding the lock: removing the socket otherwise would cut off a live
    // holder.
    const QString path = m_folder + QLatin1Char('/') + kSocketName;
    // Left by an instance that ended without cleaning up; ours now, since we hold the lock.
    QLocalServer::removeServer(path);
    m_server = std::make_unique<QLocalServer>();
    // Must be set before listen(), which applies it: only the same user may connect.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path))
        return false;
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    return true;
}

bool SingleInstance::askToRaise() {
    QLocalSocket socket;
    socket.connectToServer(m_folder + QLatin1Char('/') + kSocketName);
    if (!socket.waitForConnected(500))
        return false;
    socket.write(kRaise);
    if (!socket.waitForBytesWritten(1000))
        return false;
    // The request is delivered; a holder busy elsewhere acts on it when it gets to it.
    QByteArray reply;
    const QDeadlineTimer wait(kReplyWaitMs);
    // The reply's text is not checked and its absence is no failure; returning false here would
    // make claim() send a second request.
    while (!reply.contains('\n') && !wait.hasExpired() && socket.waitForReadyRead(int(wait.remainingTime())))
        reply += socket.readAll();
    return true;
}

void SingleInstance::onConnection() {
    while (QLocalSocket *client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        // With the client as context, the timer dies with it and never touches a deleted socket.
        QTimer::singleShot(kIdleClientMs, client, [client] {
            client->abort();
            client->deleteLater();
        });
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            // A partial "rai" waits for more, while seven bytes without a newline exceed the six
            // of kRaise and end the connection.
            if (!client->canReadLine()) {
                if (client->bytesAvailable() > kRaise.size())
                    client->abort();
                return;
            }
            const QByteArray line = client->readLine(kRaise.size() + 1);
            if (line == kRaise) {
                Q_EMIT raiseRequested();
                client->write(kRaised);
                client->flush();
            }
            client->disconnectFromServer();
        });
    }
}

} // namespace mv::host
