#pragma once

#include "app/ui/widgets/asset_thumb.h"
#include "photolib/photo_library.h"

#include <memory>

namespace mv {

// A JPEG decoded on the global thread pool; a null image when it does not decode.
QCoro::Task<QImage> decodeJpegOffThread(QByteArray jpeg);

// Thumbnails from the photo library: its JPEG decoded off the UI thread. A failed or
// missing thumbnail answers a null image; a cancelled request answers nothing.
class LibraryThumbnailSource : public ThumbnailSource {
public:
    static constexpr int kQuality = 80;
    explicit LibraryThumbnailSource(std::shared_ptr<photolib::PhotoLibrary> library);
    std::shared_ptr<ThumbnailRequest> requestThumbnail(const QString &assetId, int size,
                                                       std::function<void(QImage)> done) override;

private:
    std::shared_ptr<photolib::PhotoLibrary> m_library;
};

} // namespace mv
