#pragma once

#include "blake3/blake3.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <variant>

namespace mv::host::camera {

// Whether `name` is one path segment a file may be saved under: not empty, not "."
// or "..", without "/", NUL or control characters.
bool isPlainFileName(const QString &name);

// "IMG.JPG" → "IMG-2.JPG"; a name without an extension gets the number at its end.
QString numberedName(const QString &name, int n);

// A download's file: written without a name, fed chunk by chunk while BLAKE3 hashes
// what is written, and once synced given a name no entry had (never replacing one,
// never following a link); or dropped. Where the file system has no unnamed files,
// the name is claimed first and the file removed again when it is dropped.
class DownloadFile {
public:
    // Called with each chunk after it was hashed and before it is written; tests use
    // it to make the written bytes differ from the hashed ones.
    using WriteSeam = std::function<void(char *data, std::size_t size)>;
    // Called in place of each fsync, of the file or (with `folder`) of its folder;
    // answers 0 or an errno. Tests use it to watch the order of the syncs or fail one.
    using SyncSeam = std::function<int(int fd, bool folder)>;

    // What becomes of a file already named `name`.
    enum class Existing {
        keep, // it stays; the download takes the next free name
        fill, // it was made for this download (a caller's partial): its bytes are replaced
              // in place, the same file, never a link's target; discard() empties it
    };

    // A new file for the folder `dir`, to be named `name`, else "<stem>-1.<ext>",
    // "-2"…; the error's text when the name or the folder is unusable or nothing could
    // be created.
    static std::variant<std::unique_ptr<DownloadFile>, QString>
    create(const QString &dir, const QString &name, WriteSeam seam = {}, Existing existing = Existing::keep);
    ~DownloadFile();
    DownloadFile(const DownloadFile &) = delete;
    DownloadFile &operator=(const DownloadFile &) = delete;

    // Writes the whole chunk; false (and error() set) when the disk refused it.
    bool write(const char *data, std::size_t size);
    // Syncs, names, syncs the file's new link and its folder, and closes; none on
    // success, else the error's text (a named file stays until discard(), and a file
    // whose sync failed after it got its name is removed by discard() like any other).
    std::optional<QString> finish();
    void setSyncSeam(SyncSeam seam) { m_syncSeam = std::move(seam); }
    // Removes the file (after a failure or a cancel); a filled one is emptied and stays
    // for its owner.
    void discard();

    // "dir" with one "/" and the name the file got; empty until it has one.
    const QString &path() const { return m_path; }
    std::int64_t written() const { return m_written; }
    const std::optional<QString> &error() const { return m_error; }
    // The lower-case hex BLAKE3 digest of the bytes handed to write().
    QString hexDigest() const;

private:
    DownloadFile() = default;
    // Tries "name", "name-1"… with `tryName` until one is free; errno tells a taken name.
    std::optional<QString> claimName(const std::function<bool(const QByteArray &)> &tryName);
    // fsync, or the seam; 0 or an errno.
    int sync(int fd, bool folder) const;

    int m_dirFd = -1;
    int m_fd = -1;
    QString m_base;   // "dir" and one "/"
    QString m_wanted; // the name asked for
    QByteArray m_name; // the name claimed; empty while the file has none
    QString m_path;
    std::int64_t m_written = 0;
    std::optional<QString> m_error;
    blake3::Hasher m_hasher;
    WriteSeam m_seam;
    SyncSeam m_syncSeam;
    bool m_finished = false;
    bool m_filling = false; // writing into a file this download did not make
};

} // namespace mv::host::camera
