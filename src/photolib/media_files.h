#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <sys/stat.h>

#include <optional>

namespace mv::photolib {

// What a file is to the library, by its extension.
enum class FileClass { none, photo, raw, video, sidecar };

// The lower-case extension: the text after the last "." of the name; a leading "."
// does not start one.
QString extensionOf(const QString &fileName);
// The name without that extension.
QString stemOf(const QString &fileName);

FileClass classifyFile(const QString &fileName);
// The same for a name as the file system gives it.
FileClass classifyNative(QByteArrayView fileName);
bool isRawExtension(const QString &lowerExt);
bool isHeicExtension(const QString &lowerExt);
// The MIME type of a media file by its extension; empty when unknown.
QString mimeTypeForName(const QString &fileName);

// `name` inside the library folder `folder` ("" is the root): an asset's or file's id.
QString joinRel(const QString &folder, const QString &name);

// The file system's path of `id` inside `root` (the root's own path), or none when it
// would leave the root or name no file: empty, absolute, an empty, "." or ".." segment,
// a hidden (dot) segment, NUL, a segment no file name maps to (native_name.h), or a
// symbolic link on the way. The file need not exist, but every existing component must
// not be a symbolic link. Other control characters are valid in names here.
std::optional<QByteArray> resolveId(const QByteArray &root, const QString &id);

// resolveId for the ids of one batch: a folder on the way already found to be a
// folder (no link) is not looked at again, and the lstat of the path itself is kept.
class IdResolver {
public:
    explicit IdResolver(QByteArray root) : m_root(std::move(root)) {}
    // As resolveId; `found` gets the lstat of the path when it exists, none otherwise.
    std::optional<QByteArray> resolve(const QString &id, std::optional<struct stat> *found = nullptr);

private:
    QByteArray m_root;
    QSet<QByteArray> m_folders;
};

} // namespace mv::photolib
