#include "host/sandbox_migration.h"

#include "app/data/stores/preference_keys.h"
#include "host/app_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace mv::host {
namespace {

constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The files SQLite may keep beside a database, in the order they are put in place:
// the main file comes last, so a database never stands without its journal.
const char *const kSidecars[] = {"-wal", "-shm", "-journal"};

void syncFolder(const QString &folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Whether any key of the INI file carries App's prefix.
bool holdsAppKeys(const QSettings &settings) {
    for (const QString &key : settings.allKeys())
        if (key.startsWith(QLatin1String(kPreferenceKeyPrefix)))
            return true;
    return false;
}

bool readable(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly);
}

// Gives `from` the name `to` unless something already has it.
bool placeWithoutReplacing(const QString &from, const QString &to) {
    const QByteArray src = QFile::encodeName(from), dst = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link fails on an existing name too.
    if (::link(src.constData(), dst.constData()) != 0)
        return false;
    ::unlink(src.constData());
    return true;
}

// Staged copies are named so; a start that is killed leaves them behind.
const QLatin1String kStagedPrefix(".murnavelle-migrating-");

// A synced copy of `source` under a new hidden name in `folder`; empty on failure.
QString stagedCopy(const QString &source, const QString &folder,
                   const std::function<void(const QString &, qint64)> &afterBlock) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QTemporaryFile out(folder + QLatin1Char('/') + kStagedPrefix + QStringLiteral("XXXXXX"));
    out.setAutoRemove(true);
    if (!out.open())
        return {};
    out.setPermissions(kOwnerFile);
    char buffer[1 << 16];
    qint64 copied = 0;
    for (;;) {
        const qint64 n = in.read(buffer, sizeof buffer);
        if (n < 0)
            return {};
        if (n == 0)
            break;
        if (out.write(buffer, n) != n)
            return {};
        copied += n;
        if (afterBlock)
            afterBlock(source, copied);
    }
    if (!out.flush() || ::fsync(out.handle()) != 0)
        return {};
    out.setAutoRemove(false);
    return out.fileName();
}

} // namespace

QString SandboxMigration::containerPreferenceFile() const {
    return container + QStringLiteral("/config/") + preferenceRelative;
}

QString SandboxMigration::containerDatabaseFile() const {
    return container + QStringLiteral("/data/") + databaseRelative;
}

SandboxMigration SandboxMigration::standard(const QString &appId) {
    // As App finds them: its preference store in the configuration folder, its
    // database in the application data folder.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    SandboxMigration m;
    m.container = QDir::homePath() + QStringLiteral("/.var/app/") + appId;
    m.preferenceFile = appPreferenceFile();
    m.databaseFile = appDatabaseFile();
    m.preferenceRelative = QDir(config).relativeFilePath(m.preferenceFile);
    m.databaseRelative = QDir(data).relativeFilePath(m.databaseFile);
    return m;
}

void SandboxMigration::run(const QProcessEnvironment &environment) const {
    // Running sandboxed: the container is this program's own home.
    if (environment.contains(QStringLiteral("FLATPAK_ID")) ||
        environment.contains(QStringLiteral("APP_SANDBOX_CONTAINER_ID")))
        return;
    // Before anything else, and also when the container has gone meanwhile: staged
    // copies are only ever kept under their final names, so any found here are a
    // killed start's.
    removeLeftovers();
    if (container.isEmpty() || !QFileInfo(container).isDir())
        return;
    movePreferences();
    moveDatabase();
}

void SandboxMigration::removeLeftovers() const {
    if (databaseFile.isEmpty())
        return;
    const QString folder = QFileInfo(databaseFile).absolutePath();
    // System: a link whose target is gone is listed too; removing a link leaves its target.
    const QStringList names = QDir(folder).entryList({kStagedPrefix + QLatin1Char('*')},
                                                     QDir::Files | QDir::Hidden | QDir::System);
    int removed = 0;
    for (const QString &name : names) {
        if (QFile::remove(folder + QLatin1Char('/') + name))
            ++removed;
        else
            qWarning("Murnavelle host: could not remove %s/%s, left by an earlier move", qPrintable(folder),
                     qPrintable(name));
    }
    if (removed == 0)
        return;
    syncFolder(folder);
    qInfo("Murnavelle host: removed %d partial copies left in %s by an earlier move", removed, qPrintable(folder));
}

