#include "app/data/stores/preference_store.h"

#include "app/core/log.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QVariant>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace mv {

namespace {

// One worker for every preference operation of the process: QSettings objects are
// not shared across threads, and a single queue keeps writes in call order.
QThreadPool &preferenceThread() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setObjectName(QStringLiteral("preferences"));
        return p;
    }();
    return *pool;
}

QString fullKey(const QString &key) { return QLatin1String(kPreferenceKeyPrefix) + key; }

constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerFolder = kOwnerFile | QFileDevice::ExeOwner;
// As long as QSettings waits for another process's write of the same file.
constexpr int kWriteLockWaitMs = 10000;

// ---- Everything below runs on the preference thread. ----

// Files found holding something this process could not read; the first write of each
// keeps a copy of it before replacing it.
QSet<QString> &damagedFiles() {
    static QSet<QString> files;
    return files;
}

// The whole text of the preference file; `exists` false when there is none.
struct FileText {
    bool exists = false;
    QByteArray bytes;
    QString error; // empty unless the file is there but could not be read
};

FileText readFile(const QString &path) {
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return {true, {}, file.errorString()};
    FileText text{true, file.readAll(), {}};
    if (file.error() != QFileDevice::NoError)
        text.error = file.errorString();
    return text;
}

// QSettings keeps one parsed copy per file path for the whole process, and a write
// that did not reach the disk stays in it: later reads show it as stored and a later
// sync writes it after all. So QSettings never opens the preference file itself; each
// operation hands it a private copy under a name this process never uses again, and
// a write replaces the preference file whole with the copy's new text.
class Scratch {
public:
    explicit Scratch(const QByteArray &bytes)
        : m_file(QDir::tempPath() + QStringLiteral("/murnavelle-prefs-%1-XXXXXX.conf").arg(++s_counter)) {
        if (!m_file.open() || m_file.write(bytes) != bytes.size() || !m_file.flush())
            m_error = m_file.errorString();
        m_file.close(); // the name stays taken until this object goes
    }

    QString path() const { return m_file.fileName(); }
    const QString &error() const { return m_error; }
    QByteArray bytes() const {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    static inline quint64 s_counter = 0; // makes every name new, whatever the random part
    QTemporaryFile m_file;
    QString m_error;
};

// True when the file was not known as damaged before.
bool noteDamage(const QString &path) {
    if (damagedFiles().contains(path))
        return false;
    damagedFiles().insert(path);
    return true;
}

// What a read found: the raw value and whether the key exists at all (an empty list
// is stored as "@Invalid()" and reads back as an invalid value).
struct RawValue {
    QVariant value;
    bool present = false;
    QString error;
};

RawValue readRaw(const QString &path, const QString &key) {
    const FileText text = readFile(path);
    if (!text.error.isEmpty())
        return {{}, false, QStringLiteral("Could not read the preferences from %1: %2").arg(path, text.error)};
    if (text.bytes.isEmpty())
        return {};
    const Scratch scratch(text.bytes);
    if (!scratch.error().isEmpty())
        return {{}, false, QStringLiteral("Could not read the preferences from %1: %2").arg(path, scratch.error())};
    const QSettings settings(scratch.path(), QSettings::IniFormat);
    const QString k = fullKey(key);
    RawValue raw{settings.value(k), settings.contains(k), {}};
    // Known only once QSettings has parsed the file, on first use.
    if (settings.status() == QSettings::FormatError && noteDamage(path))
        Log::w(QStringLiteral("app"), QStringLiteral("The preference file %1 could not be read; a copy of it is kept "
                                                     "before it is next written")
                                          .arg(path));
    return raw;
}

// The value as text, as QSettings reads it back from a file (typed values come only
// from values set in the same QSettings object); a list of one item is
// indistinguishable from that item.
std::optional<QString> scalarText(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toString();
    case QMetaType::QStringList: {
        const QStringList list = value.toStringList();
        if (list.size() == 1)
            return list.front();
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Keeps `bytes` as "<path>.damaged-<time>", a name no file has yet, synced.
QString keepDamagedCopy(const QString &path, const QByteArray &bytes, QString *copyPath) {
    const QString base = path + QStringLiteral(".damaged-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 1; n < 100; ++n) {
        const QString candidate = n == 1 ? base : base + QStringLiteral("-%1").arg(n);
        const int fd = ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return QString::fromLocal8Bit(std::strerror(errno));
        }
        QFile file;
        bool ok = file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle) &&
                  file.write(bytes) == bytes.size() && file.flush() && ::fsync(fd) == 0;
        const QString error = ok ? QString() : file.errorString();
        file.close();
        if (!ok) {
            QFile::remove(candidate);
            return error.isEmpty() ? QStringLiteral("write failed") : error;
        }
        *copyPath = candidate;
        return {};
    }
    return QStringLiteral("too many copies already");
}

// Empty when the write reached the file; otherwise a message without the value.
using Write = std::function<void(QSettings &)>;

QString writeRaw(const QString &path, const QString &key, const Write &write) {
    const QString failed = QStringLiteral("Could not write the preference \"%1\" to %2").arg(key, path);
    const QString folder = QFileInfo(path).absolutePath();
    // The file may hold host and user names: the folder and the file are the owner's only.
    if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, kOwnerFolder))
        return failed;
    // The lock QSettings takes for the same file, so other writers of it wait their turn.
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(kWriteLockWaitMs))
        return failed + QStringLiteral(": it is locked");
    const FileText current = readFile(path);
    if (!current.error.isEmpty())
        return failed + QStringLiteral(": ") + current.error;

    const Scratch scratch(current.bytes);
    if (!scratch.error().isEmpty())
        return failed + QStringLiteral(": ") + scratch.error();
    // QSettings writes no file it could not read: such a file is started anew from
    // the values it could read, after the copy below.
    std::unique_ptr<Scratch> rebuilt;
    {
        QSettings settings(scratch.path(), QSettings::IniFormat);
        const QStringList readable = settings.allKeys(); // QSettings parses on first use
        const bool unreadable = settings.status() == QSettings::FormatError;
        if (unreadable)
            noteDamage(path);
        if (damagedFiles().contains(path)) {
            if (current.exists) {
                QString copyPath;
                const QString error = keepDamagedCopy(path, current.bytes, &copyPath);
                if (!error.isEmpty())
                    return failed + QStringLiteral(": a copy of the damaged file could not be kept: ") + error;
                Log::w(QStringLiteral("app"),
                       QStringLiteral("The damaged preference file was kept as %1 before it was replaced").arg(copyPath));
            }
            damagedFiles().remove(path);
        }
        if (unreadable) {
            rebuilt = std::make_unique<Scratch>(QByteArray());
            if (!rebuilt->error().isEmpty())
                return failed + QStringLiteral(": ") + rebuilt->error();
            QSettings clean(rebuilt->path(), QSettings::IniFormat);
            for (const QString &k : readable)
                clean.setValue(k, settings.value(k));
            write(clean);
            clean.sync();
            if (clean.status() != QSettings::NoError)
                return failed;
        } else {
            write(settings);
            settings.sync();
            if (settings.status() != QSettings::NoError)
                return failed;
        }
    }
    const QByteArray updated = rebuilt ? rebuilt->bytes() : scratch.bytes();

    // A whole new file, synced, then renamed over the old one: a failure leaves the
    // old file as it was.
    QSaveFile out(path);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(kOwnerFile) || out.write(updated) != updated.size() ||
        !out.commit())
        return failed + QStringLiteral(": ") + out.errorString();
    return {};
}

