#pragma once

#include "app/data/stores/preference_keys.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace mv {

// A write to the preference file that did not reach the disk. The message names the
// file and the key, never the value.
class PreferenceError : public std::runtime_error {
public:
    explicit PreferenceError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// App's key-value preferences: an INI file read and written through QSettings.
//
// Keys are given without the prefix; every key is stored as "murnavelle.<key>".
// A missing key, or a value that does not read as the kind asked for, gives nothing.
// The file is shared with the headless background pass in another process: every
// operation syncs with the file first, so each side sees the other's writes.
//
// All operations of the process run one at a time on one worker thread, in call
// order, so a read sees every write started before it. Each write replaces the file
// with a complete, synced new one before it completes, and throws PreferenceError
// when it could not be stored; a read then still answers what the file holds. A file
// that is there but cannot be read makes reads throw PreferenceError rather than
// answer nothing. The folder and the file are the owner's only (0700/0600).
// The object holds only the file path; copies are cheap.
class PreferenceStore {
public:
    // The store at the standard place: "Murnavelle/murnavelle.conf" in the
    // configuration folder.
    PreferenceStore();
    explicit PreferenceStore(QString filePath);

    static QString defaultFilePath();
    const QString &filePath() const { return m_filePath; }

    QCoro::Task<std::optional<QString>> getString(const QString &key) const;
    QCoro::Task<std::optional<QStringList>> getStringList(const QString &key) const;
    QCoro::Task<std::optional<bool>> getBool(const QString &key) const;
    QCoro::Task<std::optional<qint64>> getInt(const QString &key) const;

    QCoro::Task<> setString(const QString &key, const QString &value) const;
    QCoro::Task<> setStringList(const QString &key, const QStringList &value) const;
    QCoro::Task<> setBool(const QString &key, bool value) const;
    QCoro::Task<> setInt(const QString &key, qint64 value) const;
    // Removing a key that is not there succeeds.
    QCoro::Task<> remove(const QString &key) const;

    // Records that the file holds a value that could not be read: before this process
    // next writes the file, it keeps a copy as "<file>.damaged-<time>" and logs where.
    QCoro::Task<> markDamaged() const;

private:
    QString m_filePath;
};

} // namespace mv
