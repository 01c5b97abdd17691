#include "app/services/transport/sftp/known_hosts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>

#include <mutex>
#include <stdexcept>

namespace mv::sftp {
namespace {

// Changes by threads of this process; the lock file keeps other processes out.
std::mutex &fileMutex() {
    static std::mutex mutex;
    return mutex;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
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

QList<HostKey> keysIn(const QByteArray &text, const QString &host, int port) {
    QList<HostKey> keys;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        // Hashed names and markers (@revoked, @cert-authority) are never ours.
        if (line.isEmpty() || line.startsWith('#') || line.startsWith('@') || line.startsWith('|'))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 3 || !namesHost(fields[0], host, port))
            continue;
        const auto decoded = QByteArray::fromBase64Encoding(fields[2], QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            keys.append(HostKey{fields[1], *decoded});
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
    return keysIn(readAll(m_file), host, port);
}

KnownHosts::Verdict KnownHosts::check(const QString &host, int port, const HostKey &key) {
    std::lock_guard guard(fileMutex());
    const QFileInfo info(m_file);
    if (!QDir().mkpath(info.absolutePath()))
        throw std::runtime_error(QStringLiteral("could not create %1").arg(info.absolutePath()).toStdString());
    QLockFile lock(m_file + QStringLiteral(".lock"));
    if (!lock.tryLock(10000))
        throw std::runtime_error(QStringLiteral("could not lock %1").arg(m_file).toStdString());

    QByteArray text = readAll(m_file);
    const QList<HostKey> stored = keysIn(text, host, port);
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