template <typename Fn> auto onPreferenceThread(Fn fn) {
    return QtConcurrent::run(&preferenceThread(), std::move(fn));
}

QCoro::Task<> runWrite(QString path, QString key, Write write) {
    // The future is a named local: GCC 12 mishandles temporaries inside co_await.
    QFuture<QString> future = onPreferenceThread([path, key, write] { return writeRaw(path, key, write); });
    const QString error = co_await future;
    if (!error.isEmpty())
        throw PreferenceError(error);
}

QCoro::Task<RawValue> readValue(QString path, QString key) {
    QFuture<RawValue> future = onPreferenceThread([path, key] { return readRaw(path, key); });
    RawValue raw = co_await future;
    if (!raw.error.isEmpty())
        throw PreferenceError(raw.error);
    co_return raw;
}

} // namespace

PreferenceStore::PreferenceStore() : PreferenceStore(defaultFilePath()) {}

PreferenceStore::PreferenceStore(QString filePath) : m_filePath(std::move(filePath)) {}

QString PreferenceStore::defaultFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Murnavelle/murnavelle.conf");
}

QCoro::Task<> PreferenceStore::markDamaged() const {
    QFuture<void> future = onPreferenceThread([path = m_filePath] { noteDamage(path); });
    co_await future;
}

QCoro::Task<std::optional<QString>> PreferenceStore::getString(const QString &key) const {
    const RawValue raw = co_await readValue(m_filePath, key);
    co_return scalarText(raw.value);
}

QCoro::Task<std::optional<QStringList>> PreferenceStore::getStringList(const QString &key) const {
    const RawValue raw = co_await readValue(m_filePath, key);
    if (!raw.present)
        co_return std::nullopt;
    if (!raw.value.isValid())
        co_return QStringList{}; // "@Invalid()": how an empty list is written
    if (raw.value.typeId() == QMetaType::QStringList)
        co_return raw.value.toStringList();
    if (const auto text = scalarText(raw.value))
        co_return QStringList{*text};
    co_return std::nullopt;
}

QCoro::Task<std::optional<bool>> PreferenceStore::getBool(const QString &key) const {
    const RawValue raw = co_await readValue(m_filePath, key);
    const auto text = scalarText(raw.value);
    if (text == QLatin1String("true"))
        co_return true;
    if (text == QLatin1String("false"))
        co_return false;
    co_return std::nullopt;
}

QCoro::Task<std::optional<qint64>> PreferenceStore::getInt(const QString &key) const {
    const RawValue raw = co_await readValue(m_filePath, key);
    const auto text = scalarText(raw.value);
    if (!text)
        co_return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    if (!ok)
        co_return std::nullopt;
    co_return value;
}

QCoro::Task<> PreferenceStore::setString(const QString &key, const QString &value) const {
    return runWrite(m_filePath, key, [k = fullKey(key), value](QSettings &s) { s.setValue(k, value); });
}

QCoro::Task<> PreferenceStore::setStringList(const QString &key, const QStringList &value) const {
    return runWrite(m_filePath, key, [k = fullKey(key), value](QSettings &s) { s.setValue(k, value); });
}

QCoro::Task<> PreferenceStore::setBool(const QString &key, bool value) const {
    return runWrite(m_filePath, key, [k = fullKey(key), value](QSettings &s) { s.setValue(k, value); });
}

QCoro::Task<> PreferenceStore::setInt(const QString &key, qint64 value) const {
    return runWrite(m_filePath, key, [k = fullKey(key), value](QSettings &s) { s.setValue(k, value); });
}

QCoro::Task<> PreferenceStore::remove(const QString &key) const {
    return runWrite(m_filePath, key, [k = fullKey(key)](QSettings &s) { s.remove(k); });
}

} // namespace mv
