/*
 * Translates the library's file classes into media kinds and hands the rendering to mediakit. Both
 * entry points first ask kindOf; a class without a picture ends there with no result, and the path
 * is not passed on.
 */
#include "photolib/imaging.h"

#include "photolib/native_name.h"

namespace mv::photolib::imaging {

namespace {

// A photo is split further by extension, because HEIC and HEIF have a kind of their own. The
// switch has no default, so a compiler can warn when a new FileClass is not handled here.
std::optional<mediakit::MediaKind> kindOf(const QByteArray &path, FileClass cls) {
    switch (cls) {
    case FileClass::photo:
        return isHeicExtension(extensionOf(nameFromNative(path))) ? mediakit::MediaKind::heic
                                                                   : mediakit::MediaKind::photo;
    case FileClass::raw:
        return mediakit::MediaKind::raw;
    case FileClass::video:
        return mediakit::MediaKind::video;
    case FileClass::sidecar:
    case FileClass::none:
        break;
    }
    return std::nullopt;
}

} // namespace

std::optional<QByteArray> renderFile(const QByteArray &path, FileClass cls, int orientation, QSize box, int quality,
                                     mediakit::DecodeCheck check) {
    const std::optional<mediakit::MediaKind> kind = kindOf(path, cls);
    if (!kind)
        return std::nullopt;
    return mediakit::renderFile(path, *kind, orientation, box, quality, check);
}

std::optional<mediakit::Pixels> renderPixels(const QByteArray &path, FileClass cls, int orientation, QSize box,
                                             mediakit::PixelLayout layout) {
    const std::optional<mediakit::MediaKind> kind = kindOf(path, cls);
    if (!kind)
        return std::nullopt;
    return mediakit::renderPixels(path, *kind, orientation, box, layout);
}

} // namespace mv::photolib::imaging
