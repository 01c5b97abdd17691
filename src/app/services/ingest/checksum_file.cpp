/*
 * Merges new digests into the list kept beside the copied files, and judges which path named in
 * such a list may be hashed. A merge opens the folder once on a worker, reads and parses the old
 * list through that descriptor, lays the new entries over it, and puts the formatted result in
 * place by way of a temporary file. Merges into one list share one temporary name, so they have to
 * run one after another. A failed merge throws FileSystemError, whereas resolveListed answers a
 * refusal as a value with its reason.
 */
#include "app/services/ingest/checksum_file.h"

#include "app/core/errors.h"
#include "app/core/run_in_pool.h"
#include "app/core/unique_fd.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::ingest {
namespace {

constexpr int kHexLength = 64;
// A list past this is no list of ours (about five million lines).
constexpr qint64 kMaxListBytes = qint64(512) * 1024 * 1024;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One pass from left to right takes each escape pair whole, so two backslashes followed by "n"
// become a backslash and an "n", not a line feed. A backslash at the very end has no partner and
// is kept.
QString unescaped(const QString &path) {
    QString out;
    out.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (path[i] == QLatin1Char('\\') && i + 1 < path.size()) {
            ++i;
            out += path[i] == QLatin1Char('n') ? QChar(QLatin1Char('\n')) : path[i];
        } else {
            out += path[i];
        }
    }
    return out;
}

[[noreturn]] void failWith(const QString &message, const QString &path, int code) {
    throw FileSystemError(message, path, code);
}

// No list yet reads as empty bytes, so the first merge starts from nothing. Every other failure
// throws: treating an unreadable list as empty would replace it with the new entries alone.
QByteArray readExisting(int dirFd, const QByteArray &name, const QString &shown) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file check
    // below can then refuse it. O_NOFOLLOW makes a symbolic link under this name fail.
    UniqueFd fd(::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return {};
        failWith(QStringLiteral("Could not read the checksum list"), shown, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        failWith(QStringLiteral("Could not read the checksum list"), shown, errno);
    if (!S_ISREG(st.st_mode))
        failWith(QStringLiteral("The checksum list is not a file"), shown, EINVAL);
    if (st.st_size > kMaxListBytes)
        failWith(QStringLiteral("The checksum list is too large"), shown, EFBIG);
    QByteArray text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failWith(QStringLiteral("Could not read the checksum list"), shown, errno);
        if (n == 0)
            break;
        // The size from fstat is only a first look: a file still growing is stopped here, before
        // the piece that would pass the limit is appended.
        if (text.size() + n > kMaxListBytes)
            failWith(QStringLiteral("The checksum list is too large"), shown, EFBIG);
        text.append(buffer, n);
    }
    return text;
}

// One write may take fewer bytes than offered. Of 100 bytes with 60 taken, the next round offers
// 40 from offset 60; an interrupted call is repeated with nothing advanced.
void writeAll(int fd, const QByteArray &bytes, const QString &shown) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failWith(QStringLiteral("Could not write the checksum list"), shown, errno);
        done += n;
    }
}

} // namespace

// `dir` is borrowed and stays open for the caller. The path in `file` gives the last name and the
// text for errors.
void mergeChecksumsIn(int dir, const QString &file, const Checksums &entries, durable::FileOps &ops) {
    const QFileInfo info(file);
    const QString folder = info.absolutePath();
    const QByteArray name = QFile::encodeName(info.fileName());
    const QByteArray tmpName = name + ".tmp";
    const QString tmpShown = file + QStringLiteral(".tmp");

    Checksums merged = parseChecksums(readExisting(dir, name, file));
    // insert replaces the digest of a path already listed, which is how the newer one wins.
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        merged.insert(it.key(), it.value().toLower());
    const QByteArray text = formatChecksums(merged);

    // O_TRUNC lets a temporary left by an interrupted run be used again.
    UniqueFd out(::openat(dir, tmpName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid())
        failWith(QStringLiteral("Could not write the checksum list"), tmpShown, errno);
    try {
        writeAll(out.get(), text, tmpShown);
        // The list reaches the disk before its name does: a power cut never leaves an
        // empty list in place of the old one.
        if (const int code = ops.syncData(out.get(), tmpShown))
            failWith(QStringLiteral("Could not write the checksum list"), tmpShown, code);
        // Closed before the rename, so that an error reported by the close still leaves the old
        // list in place.
        if (const int code = out.closeChecked())
            failWith(QStringLiteral("Could not write the checksum list"), tmpShown, code);
        if (const int code = ops.renameOver(dir, tmpName, dir, name, folder))
            failWith(QStringLiteral("Could not replace the checksum list"), file, code);
    } catch (...) {
        // Reached for a failed write, sync, close or rename, so the temporary does not stay
        // behind; the first error is the one passed on.
        ops.unlink(dir, tmpName, folder);
        throw;
    }
    // Outside the try, because the temporary's name is gone once the rename succeeds. A failure
    // here is thrown, but the new list stays.
    if (const int code = ops.syncFolder(dir, folder))
        failWith(QStringLiteral("Could not sync the folder of the checksum list"), folder, code);
}

namespace {

void mergeNow(const QString &file, const Checksums &entries, durable::FileOps &ops) {
    const QString folder = QFileInfo(file).absolutePath();
    UniqueFd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        failWith(QStringLiteral("Could not open the folder of the checksum list"), folder, errno);
    mergeChecksumsIn(dir.get(), file, entries, ops);
}

// An empty result means failure, with the errno value in `code`. realpath needs the whole path to
// exist, so a missing file fails here too.
QString realPathOf(const QString &path, int *code) {
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), resolved)) {
        *code = errno;
        return {};
    }
    *code = 0;
    return QFile::decodeName(resolved);
}

