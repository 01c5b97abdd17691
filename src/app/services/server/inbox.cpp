/*
 * Keeps an in-memory list of the files in the inbox folder in step with the disk. A rescan walks
 * the folder, collects its regular files, sorts them oldest first and swaps the result in; record,
 * remove and clear edit the list in place. One mutex guards the list, its generation and the
 * callback, and is held for memory work, not for disk work. A change to the list moves the
 * generation on under that same lock, and publish runs after the lock is let go.
 */
#include "app/services/server/inbox.h"

#include "app/core/errors.h"
#include "app/core/log.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::server {
namespace {

const QString kInboxTag = QStringLiteral("server");

[[noreturn]] void fail(const QString &what, const QByteArray &path, int code) {
    throw FileSystemError(what, QFile::decodeName(path), code);
}

struct Entry {
    QByteArray name;
    struct stat st;
};

// The entries of an open folder, without following links.
QList<Entry> entriesOf(int dirFd, const QByteArray &path) {
    // closedir closes the descriptor given to fdopendir, so the listing gets one of its own and
    // dirFd stays open for the caller.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        const int code = errno;
        if (listFd >= 0)
            ::close(listFd);
        fail(QStringLiteral("Could not list the folder"), path, code);
    }
    QList<Entry> entries;
    // readdir answers null both at the end and on an error, so errno is cleared before each call
    // and tells the two apart after the loop.
    errno = 0;
    while (const dirent *d = ::readdir(dir)) {
        const char *name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        Entry e{QByteArray(name), {}};
        // An entry that cannot be examined, such as one deleted since readdir named it, is left
        // out.
        if (::fstatat(dirFd, name, &e.st, AT_SYMLINK_NOFOLLOW) == 0)
            entries << e;
        errno = 0;
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0)
        fail(QStringLiteral("Could not list the folder"), path, code);
    return entries;
}

QByteArray joinPath(const QByteArray &folder, const QByteArray &name) { return folder + '/' + name; }

QDateTime modifiedTime(const struct stat &st) {
    // Whole milliseconds, the rest cut off: 5 s and 250999999 ns give 5000 + 250 = 5250.
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
}

// Walks the inbox for its regular files. A link is followed while it stays inside;
// a folder already open higher up the walk (a link cycle) is not entered again.
class Scan {
public:
    // Holds root by reference, so the InboxRoot must outlive the scan. The folder is the prefix of
    // the absolute paths reported, which keep that spelling even when a link was followed.
    Scan(const InboxRoot &root, QString folder) : m_root(root), m_folder(std::move(folder)) {}

    // What could not be read is counted and passed over; the walk goes on.
    void walk(int dirFd, const QByteArray &realPath, const QString &relative, std::set<std::pair<dev_t, ino_t>> &open) {
        QList<Entry> entries;
        try {
            entries = entriesOf(dirFd, realPath);
        } catch (const FileSystemError &) {
            ++m_skipped;
            return;
        }
        // realPath is where the folder truly lies, relative the name it was reached by. Through a
        // link "pics" to the folder "old", a.jpg has rel "pics/a.jpg" but a real path ending in
        // "old/a.jpg".
        for (const Entry &entry : entries) {
            const QString name = QFile::decodeName(entry.name);
            const QString rel = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
            QByteArray real = joinPath(realPath, entry.name);
            struct stat st = entry.st;
            if (S_ISLNK(st.st_mode)) {
                // contains compares text, so the link must be resolved in full first. realpath
                // allocates its result, hence the copy and the free.
                char *resolved = ::realpath(real.constData(), nullptr);
                if (!resolved)
                    continue; // leads nowhere
                real = QByteArray(resolved);
                std::free(resolved);
                // stat replaces the link's own record with its target's, so the type tests, size
                // and time below are those of the target.
                if (!m_root.contains(real) || ::stat(real.constData(), &st) != 0)
                    continue;
            }
            if (S_ISREG(st.st_mode)) {
                m_found << ReceivedFile{rel, m_folder + QLatin1Char('/') + rel, qint64(st.st_size), modifiedTime(st),
                                        QStringLiteral("earlier")};
            } else if (S_ISDIR(st.st_mode)) {
                // Device and inode identify a folder whatever path led to it: a link in a/b back
                // to a finds a's pair here and is skipped.
                const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
                if (open.count(id))
                    continue;
                UniqueFd child(::open(real.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!child.valid()) {
                    ++m_skipped; // too deep for a path, or not ours to read
                    continue;
                }
                open.insert(id);
                walk(child.get(), real, rel, open);
                // Taken out on the way back, so only folders above the current one block entry. A
                // folder reached by two separate links is listed under both names.
                open.erase(id);
            }
        }
    }

    QList<ReceivedFile> &found() { return m_found; }
    int skipped() const { return m_skipped; }

private:
    const InboxRoot &m_root;
    QString m_folder;
    QList<ReceivedFile> m_found;
    int m_skipped = 0;
};

// Deletes a folder's whole content without following links.
void deleteContent(int dirFd, const QByteArray &path) {
    // entriesOf has read the whole listing before the first deletion, so removing entries cannot
    // disturb the reading. The first failure throws and leaves the rest in place.
    for (const Entry &entry : entriesOf(dirFd, path)) {
        const QByteArray child = joinPath(path, entry.name);
        if (S_ISDIR(entry.st.st_mode)) {
            // O_NOFOLLOW makes the open fail when the folder was swapped for a link after it was
            // listed, so the recursion does not enter the link's target.
            UniqueFd fd(::openat(dirFd, entry.name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid())
                fail(QStringLiteral("Could not open the folder"), child, errno);
            deleteContent(fd.get(), child);
            if (::unlinkat(dirFd, entry.name.constData(), AT_REMOVEDIR) != 0)
                fail(QStringLiteral("Could not delete"), child, errno);
        } else if (::unlinkat(dirFd, entry.name.constData(), 0) != 0) {
            fail(QStringLiteral("Could not delete"), child, errno);
        }
    }
}

} // namespace

Inbox::Inbox(QString documentsFolder) : m_documents(std::move(documentsFolder)) {}

QString Inbox::folder() {
    // Made again at every use: the user may delete it while the server runs.
    const QString folder = QDir(m_documents).filePath(QLatin1String(kInboxName));
    // mkpath also succeeds when the folder exists already. It gives no cause for a failure, so
    // EACCES is a fixed code here.
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Could not create the inbox"), folder, EACCES);
    return folder;
}

InboxRoot Inbox::root() {
    const QByteArray path = QFile::encodeName(folder());
    char *resolved = ::realpath(path.constData(), nullptr);
    if (!resolved)
        fail(QStringLiteral("Could not open the inbox"), path, errno);
    InboxRoot root{QByteArray(resolved)};
    std::free(resolved);
    return root;
}

QString Inbox::partialsFolder() {
    const QString folder = QDir(m_documents).filePath(QLatin1String(kPartialsName));
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Could not create the folder of partial uploads"), folder, EACCES);
    return folder;
}

QList<ReceivedFile> Inbox::newestFirst() const {
    std::lock_guard lock(m_mutex);
    QList<ReceivedFile> list = m_files;
    std::reverse(list.begin(), list.end());
    return list;
}

quint64 Inbox::generation() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
}

