/*
 * Answers thumbnail requests with a coroutine that awaits the JPEG from the library, has it
 * decoded on the thread pool and passes the image to the callback. The caller and the coroutine
 * share a ticket, through which the caller can call off the answer.
 */
#include "app/ui/albums/library_thumbnail_source.h"

#include "app/core/launch.h"
#include "app/core/run_in_pool.h"

#include <QImage>

namespace mv {
namespace {

// Cancelling only sets a flag; a read or decode under way runs on and its result is dropped.
struct Ticket : ThumbnailRequest {
    bool cancelled = false;
    void cancel() override { cancelled = true; }
};

QImage decode(const QByteArray &jpeg)
{
    QImage image;
    image.loadFromData(jpeg, "JPEG");
    return image;
}

QCoro::Task<> fetch(std::shared_ptr<photolib::PhotoLibrary> library, QString id, int size,
                    std::shared_ptr<Ticket> ticket, std::function<void(QImage)> done)
{
    std::optional<QByteArray> jpeg;
    try {
        QCoro::Task<std::optional<QByteArray>> reading =
            library->thumbnail(id, size, size, LibraryThumbnailSource::kQuality);
        jpeg = co_await std::move(reading);
    } catch (...) {
        jpeg.reset(); // shown as a broken tile
    }
    // Checked here to spare the decoding, and again after it because the request may be cancelled
    // meanwhile.
    if (ticket->cancelled)
        co_return;
    QImage image;
    // Missing or empty data skips the decoding, but the callback still runs, with a null image.
    if (jpeg && !jpeg->isEmpty()) {
        QCoro::Task<QImage> decoding = decodeJpegOffThread(*jpeg);
        image = co_await std::move(decoding);
    }
    if (!ticket->cancelled)
        done(image);
}

} // namespace

QCoro::Task<QImage> decodeJpegOffThread(QByteArray jpeg)
{
    QCoro::Task<QImage> decoding =
        runInPool(*QThreadPool::globalInstance(), [bytes = jpeg] { return decode(bytes); });
    QImage image = co_await std::move(decoding);
    co_return image;
}

LibraryThumbnailSource::LibraryThumbnailSource(std::shared_ptr<photolib::PhotoLibrary> library)
    : m_library(std::move(library))
{
}

std::shared_ptr<ThumbnailRequest> LibraryThumbnailSource::requestThumbnail(const QString &assetId, int size,
                                                                           std::function<void(QImage)> done)
{
    auto ticket = std::make_shared<Ticket>();
    launch(fetch(m_library, assetId, size, ticket, std::move(done)), QStringLiteral("media"));
    return ticket;
}

} // namespace mv