ListedFile refused(const QString &reason) { return {ListedFile::Kind::refused, {}, reason}; }

} // namespace

QByteArray formatChecksums(const Checksums &entries) {
    QByteArray text;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString &path = it.key();
        const QByteArray hex = it.value().toLower().toLatin1();
        if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char('\n'))) {
            QString escaped = path;
            // Backslashes are doubled first; the other way round, the backslash written for a line
            // feed would be doubled as well.
            escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
            escaped.replace(QLatin1Char('\n'), QLatin1String("\\n"));
            text += '\\' + hex + "  " + escaped.toUtf8() + '\n';
        } else {
            text += hex + "  " + path.toUtf8() + '\n';
        }
    }
    return text;
}

Checksums parseChecksums(const QByteArray &text) {
    Checksums entries;
    QList<QByteArray> lines = text.split('\n');
    // The name runs to the line's end, blanks and control characters included; only
    // a list whose every line ends in "\r" was written with "\r\n" line ends.
    bool crlf = false;
    // Empty lines, such as the one after the last line feed, have no say. The first other line
    // without "\r" settles it, and then a "\r" at a line's end belongs to the name.
    for (const QByteArray &line : std::as_const(lines)) {
        if (line.isEmpty())
            continue;
        crlf = line.endsWith('\r');
        if (!crlf)
            break;
    }
    for (QByteArray &line : lines) {
        if (crlf && line.endsWith('\r'))
            line.chop(1);
        const bool escaped = line.startsWith('\\');
        const qsizetype start = escaped ? 1 : 0;
        // The shortest entry is 64 digits, two blanks and one character of name: 67 bytes, or 68
        // with the leading backslash. This also keeps the indexing below within the line.
        if (line.size() < start + kHexLength + 3)
            continue;
        bool hex = true;
        for (qsizetype i = start; i < start + kHexLength && hex; ++i)
            hex = isHex(line[i]);
        if (!hex || line[start + kHexLength] != ' ' || line[start + kHexLength + 1] != ' ')
            continue;
        const QString digest = QString::fromLatin1(line.mid(start, kHexLength)).toLower();
        const QString raw = QString::fromUtf8(line.mid(start + kHexLength + 2));
        entries.insert(escaped ? unescaped(raw) : raw, digest);
    }
    return entries;
}

// The parameters are taken by value and copied into the lambda, so the worker does not depend on
// the caller's objects.
QCoro::Task<> mergeChecksumFile(QString file, Checksums entries, std::shared_ptr<durable::FileOps> ops) {
    if (!ops)
        ops = durable::FileOps::real();
    QCoro::Task<> merging = runInPool(fileSystemPool(), [file, entries, ops] {
        mergeNow(file, entries, *ops);
    });
    co_await std::move(merging);
}

ListedFile resolveListed(const QString &folder, const QString &relPath) {
    if (relPath.isEmpty())
        return refused(QStringLiteral("an empty path"));
    if (relPath.startsWith(QLatin1Char('/')))
        return refused(QStringLiteral("an absolute path"));
    // No file's name holds a NUL: it would cut the path the system sees.
    if (relPath.contains(QChar(0)))
        return refused(QStringLiteral("a NUL character"));
    // Whole segments are compared: "a..b" passes, while "a/../b" is refused even though it would
    // stay inside.
    for (const QStringView segment : QStringView(relPath).split(QLatin1Char('/')))
        if (segment == QLatin1String(".."))
            return refused(QStringLiteral("a \"..\" segment"));

    int code = 0;
    const QString base = realPathOf(folder, &code);
    if (base.isEmpty())
        return {ListedFile::Kind::missing, {}, {}};
    const QString real = realPathOf(base + QLatin1Char('/') + relPath, &code);
    if (real.isEmpty()) {
        // ENOTDIR means that something used as a folder on the way is a file, so the listed file
        // cannot be there. Other errors, such as denied access, are refused with the system's
        // text.
        if (code == ENOENT || code == ENOTDIR)
            return {ListedFile::Kind::missing, {}, {}};
        return refused(QString::fromLocal8Bit(std::strerror(code)));
    }
    // The closing slash keeps neighbours apart: "/mnt/ab/x" starts with "/mnt/a" but not with
    // "/mnt/a/". The root already ends in one.
    const QString prefix = base == QLatin1String("/") ? base : base + QLatin1Char('/');
    if (!real.startsWith(prefix))
        return refused(QStringLiteral("outside the folder"));
    struct stat st {};
    if (::stat(QFile::encodeName(real).constData(), &st) != 0)
        return {ListedFile::Kind::missing, {}, {}};
    if (!S_ISREG(st.st_mode))
        return refused(QStringLiteral("not a regular file"));
    return {ListedFile::Kind::file, real, {}};
}

} // namespace mv::ingest
