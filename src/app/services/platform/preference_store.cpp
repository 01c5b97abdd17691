#include "app/services/platform/preference_store.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QThreadPool>
#include <QVariant>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>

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

// What a read found: the raw value and whether the key exists at all (an empty list
// is stored as "@Invalid()" and reads back as an invalid value).
struct RawValue {
    QVariant value;
    bool present = false;
};

RawValue readRaw(const QString &path, const QString &key) {
    QSettings settings(path, QSettings::IniFormat);
    // Picks up what another process wrote since this process last looked.
    settings.sync();
    const QString k = fullKey(key);
    return {settings.value(k), settings.contains(k)};
}

// The value as text, the way another process sees it: QSettings hands typed values
// back within the process that wrote them, but text to everyone else, and a list of
// one item is indistinguishable from that item.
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

// Empty when the write did not reach the file; otherwise a message without the value.
using Write = std::function<void(QSettings &)>;

QString writeRaw(const QString &path, const QString &key, const Write &write) {
    QSettings settings(path, QSettings::IniFormat);
    write(settings);
    settings.sync();
    switch (settings.status()) {
    case QSettings::NoError:
        return {};
    case QSettings::AccessError:
        return QStringLiteral("Could not write the preference \"%1\" to %2").arg(key, path);
    case QSettings::FormatError:
        return QStringLiteral("Could not write the preference \"%1\": %2 is damaged").arg(key, path);
    }
    return QStringLiteral("Could not write the preference \"%1\" to %2").arg(key, path);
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
    co_return co_await future;
}

} // namespace

PreferenceStore::PreferenceStore() : PreferenceStore(defaultFilePath()) {}

PreferenceStore::PreferenceStore(QString filePath) : m_filePath(std::move(filePath)) {}

QString PreferenceStore::defaultFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Murnavelle/murnavelle.conf");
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