Inbox::Snapshot Inbox::snapshot() const {
    std::lock_guard lock(m_mutex);
    // Both are read under one lock; asking for them in two calls could pair a list with the
    // generation of another.
    Snapshot snapshot{m_generation, m_files};
    std::reverse(snapshot.newestFirst.begin(), snapshot.newestFirst.end());
    return snapshot;
}

int Inbox::count() const {
    std::lock_guard lock(m_mutex);
    return int(m_files.size());
}

void Inbox::record(const ReceivedFile &file) {
    {
        std::lock_guard lock(m_mutex);
        // A file received again under the same path loses its old entry and moves to the newest
        // end.
        m_files.removeIf([&](const ReceivedFile &f) { return f.absPath == file.absPath; });
        m_files << file;
        ++m_generation;
    }
    publish();
}

void Inbox::rescan() {
    QList<ReceivedFile> found;
    try {
        const InboxRoot inboxRoot = root();
        // The scan lives outside the inner try, so files found before a failure in the walk are
        // still taken over below.
        Scan scan(inboxRoot, folder());
        try {
            UniqueFd fd(::open(inboxRoot.realPath().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd.valid())
                fail(QStringLiteral("Could not open the inbox"), inboxRoot.realPath(), errno);
            struct stat st {};
            ::fstat(fd.get(), &st);
            // The inbox itself counts as open from the start, so a link back to it is not entered.
            std::set<std::pair<dev_t, ino_t>> open{{st.st_dev, st.st_ino}};
            scan.walk(fd.get(), inboxRoot.realPath(), QString(), open);
            if (scan.skipped() > 0)
                Log::w(kInboxTag, QStringLiteral("inbox scan skipped %1 folder(s) it could not read").arg(scan.skipped()));
        } catch (const std::exception &e) {
            Log::w(kInboxTag, QStringLiteral("inbox scan failed: %1").arg(QString::fromUtf8(e.what())));
        }
        found = std::move(scan.found());
    } catch (const std::exception &e) {
        Log::w(kInboxTag, QStringLiteral("inbox scan failed: %1").arg(QString::fromUtf8(e.what())));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const ReceivedFile &a, const ReceivedFile &b) { return a.time < b.time; });
    {
        std::lock_guard lock(m_mutex);
        // The whole list is replaced, so entries whose files are gone vanish. When the inbox could
        // not be opened, the list becomes empty.
        m_files = std::move(found);
        ++m_generation;
    }
    publish();
}

void Inbox::clear() {
    try {
        const QByteArray path = QFile::encodeName(folder());
        UniqueFd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid())
            fail(QStringLiteral("Could not open the inbox"), path, errno);
        deleteContent(fd.get(), path);
    } catch (const std::exception &e) {
        Log::w(kInboxTag, QStringLiteral("inbox clear failed: %1").arg(QString::fromUtf8(e.what())));
    }
    {
        std::lock_guard lock(m_mutex);
        m_files.clear();
        ++m_generation;
    }
    publish();
}

void Inbox::remove(const QString &absPath) {
    const QByteArray path = QFile::encodeName(absPath);
    // A file already gone leaves only its entry; one that stays keeps it.
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        fail(QStringLiteral("Could not delete"), path, errno);
    {
        std::lock_guard lock(m_mutex);
        // Entries are matched by exact text, so absPath must be spelled as the list has it.
        m_files.removeIf([&](const ReceivedFile &f) { return f.absPath == absPath; });
        ++m_generation;
    }
    publish();
}

void Inbox::setOnChange(std::function<void()> onChange) {
    std::lock_guard lock(m_mutex);
    m_onChange = std::move(onChange);
}

void Inbox::publish() {
    std::function<void()> onChange;
    {
        std::lock_guard lock(m_mutex);
        // Copied here and run without the lock: the mutex is not recursive, so a callback that
        // asks for the list would otherwise deadlock.
        onChange = m_onChange;
    }
    if (onChange)
        onChange();
}

} // namespace mv::server
