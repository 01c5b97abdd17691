/*
 * Deletes what an ingest job leaves on disk: its spool folder and the partial files of copies that
 * never reached a final state. For one job, removeJobLeftovers clears the spool folder, has
 * unfinishedPartials work out candidate paths from the saved record, and passes each to
 * removeIfAbandoned, which unlinks it only under a lock. For start-up, spoolFolderNames lists the
 * spool root and removeOrphanSpools deletes the listed folders that no job id accounts for. List
 * the names before reading the job ids: a job created in between is then absent from the list and
 * keeps its folder.
 */
#include "app/services/ingest/ingest_leftovers.h"

#include "app/core/no_replace.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/transport/remote_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::ingest {

namespace {

const QString kSuffix = QString::fromLatin1(durable::kPartialSuffix);

// `path` lies strictly inside `folder`, by their cleaned texts.
bool lies(const QString &folder, const QString &path) {
    const QString f = QDir::cleanPath(folder);
    const QString p = QDir::cleanPath(path);
    // The added slash keeps siblings apart: for folder "/a/b", "/a/b/c" matches but "/a/bc" does
    // not. The root "/" already ends in one.
    return !f.isEmpty() && p.startsWith(f == QLatin1String("/") ? f : f + QLatin1Char('/')) && p != f;
}

QList<DestinationPlan> byPriority(QList<DestinationPlan> plans) {
    std::stable_sort(plans.begin(), plans.end(),
                     [](const DestinationPlan &a, const DestinationPlan &b) { return a.priority() < b.priority(); });
    return plans;
}

} // namespace

QStringList unfinishedPartials(const SavedIngest &saved, const QList<DestinationPlan> &plans) {
    const QList<DestinationPlan> ordered = byPriority(plans);
    // The landing plan is the folder plan with the lowest priority number; on a tie the stable
    // sort keeps the earlier one in `plans`.
    std::optional<QString> landingId;
    for (const DestinationPlan &plan : ordered) {
        if (plan.folder()) {
            landingId = plan.id();
            break;
        }
    }
    QStringList out;
    for (const DestinationPlan &plan : ordered) {
        if (!plan.folder() || plan.folder()->isEmpty())
            continue;
        const QString folder = *plan.folder();
        const bool landing = plan.id() == landingId;
        for (int idx = 0; idx < saved.files.size(); ++idx) {
            const auto item = saved.items.constFind({idx, plan.id()});
            if (item == saved.items.cend() || isFinal(item->state))
                continue;
            std::optional<QString> rel;
            if (item->writtenPath)
                rel = checkRemotePath(*item->writtenPath);
            // Only the landing plan may fall back to a computed path. Another folder without a
            // usable written path is skipped, since nothing recorded says where its partial would
            // be.
            if ((!rel || rel->isEmpty()) && landing)
                rel = IngestEngine::relativePath(saved.record, plan, saved.files[idx]);
            if (!rel || rel->isEmpty())
                continue;
            const QString path = QDir::cleanPath(folder + QLatin1Char('/') + *rel) + kSuffix;
            if (lies(folder, path))
                out.append(path);
        }
    }
    return out;
}

bool removeIfAbandoned(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging on a
    // FIFO.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The path is looked up again once the lock is held. If the name now leads to another inode or
    // device than the opened file, it was replaced meanwhile and stays.
    struct stat opened {};
    struct stat named {};
    bool removed = false;
    // Held by a live writer (this process or another): it stays.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(name.constData(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev &&
        ::unlink(name.constData()) == 0)
        removed = true;
    ::close(fd); // releases the lock
    return removed;
}

namespace {
// Removes a spool folder: a real folder (not a link) inside the root.
bool removeSpoolFolder(const QString &spoolRoot, const QString &dir) {
    // Compared as cleaned text, so with root "/s" both "/s" itself and "/s/../x" are refused.
    if (!lies(spoolRoot, dir))
        return false;
    const QFileInfo info(dir);
    if (info.isSymLink() || !info.isDir())
        return false;
    return QDir(dir).removeRecursively();
}
} // namespace

int removeJobLeftovers(const SavedIngest &saved, const QList<DestinationPlan> &plans, const QString &spoolRoot) {
    if (!spoolRoot.isEmpty())
        removeSpoolFolder(spoolRoot, IngestEngine::spoolFolder(spoolRoot, saved.record.id));
    int removed = 0;
    for (const QString &partial : unfinishedPartials(saved, plans)) {
        if (removeIfAbandoned(partial))
            ++removed;
    }
    return removed;
}

QStringList spoolFolderNames(const QString &spoolRoot) {
    if (spoolRoot.isEmpty())
        return {};
    return QDir(spoolRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
}

QStringList removeOrphanSpools(const QString &spoolRoot, const QStringList &names, const QStringList &jobIds) {
    // Holds folder names as spoolFolder derives them from the ids, because `names` are folder
    // names, not ids.
    QSet<QString> kept;
    for (const QString &id : jobIds)
        kept.insert(QFileInfo(IngestEngine::spoolFolder(spoolRoot, id)).fileName());
    QStringList removed;
    for (const QString &name : names) {
        if (kept.contains(name))
            continue;
        if (removeSpoolFolder(spoolRoot, QDir(spoolRoot).filePath(name)))
            removed.append(name);
    }
    return removed;
}

} // namespace mv::ingest
