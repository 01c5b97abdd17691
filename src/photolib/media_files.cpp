#include "photolib/media_files.h"

#include <QFile>
#include <QHash>
#include <QStringList>

#include <sys/stat.h>

namespace mv::photolib {

QString extensionOf(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot <= 0)
        return {};
    return fileName.mid(dot + 1).toLower();
}

QString stemOf(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot <= 0)
        return fileName;
    return fileName.left(dot);
}

bool isRawExtension(const QString &e) {
    static const QStringList raws = {"dng", "raw", "arw", "cr2", "cr3", "nef", "nrw", "orf", "raf", "rw2", "pef", "srw"};
    return raws.contains(e);
}

bool isHeicExtension(const QString &e) { return e == u"heic" || e == u"heif"; }

FileClass classifyFile(const QString &fileName) {
    const QString e = extensionOf(fileName);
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

std::optional<QString> resolveId(const QString &root, const QString &id) {
    if (id.isEmpty() || root.isEmpty() || id.startsWith(u'/'))
        return std::nullopt;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            return std::nullopt;
    }
    const QStringList segments = id.split(u'/');
    QString path = root;
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment.startsWith(u'.'))
            return std::nullopt;
        path += u'/' + segment;
        struct stat st {};
        const QByteArray native = QFile::encodeName(path);
        if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::nullopt;
    }
    return path;
}

} // namespace mv::photolib
