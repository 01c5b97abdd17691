#include "app/services/auto/transfer_lock.h"

#include "app/core/log.h"
#include "app/services/transfer/transfer_engine.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QStandardPaths>

namespace mv {
namespace {
const QString kTransferLockTag = QStringLiteral("bg");
}

QString TransferLock::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/murnavelle.lock");
}

TransferLock::TransferLock(QString path) : m_path(std::move(path)) {}
TransferLock::TransferLock(TransferLock &&) noexcept = default;
TransferLock &TransferLock::operator=(TransferLock &&) noexcept = default;
TransferLock::~TransferLock() = default;

TransferLock::Take TransferLock::tryTake() {
    if (held())
        return Take::taken;
    m_problem.clear();
    if (!m_file) {
        m_file = std::make_unique<QLockFile>(m_path);
        // Age says nothing here: a pass may run for an hour, the app for weeks.
        m_file->setStaleLockTime(0);
    }
    if (m_file->tryLock(0))
        return Take::taken;
    switch (m_file->error()) {
    case QLockFile::LockFailedError:
        return Take::heldElsewhere;
    case QLockFile::PermissionError:
        m_problem = QStringLiteral("%1 cannot be written").arg(QDir::toNativeSeparators(m_path));
        return Take::failed;
    default:
        m_problem = QStringLiteral("%1 could not be locked").arg(QDir::toNativeSeparators(m_path));
        return Take::failed;
    }
}

namespace {

// The executable a process runs, by its /proc link; one replaced since (an update)
// still names its path.
QString programOf(const QString &link) {
    QString target = QFile::symLinkTarget(link);
    if (target.endsWith(QLatin1String(" (deleted)")))
        target.chop(10);
    return target;
}

} // namespace

TransferLock::Holder TransferLock::holder() const {
    Holder holder;
    qint64 pid = 0;
    QString host, app;
    if (!m_file || !m_file->getLockInfo(&pid, &host, &app) || pid <= 0)
        return holder;
    holder.pid = pid;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return holder;
    // Arguments end in NUL; a few KiB hold any command line of this program.
    const QByteArray args = cmdline.read(64 * 1024);
    if (args.isEmpty())
        return holder;
    for (const QByteArray &arg : args.split('\0')) {
        if (arg.startsWith("--background-pass")) {
            holder.kind = Holder::Kind::backgroundPass;
            return holder;
        }
    }
    // Without the option it is this program's window only when it runs this program.
    const QString exe = programOf(QStringLiteral("/proc/%1/exe").arg(pid));
    if (!exe.isEmpty() && exe == programOf(QStringLiteral("/proc/self/exe")))
        holder.kind = Holder::Kind::app;
    return holder;
}

bool TransferLock::held() const { return m_file && m_file->isLocked(); }

void TransferLock::release() {
    if (m_file)
        m_file->unlock();
}

QString AppTransferLock::refusal() {
    return QStringLiteral("A background transfer is running. Try again in a few minutes.");
}

AppTransferLock::AppTransferLock(TransferLock lock, TransferEngine &engine, Clock &clock, QObject *parent)
    : QObject(parent), m_lock(std::move(lock)), m_engine(engine), m_clock(clock) {}

void AppTransferLock::take() { attempt(/*first=*/true); }

void AppTransferLock::attempt(bool first) {
    switch (m_lock.tryTake()) {
    case TransferLock::Take::taken:
        m_engine.setStartRefusal(std::nullopt);
        if (!first)
            Log::i(kTransferLockTag, QStringLiteral("the background transfer has ended; sending is open again"));
        return;
    case TransferLock::Take::heldElsewhere:
        m_engine.setStartRefusal(refusal());
        if (first)
            Log::i(kTransferLockTag, QStringLiteral("a background transfer is running; sending waits until it ends"));
        m_retry = m_clock.schedule(kRetry, this, [this] { attempt(/*first=*/false); });
        return;
    case TransferLock::Take::failed:
        // Without a lock file there is nothing to share: the app sends unguarded, and a
        // background pass, failing the same way, sends nothing.
        m_engine.setStartRefusal(std::nullopt);
        Log::w(kTransferLockTag, QStringLiteral("transfer lock not taken: %1").arg(m_lock.problem()));
        return;
    }
}

} // namespace mv