void SandboxMigration::movePreferences() const {
    const QString from = containerPreferenceFile();
    if (!QFileInfo::exists(from))
        return;
    if (QFileInfo::exists(preferenceFile)) {
        if (!readable(preferenceFile)) {
            qWarning("Murnavelle host: cannot read %s; preferences not moved", qPrintable(preferenceFile));
            return;
        }
        // Any App key here means App has run outside the sandbox already.
        if (holdsAppKeys(QSettings(preferenceFile, QSettings::IniFormat)))
            return;
    }
    if (!readable(from)) {
        qWarning("Murnavelle host: cannot read the older install's preferences at %s", qPrintable(from));
        return;
    }
    const QSettings source(from, QSettings::IniFormat);
    if (source.status() != QSettings::NoError) {
        qWarning("Murnavelle host: the older install's preferences at %s are not readable", qPrintable(from));
        return;
    }
    QStringList keys = source.allKeys();
    keys.removeIf([](const QString &key) { return !key.startsWith(QLatin1String(kPreferenceKeyPrefix)); });
    if (keys.isEmpty())
        return;
    if (!makeOwnerFolder(QFileInfo(preferenceFile).absolutePath())) {
        qWarning("Murnavelle host: cannot make the folder of %s; preferences not moved", qPrintable(preferenceFile));
        return;
    }
    QSettings target(preferenceFile, QSettings::IniFormat);
    for (const QString &key : keys)
        target.setValue(key, source.value(key)); // as read, whatever its type
    target.sync();
    if (target.status() != QSettings::NoError) {
        qWarning("Murnavelle host: could not write %s; preferences not moved", qPrintable(preferenceFile));
        return;
    }
    QFile::setPermissions(preferenceFile, kOwnerFile);
    qInfo("Murnavelle host: moved %d preferences from %s", int(keys.size()), qPrintable(from));
}

void SandboxMigration::moveDatabase() const {
    const QString from = containerDatabaseFile();
    if (!QFileInfo::exists(from))
        return;
    // An existing database is never replaced, even by a newer one.
    if (QFileInfo::exists(databaseFile))
        return;
    const QString folder = QFileInfo(databaseFile).absolutePath();
    if (!makeOwnerFolder(folder)) {
        qWarning("Murnavelle host: cannot make %s; database not moved", qPrintable(folder));
        return;
    }

    // The database with the journal files beside it: commits still in the WAL exist
    // only there. Each is copied under a hidden name and synced first.
    struct Part {
        QString source, target, staged;
        bool placed = false;
    };
    std::vector<Part> parts;
    bool ok = true;
    for (const char *suffix : kSidecars) {
        const QString sidecar = from + QLatin1String(suffix);
        if (QFileInfo::exists(sidecar))
            parts.push_back({sidecar, databaseFile + QLatin1String(suffix), {}});
    }
    parts.push_back({from, databaseFile, {}});
    for (Part &part : parts) {
        part.staged = stagedCopy(part.source, folder, afterBlock);
        if (part.staged.isEmpty()) {
            ok = false;
            break;
        }
    }

    if (ok) {
        // Journal files left here without their database belong to nothing, and SQLite
        // would take them for the moved database's own.
        for (const char *suffix : kSidecars) {
            const QString stale = databaseFile + QLatin1String(suffix);
            if (QFileInfo::exists(stale) && !QFile::remove(stale)) {
                ok = false;
                break;
            }
        }
    }
    for (Part &part : parts) {
        if (!ok)
            break;
        if (beforePlace && !beforePlace(part.target)) {
            ok = false;
            break;
        }
        part.placed = placeWithoutReplacing(part.staged, part.target);
        ok = part.placed;
    }
    if (ok) {
        syncFolder(folder);
        qInfo("Murnavelle host: moved the database from %s", qPrintable(from));
        return;
    }
    // Nothing half moved stays: the next start tries again from the beginning.
    for (const Part &part : parts) {
        if (part.placed)
            QFile::remove(part.target);
        if (!part.staged.isEmpty())
            QFile::remove(part.staged);
    }
    syncFolder(folder);
    qWarning("Murnavelle host: could not move the database from %s; trying again next start", qPrintable(from));
}

} // namespace mv::host
