#pragma once

#include "app/services/transport/no_replace.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <mutex>

namespace mv::explorercopy {

// The name a source's entry gets here: "/", "\", ":" and control characters (NUL
// among them: it would cut the name the system sees) become "_", surrounding blanks
// go; an empty result, "." or ".." becomes "item".
QString safeName(const QString &name);

// `name` when neither it nor its partial name is taken (lower-cased in `taken`), else
// the first "stem (n).ext" from n = 2 whose lower-case form is free.
QString freeName(const QString &name, const QSet<QString> &taken);

// The calls that make a copy durable. Called on workers; a test records or disturbs them.
class CopyFileOps {
public:
    virtual ~CopyFileOps() = default;
    // fdatasync of a complete copy; 0 or the errno.
    virtual int syncData(int fd, const QString &path);
    // Gives `from` the name `to` in the folder open as `dirFd`, never replacing anything.
    virtual durable::PlaceOutcome place(int dirFd, const QByteArray &from, const QByteArray &to,
                                        const QString &folder);
    // fsync of a folder that received names; 0 or the errno.
    virtual int syncFolder(const QString &folder);
};

// The names of one run per target folder, lower-cased: what was directly in the folder
// when the run first wrote there, and every name the run claimed since. Shared with
// the workers that land copies.
class TakenNames {
public:
    // The free name for `wanted` in `folder`, claimed with its partial name. Reads the
    // folder on its first use (blocking).
    QString claim(const QString &folder, const QString &wanted);
    // A name something else holds, seen only now.
    void markTaken(const QString &folder, const QString &name);

private:
    QSet<QString> &namesOf(const QString &folder);

    std::mutex m_mutex;
    QHash<QString, QSet<QString>> m_folders;
};

// A name claimed for one copy and the partial file it is written to first.
struct PreparedFile {
    QString folder;  // absolute
    QString wanted;  // the safe name asked for
    QString name;    // the free name claimed
    QString partial; // absolute: folder / name + ".murnavelle-partial"
};

// "The destination folder is gone (<path>)", as a file-system error.
[[noreturn]] void throwFolderGone(const QString &base);

// Makes `relative` inside `base` (only while `base` exists) and claims a free name for
// `entryName` there whose partial is not on disk either. Blocking; throws FileSystemError.
PreparedFile prepareFile(const QString &base, const QString &relative, const QString &entryName, TakenNames &taken);

// Syncs the partial's data (when `sync`) and renames it to its claimed name without
// replacing; a name taken meanwhile sends the search on to the next free one. Answers
// the name it landed under. Blocking; throws FileSystemError.
QString landFile(const PreparedFile &file, TakenNames &taken, CopyFileOps &ops, bool sync);

} // namespace mv::explorercopy
