#pragma once

// Tile pictures of one browsed source, for a ThumbnailCache of the grid's own: an
// asset id is an entry's path; the bytes come through the process-wide
// EntryThumbCache and are decoded off the UI thread.

#include "app/state/devices/entry_thumb_cache.h"
#include "app/ui/widgets/thumbnail_cache.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>

#include <atomic>
#include <memory>
#include <vector>

namespace mv {

class EntryThumbnails : public QObject, public ThumbnailSource {
    Q_OBJECT
public:
    explicit EntryThumbnails(EntryThumbCache *bytes = nullptr, QObject *parent = nullptr);

    // Another source forgets the entries and the failures of the last.
    void setSource(const ExplorerSource &source);
    void setEntries(const QList<ExplorerEntry> &entries);
    // One more entry whose picture may be asked for (a grid adds those near its view).
    void addEntry(const ExplorerEntry &entry) { m_entries.insert(entry.path, entry); }
    // The tiles' size in device pixels: pictures are decoded to cover it exactly, so
    // that the screen draws them without scaling. Squares of the asked size when empty.
    // With a corner radius (device pixels) their corners are cut round as well, on the
    // decoding thread, so that a tile draws them with no clip.
    void setTileSize(QSize device, qreal cornerRadius = 0) {
        m_tileSize = device;
        m_cornerRadius = cornerRadius;
    }
    // Lower is nearer the view; a request not yet started moves in the queue.
    void setPriority(const QString &path, int priority);
    // Answered "no thumbnail" (kept with the bytes): the tile shows the file's face.
    bool hasNone(const QString &path) const;
    // Failed since the tile last came into view; `forgetFailure` when it leaves.
    bool failed(const QString &path) const { return m_failed.contains(path); }
    void forgetFailure(const QString &path) { m_failed.remove(path); }

    std::shared_ptr<ThumbnailRequest> requestThumbnail(const QString &path, int size,
                                                       std::function<void(QImage)> done) override;

    // The pictures waiting for their pool task to be started.
    int queuedDecodes() const { return static_cast<int>(m_decodes.size()); }

    // A pool task decodes up to this many pictures, nearest the view first.
    static constexpr int kDecodesPerTask = 8;

    // What a pool task needs of one picture: its bytes, its size, and whether its
    // tile has gone since.
    struct DecodeJob {
        QByteArray bytes;
        QSize size;
        qreal radius = 0;
        std::shared_ptr<std::atomic<bool>> gone;
    };

private:
    class Request;
    struct Decode {
        std::weak_ptr<Request> request;
        QByteArray bytes;
        QSize size;
        qreal radius = 0;
    };
    // Bytes arriving together (a view's worth answered from the cache) are decoded
    // by a few pool tasks started once the event loop turns, not one task each.
    void queueDecode(const std::shared_ptr<Request> &request, QByteArray bytes, int size);
    void startDecodes();
    static DecodeJob jobFor(const Decode &decode);
    static QCoro::Task<> decodeBatch(std::vector<Decode> batch);
    EntryThumbCache *m_bytes;
    std::vector<Decode> m_decodes;
    bool m_decodesPosted = false;
    QSize m_tileSize;
    qreal m_cornerRadius = 0;
    ExplorerSource m_source;
    QHash<QString, ExplorerEntry> m_entries;
    QHash<QString, std::weak_ptr<EntryThumbCache::Ticket>> m_tickets;
    QSet<QString> m_failed;
};

} // namespace mv
