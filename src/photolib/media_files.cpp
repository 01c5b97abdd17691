/*
 * Decides by extension what a file is to the library, and turns library ids into file system
 * paths. Classification goes through one table of extensions, whether the name comes decoded or as
 * raw bytes. Ids are resolved segment by segment, with folders already checked remembered inside
 * the resolver.
 */
#include "photolib/media_files.h"

#include "mediakit/media_init.h"
#include "photolib/native_name.h"

#include <QFile>
#include <QHash>

#include <sys/stat.h>

namespace mv::photolib {

QString extensionOf(const QString &fileName) { return mediakit::lowerExtension(fileName); }

// Only the last extension goes: "IMG.JPG.xmp" gives "IMG.JPG". A name such as ".jpg" has its dot
// at 0 and is returned whole.
QString stemOf(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot <= 0)
        return fileName;
    return fileName.left(dot);
}

bool isRawExtension(const QString &e) { return mediakit::isRawExtension(e); }

bool isHeicExtension(const QString &e) { return e == u"heic" || e == u"heif"; }

namespace {
FileClass classOfExtension(const QString &e) {
    if (e.isEmpty())
        return FileClass::none;
    if (e == u"jpg" || e == u"jpeg" || e == u"png" || e == u"gif" || e == u"webp" || isHeicExtension(e))
        return FileClass::photo;
    if (isRawExtension(e))
        return FileClass::raw;
    if (e == u"mp4" || e == u"mov" || e == u"m4v")
        return FileClass::video;
    if (e == u"xmp")
        return FileClass::sidecar;
    return FileClass::none;
}
} // namespace

FileClass classifyFile(const QString &fileName) { return classOfExtension(extensionOf(fileName)); }

FileClass classifyNative(QByteArrayView fileName) {
    const qsizetype dot = fileName.lastIndexOf('.');
    // The limit of 8 matches the buffer below, which the loop fills without a further check.
    // Raising one means raising the other.
    if (dot <= 0 || fileName.size() - dot - 1 > 8)
        return FileClass::none;
    char lower[8];
    qsizetype length = 0;
    for (qsizetype i = dot + 1; i < fileName.size(); ++i) {
        const char c = fileName[i];
        if (c & 0x80)
            return FileClass::none; // every known extension is ASCII
        lower[length++] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return classOfExtension(QString::fromLatin1(lower, length));
}

QString mimeTypeForName(const QString &fileName) {
    const QString e = extensionOf(fileName);
    static const QHash<QString, QString> types = {
        {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},         {"png", "image/png"},
        {"gif", "image/gif"},           {"heic", "image/heic"},         {"heif", "image/heic"},
        {"webp", "image/webp"},         {"dng", "image/x-adobe-dng"},   {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},     {"m4v", "video/x-m4v"},         {"cr2", "image/x-canon-cr2"},
        {"cr3", "image/x-canon-cr3"},   {"nef", "image/x-nikon-nef"},   {"nrw", "image/x-nikon-nrw"},
        {"arw", "image/x-sony-arw"},    {"orf", "image/x-olympus-orf"}, {"raf", "image/x-fuji-raf"},
        {"rw2", "image/x-panasonic-rw2"}, {"pef", "image/x-pentax-pef"}, {"srw", "image/x-samsung-srw"},
        {"raw", "image/x-panasonic-raw"},
    };
    return types.value(e);
}

QString joinRel(const QString &folder, const QString &name) { return folder.isEmpty() ? name : folder + u'/' + name; }

std::optional<QByteArray> resolveId(const QByteArray &root, const QString &id) { return IdResolver(root).resolve(id); }

// `found` is cleared before any early return, so a caller never sees the result of an earlier
// call.
std::optional<QByteArray> IdResolver::resolve(const QString &id, std::optional<struct stat> *found) {
    if (found)
        found->reset();
    if (id.isEmpty() || m_root.isEmpty() || id.startsWith(u'/'))
        return std::nullopt;
    QByteArray path = m_root;
    while (path.endsWith('/'))
        path.chop(1); // "/" becomes "", so ids below it read "/a"
    const QList<QStringView> segments = QStringView(id).split(u'/');
    for (qsizetype k = 0; k < segments.size(); ++k) {
        const QStringView segment = segments[k];
        // Rejects "a//b" and a trailing slash through the empty segment, and ".", ".." and hidden
        // names through the leading dot.
        if (segment.isEmpty() || segment.startsWith(u'.'))
            return std::nullopt;
        const std::optional<QByteArray> native = nativeName(segment);
        if (!native)
            return std::nullopt;
        path += '/' + *native;
        const bool last = k + 1 == segments.size();
        // Only folders on the way are skipped; the last segment is looked at each time, since the
        // caller may want its lstat.
        if (!last && m_folders.contains(path))
            continue;
        struct stat st {};
        // lstat describes a link itself, where stat would follow it and hide it from the check
        // below. A failed call does not end the walk, so the path of a file still to be created
        // can be returned.
        if (::lstat(path.constData(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode))
            return std::nullopt;
        if (last) {
            if (found)
                *found = st;
        } else if (S_ISDIR(st.st_mode)) {
            // Missing components are not remembered, so they are looked at again for the next id.
            m_folders.insert(path);
        }
    }
    return path;
}

} // namespace mv::photolib
