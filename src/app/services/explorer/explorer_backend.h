#pragma once

#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/explorer_entry.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace mv {

// Progress of a phone scan as the host reports it, one value per event.
struct ScanProgress {
    QString stage; // "listing", "sizing", "arranging" or "indexing"
    std::optional<int> done;
    std::optional<int> total;
};

// Bytes copied so far and the total (0 when unknown); on the main thread, newest value only.
using CopyProgress = std::function<void(std::int64_t done, std::int64_t total)>;
// Every chunk as it is read, in order, on the reading thread.
using CopyTap = std::function<void(QByteArrayView chunk)>;
// A digest of the source that the host computed while sending it (hex, byte count).
using SourceDigest = std::function<void(const QString &hex, std::int64_t bytes)>;

// What reads one source. Entry paths are relative to the root the backend defines;
// the empty path is the root.
class ExplorerBackend {
public:
    virtual ~ExplorerBackend() = default;

    // The folder's entries: folders first, then files, by name (sortEntries). A listing
    // that takes several requests checks `token` between them and throws CopyCancelled
    // once it is cancelled.
    virtual QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken> token = {}) = 0;
    // Every photo and video, newest first (sortByDate), at most kMediaLimit. A caller
    // that stops waiting (its screen closed or loads anew) cancels `token`: the work
    // ends at its next step and the call throws CopyCancelled instead of a partial list.
    virtual QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken> token = {}) = 0;
    // JPEG bytes of a preview about `px` on its longer side; none when none can be made.
    virtual QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry entry, int px) = 0;
    // Copies one file into `target` (its folder exists). Throws CopyCancelled once the
    // token is cancelled; a partly written target is left for the caller. Backends
    // that read the bytes themselves feed `tap`; those whose host hashes the bytes
    // pass that digest to `onSourceDigest` instead.
    virtual QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                                   std::shared_ptr<CancelToken> token, CopyTap tap,
                                   SourceDigest onSourceDigest = {}) = 0;

    static constexpr int kMediaLimit = 20000;
    static constexpr int kGridThumbnailPx = 320;
    static constexpr int kPreviewThumbnailPx = 1600;
};

} // namespace mv
