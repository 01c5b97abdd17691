#include "photolib/imaging.h"

#include "photolib/native_name.h"

namespace mv::photolib::imaging {

std::optional<QByteArray> renderFile(const QByteArray &path, FileClass cls, int orientation, QSize box, int quality) {
    switch (cls) {
    case FileClass::photo:
        return mediakit::renderFile(path,
                                    isHeicExtension(extensionOf(nameFromNative(path))) ? mediakit::MediaKind::heic
                                                                                       : mediakit::MediaKind::photo,
                                    orientation, box, quality);
    case FileClass::raw:
        return mediakit::renderFile(path, mediakit::MediaKind::raw, orientation, box, quality);
    case FileClass::video:
        return mediakit::renderFile(path, mediakit::MediaKind::video, orientation, box, quality);
    case FileClass::sidecar:
    case FileClass::none:
        break;
    }
    return std::nullopt;
}

} // namespace mv::photolib::imaging
