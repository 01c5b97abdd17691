// Thumbnails of camera-roll files: the phone's own when it keeps one, else made from
// the picture itself.

#include "host/iphone/media_requests.h"

#include "host/iphone/afc_connection.h"
#include "host/iphone/device_error.h"
#include "host/iphone/iphone.h"
#include "mediakit/image_thumbnailer.h"

#include <QStringList>

namespace mv::host::iphone {
namespace {

constexpr std::size_t kPhoneThumbnailLimit = 4 * 1024 * 1024;
constexpr std::size_t kFullFileLimit = 24 * 1024 * 1024;

const QStringList kStillImageExtensions = {
    QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("heic"), QStringLiteral("heif"),
    QStringLiteral("png"), QStringLiteral("tif"),  QStringLiteral("tiff"), QStringLiteral("dng"),
    QStringLiteral("gif"), QStringLiteral("webp"),
};

} // namespace

std::optional<QByteArray> MediaRequests::jpegThumbnail(const QByteArray &bytes, int px, const QString &name) {
    // A size of zero or less gives no thumbnail, before any decoding.
    if (px <= 0)
        return std::nullopt;
    mediakit::ImageThumbnailer::Options options;
    options.px = px;
    options.quality = 80;
    // Refuses whatever preview is offered, whatever its size.
    options.acceptPreview = [](QSize, int) { return false; };
    options.wholeHeif = true;
    return mediakit::ImageThumbnailer(options).fromBuffer(bytes, name);
}

std::optional<QByteArray> MediaRequests::phoneThumbnail(AFCConnection &connection, const QString &path, int px) {
    // Without a slash lastIndexOf gives -1, so mid starts at 0 and takes the whole path.
    // "100APPLE/IMG_0001.HEIC" gives "heic"; the lower case is needed to match the list of still
    // image extensions.
    const QString extension = pathExtension(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)).toLower();
    const std::string rel = phoneBytes(path);
    const std::string folder = "/PhotoData/Thumbnails/V2/DCIM/" + rel;
    std::vector<std::string> names;
    // A folder that can't be listed leaves names empty, so nothing is chosen and the file itself
    // is tried.
    try {
        names = connection.list(folder);
    } catch (const AFCError &) {
    }
    std::optional<std::string> chosen;
    // This exact name wins wherever it stands in the listing, which is why it gets a pass of its
    // own before other names are considered.
    for (const std::string &n : names) {
        if (n == "5005.JPG") {
            chosen = n;
            break;
        }
    }
    // Otherwise the first usable name ending in .JPG, in either case, is taken; listing order
    // decides between several.
    if (!chosen) {
        for (const std::string &n : names) {
            if (isUsableName(n) && QString::fromStdString(n).toUpper().endsWith(QLatin1String(".JPG"))) {
                chosen = n;
                break;
            }
        }
    }
    if (chosen && isUsableName(*chosen)) {
        std::optional<QByteArray> bytes;
        // A failed read here isn't final: bytes stays empty and control goes on to the full file.
        try {
            bytes = connection.read(folder + "/" + *chosen, kPhoneThumbnailLimit);
        } catch (const AFCError &) {
        }
        if (bytes)
            return jpegThumbnail(*bytes, px, QString::fromStdString(*chosen));
    }
    // Other files, such as a .mov, end here without a thumbnail, before their contents are read.
    if (!kStillImageExtensions.contains(extension))
        return std::nullopt;
    const std::string full = path.isEmpty() ? std::string("/DCIM") : "/DCIM/" + rel;
    // Unlike the two AFC calls above, this one has no catch: an error of the file itself must
    // reach the caller, not pass for a missing thumbnail.
    const std::optional<QByteArray> bytes = connection.read(full, kFullFileLimit);
    if (!bytes)
        return std::nullopt;
    return jpegThumbnail(*bytes, px, path);
}

Value MediaRequests::thumbnail(IPhone &phone, const QString &path, int px) {
    const std::optional<QByteArray> jpeg =
        phone.withControlAFC([&](AFCConnection &c) { return phoneThumbnail(c, path, px); });
    // An empty Value tells the caller that there is no thumbnail; AFC errors of the file leave as
    // exceptions instead.
    if (!jpeg)
        return Value();
    return *jpeg;
}

} // namespace mv::host::iphone
