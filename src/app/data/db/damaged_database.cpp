/*
 * Takes a damaged database out of service by renaming it, with its journals, and lists the copies
 * kept that way. keepDamagedDatabase works under a lock on the containing folder: it checks that
 * the path still names the file the caller had opened, looks for a free name, then moves the
 * journals and last the main file. An empty answer means that nothing was moved; a failed move
 * ends in cannotKeep, which throws.
 */
#include "app/data/db/damaged_database.h"

#include "app/core/no_replace.h"
#include "app/core/unique_fd.h"
#include "app/data/db/sql.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {
namespace {

// The files SQLite keeps beside a database. The journals go first: a journal left
// beside a new database would be read as its own, while a damaged file left without
// its journal is only found damaged again.
const char *const kJournals[] = {"-wal", "-shm", "-journal"};
const QLatin1String kKeptInfix(".damaged-");

// `code` is an errno value; the error carries SQLITE_IOERR, so callers see a failed file operation
// and not corruption.
[[noreturn]] void cannotKeep(const QString &path, int code) {
    throw sql::SqlError(QStringLiteral("%1: the damaged database could not be kept aside: %2")
                            .arg(path, QString::fromLocal8Bit(std::strerror(code))),
                        SQLITE_IOERR, SQLITE_IOERR);
}

bool present(int dirFd, const QByteArray &name) {
    struct stat st {};
    return ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Holds an exclusive lock on the folder for as long as it lives.
class FolderLock {
public:
    explicit FolderLock(int fd) : m_fd(fd) {
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() { ::flock(m_fd, LOCK_UN); }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    // Borrowed, not closed here: the descriptor has to outlive the lock, which is why
    // keepDamagedDatabase declares `dir` before `lock`.
    int m_fd;
};

} // namespace

FileIdentity fileIdentity(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {quint64(st.st_dev), quint64(st.st_ino), true};
}

QString keepDamagedDatabase(const QString &path, const FileIdentity &opened, const QDateTime &now) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    UniqueFd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        cannotKeep(path, errno);
    const FolderLock lock(dir.get());
    // Asked under the lock, so of two processes the second sees what the first one left: another
    // inode or no file. `exists` needs its own test because the identities of two missing files
    // compare equal.
    if (!opened.exists || fileIdentity(path) != opened)
        return {};

    const QByteArray name = QFile::encodeName(info.fileName());
    const QByteArray stamp = QFile::encodeName(kKeptInfix + now.toString(QStringLiteral("yyyyMMdd-HHmmss")));
    // n = 1 adds no suffix, n = 2 adds "-2", up to "-99". A name counts as free only when its
    // three journal names are free too, so a copy is not paired with another copy's journal.
    for (int n = 1; n < 100; ++n) {
        const QByteArray kept = name + stamp + (n == 1 ? QByteArray() : '-' + QByteArray::number(n));
        bool free = !present(dir.get(), kept);
        for (const char *journal : kJournals)
            free = free && !present(dir.get(), kept + journal);
        if (!free)
            continue;
        for (const char *journal : kJournals) {
            const QByteArray from = name + journal, to = kept + journal;
            if (!present(dir.get(), from))
                continue;
            // A journal that cannot be renamed is deleted instead. If that fails too, the throw
            // comes while the main file is still in place; ENOENT is accepted because the journal
            // is gone either way.
            if (durable::placeWithoutReplacing(dir.get(), from, to).result == durable::Placement::placed)
                ::fchmodat(dir.get(), to.constData(), 0600, 0);
            else if (::unlinkat(dir.get(), from.constData(), 0) != 0 && errno != ENOENT)
                cannotKeep(path + QLatin1String(journal), errno);
        }
        const durable::PlaceOutcome main = durable::placeWithoutReplacing(dir.get(), name, kept);
        if (main.result != durable::Placement::placed)
            cannotKeep(path, main.result == durable::Placement::taken ? EEXIST : main.osCode);
        ::fchmodat(dir.get(), kept.constData(), 0600, 0);
        ::fsync(dir.get());
        return folder + QLatin1Char('/') + QFile::decodeName(kept);
    }
    cannotKeep(path, EEXIST);
}

QStringList damagedDatabaseCopies(const QString &path) {
    const QFileInfo info(path);
    QStringList copies;
    const QStringList names = QDir(info.absolutePath())
                                  .entryList({info.fileName() + kKeptInfix + QLatin1Char('*')},
                                             QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        // The kept journals match the pattern as well; only main files are listed.
        if (!name.endsWith(QLatin1String("-wal")) && !name.endsWith(QLatin1String("-shm")) &&
            !name.endsWith(QLatin1String("-journal")))
            copies << info.absolutePath() + QLatin1Char('/') + name;
    }
    return copies;
}

} // namespace mv
