#include "app/services/transport/sftp/known_hosts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::sftp {
namespace {

// Changes by threads of this process; the lock file keeps other processes out.
std::mutex &fileMutex() {
    static std::mutex mutex;
    return mutex;
}

[[noreturn]] void unreadable(const QString &path, const QString &reason) {
    throw std::runtime_error(
        QStringLiteral("Murnavelle cannot read its list of trusted servers: %1: %2").arg(path, reason).toStdString());
}

// The file's bytes, or none when there is no file.
std::optional<QByteArray> readFile(const QString &path) {
    // Non-blocking, so that a pipe put at the path cannot hold the open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        unreadable(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    const std::unique_ptr<int, void (*)(int *)> closing(new int(fd), [](int *open) {
        ::close(*open);
        delete open;
    });
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        unreadable(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISDIR(info.st_mode))
        unreadable(path, QString::fromLocal8Bit(std::strerror(EISDIR)));
    if (!S_ISREG(info.st_mode))
        unreadable(path, QStringLiteral("it is not a regular file"));
    QByteArray text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            unreadable(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    // Blocks of zeros are what a crash leaves in a file that was being written.
    if (text.contains('\0'))
        unreadable(path, QStringLiteral("it is damaged (it holds NUL bytes)"));
    return text;
}

bool namesHost(const QByteArray &field, const QString &host, int port) {
    const QByteArray wanted = KnownHosts::entryName(host, port).toUtf8().toLower();
    const QByteArray bracketed = QStringLiteral("[%1]:%2").arg(host).arg(port).toUtf8().toLower();
    for (const QByteArray &name : field.split(',')) {
        const QByteArray lowered = name.toLower();
        if (lowered == wanted || lowered == bracketed)
            return true;
    }
    return false;
}

QList<HostKey> keysIn(const QByteArray &text, const QString &path, const QString &host, int port) {
    QList<HostKey> keys;
    int number = 0;
    for (const QByteArray &raw : text.split('\n')) {
        ++number;
        const QByteArray line = raw.trimmed();
        // Hashed names and markers (@revoked, @cert-authority) are never ours.
        if (line.isEmpty() || line.startsWith('#') || line.startsWith('@') || line.startsWith('|'))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (!namesHost(fields[0], host, port))
            continue;
        // A line for this server that cannot be read may have held its key: no
        // answer is safe then.
        QByteArray blob;
        if (fields.size() >= 3) {
            if (const auto decoded = QByteArray::fromBase64Encoding(fields[2], QByteArray::AbortOnBase64DecodingErrors))
                blob = decoded.decoded;
        }
        if (blob.isEmpty())
            unreadable(path, QStringLiteral("line %1 names %2 but its key cannot be read")
                                 .arg(number)
                                 .arg(KnownHosts::entryName(host, port)));
        keys.append(HostKey{fields[1], blob});
    }
    return keys;
}

} // namespace

QString HostKey::fingerprint() const {
    const QByteArray digest = QCryptographicHash::hash(blob, QCryptographicHash::Sha256);
    return QStringLiteral("SHA256:") +
           QString::fromLatin1(digest.toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals));
}

QString KnownHosts::entryName(const QString &host, int port) {
    if (port == 22)
        return host;
    return QStringLiteral("[%1]:%2").arg(host).arg(port);
}

QList<HostKey> KnownHosts::keysFor(const QString &host, int port) const {
    return keysIn(readFile(m_file).value_or(QByteArray()), m_file, host, port);
}

KnownHosts::Verdict KnownHosts::check(const QString &host, int port, const HostKey &key) {
    std::lock_guard guard(fileMutex());
    const QFileInfo info(m_file);
    if (!QDir().mkpath(info.absolutePath()))
        throw std::runtime_error(QStringLiteral("could not create %1").arg(info.absolutePath()).toStdString());
    QLockFile lock(m_file + QStringLiteral(".lock"));
    if (!lock.tryLock(10000))
        throw std::runtime_error(QStringLiteral("could not lock %1").arg(m_file).toStdString());

    QByteArray text = readFile(m_file).value_or(QByteArray());
    const QList<HostKey> stored = keysIn(text, m_file, host, port);
    if (!stored.isEmpty()) {
        for (const HostKey &candidate : stored) {
            if (candidate.blob == key.blob)
                return Verdict::known;
        }
        return Verdict::changed;
    }
    if (!text.isEmpty() && !text.endsWith('\n'))
        text += '\n';
    text += entryName(host, port).toUtf8() + ' ' + key.type + ' ' + key.blob.toBase64() + '\n';
    QSaveFile file(m_file);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw std::runtime_error(
            QStringLiteral("could not write %1: %2").arg(m_file, file.errorString()).toStdString());
    return Verdict::added;
}

} // namespace mv::sftp
