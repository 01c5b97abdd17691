/*
 * Takes a tile's request from bytes to finished picture in stages, any of which may find that the
 * tile has gone. requestThumbnail asks the byte cache, its answer goes through queueDecode,
 * startDecodes later deals the queue out in batches, and decodeBatch hands each image back through
 * Request::answer. The stages hold a request only weakly, so whoever keeps the returned pointer
 * decides how long the work is wanted. The pool tasks see nothing but DecodeJobs, which share no
 * state with the object except each request's atomic flag.
 */
#include "app/ui/devices/entry_thumbnails.h"

#include "app/core/launch.h"
#include "app/services/explorer/explorer_backend.h"
#include "app/ui/devices/thumb_decode.h"

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>

namespace mv {

// One tile's request: the bytes' ticket, then the decoding; cancelling drops both,
// and a decoding not yet begun is skipped.
class EntryThumbnails::Request : public ThumbnailRequest {
public:
    explicit Request(std::function<void(QImage)> done) : m_done(std::move(done)) {}
    void cancel() override {
        m_cancelled = true;
        // Relaxed order is enough: the flag publishes no other data, and a pool task that reads it
        // late only decodes a picture that answer then drops.
        m_gone->store(true, std::memory_order_relaxed);
        m_ticket.reset();
    }
    void answer(const QImage &image) {
        if (m_cancelled)
            return;
        // Set before the callback runs, so m_done is called at most once, even if it cancels the
        // request from inside.
        m_cancelled = true;
        m_gone->store(true, std::memory_order_relaxed);
        m_done(image);
    }
    bool cancelled() const { return m_cancelled; }
    // Read by the pool task that decodes for this request.
    const std::shared_ptr<std::atomic<bool>> &gone() const { return m_gone; }
    std::shared_ptr<EntryThumbCache::Ticket> m_ticket;

private:
    std::function<void(QImage)> m_done;
    // True once cancelled or answered: either way nothing more may be delivered.
    bool m_cancelled = false;
    // Shared, so that a pool task can still read it after the request itself is destroyed.
    std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// One pool task decoding `jobs` in order; a job whose tile went meanwhile is skipped.
QFuture<QList<QImage>> decodeInPool(std::vector<EntryThumbnails::DecodeJob> jobs) {
    return QtConcurrent::run([jobs = std::move(jobs)] {
        QList<QImage> images;
        images.reserve(static_cast<qsizetype>(jobs.size()));
        for (const EntryThumbnails::DecodeJob &job : jobs) {
            // A skipped job still adds a null image, because decodeBatch matches images to
            // requests by position.
            if (job.gone->load(std::memory_order_relaxed))
                images.append(QImage());
            else
                images.append(withRoundCorners(decodeThumbnail(job.bytes, job.size, 1.0), job.radius));
        }
        return images;
    });
}

} // namespace

EntryThumbnails::DecodeJob EntryThumbnails::jobFor(const Decode &d) {
    if (const std::shared_ptr<Request> r = d.request.lock())
        return DecodeJob{d.bytes, d.size, d.radius, r->gone()};
    // The request is already gone: a job whose flag is set from the start makes the pool skip it
    // while the batch keeps its positions.
    return DecodeJob{{}, QSize(), 0, std::make_shared<std::atomic<bool>>(true)};
}

// Static and working only on its own batch, so it can finish after the EntryThumbnails that
// started it is destroyed.
QCoro::Task<> EntryThumbnails::decodeBatch(std::vector<Decode> batch) {
    std::vector<DecodeJob> jobs;
    jobs.reserve(batch.size());
    for (const Decode &d : batch)
        jobs.push_back(jobFor(d));
    QFuture<QList<QImage>> future = decodeInPool(std::move(jobs));
    const QList<QImage> images = co_await future;
    for (std::size_t i = 0; i < batch.size() && i < static_cast<std::size_t>(images.size()); ++i) {
        // Locked again because the request may have died during the wait; one that was merely
        // cancelled is turned away by answer.
        if (const std::shared_ptr<Request> r = batch[i].request.lock())
            r->answer(images[static_cast<qsizetype>(i)]);
    }
}

void EntryThumbnails::queueDecode(const std::shared_ptr<Request> &request, QByteArray bytes, int size) {
    // Size and radius are fixed here, so a later setTileSize does not change the pictures already
    // queued.
    const QSize tile = m_tileSize.isEmpty() ? QSize(size, size) : m_tileSize;
    m_decodes.push_back(Decode{request, std::move(bytes), tile, m_cornerRadius});
    if (m_decodesPosted)
        return;
    // One posted call serves everything queued before it runs. Being queued on this object, it is
    // dropped if the object is destroyed first.
    m_decodesPosted = true;
    QMetaObject::invokeMethod(this, &EntryThumbnails::startDecodes, Qt::QueuedConnection);
}

void EntryThumbnails::startDecodes() {
    // Cleared first, so that pictures queued from now on post a call of their own.
    m_decodesPosted = false;
    std::vector<Decode> queue;
    queue.reserve(m_decodes.size());
    for (Decode &d : m_decodes) {
        const std::shared_ptr<Request> r = d.request.lock();
        if (r && !r->cancelled())
            queue.push_back(std::move(d));
    }
    m_decodes.clear();
    if (queue.empty())
        return;
    // As many tasks as the pool runs at once (more when there are many), each taking
    // every n-th picture so that all of them start nearest the view.
    const std::size_t lanes = static_cast<std::size_t>(std::max(1, QThreadPool::globalInstance()->maxThreadCount()));
    const std::size_t perTask = kDecodesPerTask;
    // With 8 threads and 20 pictures, 20 / 8 rounds up to 3, the 8 lanes win, and task 0 takes
    // pictures 0, 8 and 16. With 100 pictures there are 13 tasks of at most 8 each, and task 0
    // takes 0, 13, 26 and so on to 91.
    const std::size_t tasks = std::min(queue.size(), std::max(lanes, (queue.size() + perTask - 1) / perTask));
    for (std::size_t t = 0; t < tasks; ++t) {
        std::vector<Decode> batch;
        for (std::size_t i = t; i < queue.size(); i += tasks)
            batch.push_back(std::move(queue[i]));
        launch(decodeBatch(std::move(batch)), QStringLiteral("thumbnails"));
    }
}

EntryThumbnails::EntryThumbnails(EntryThumbCache *bytes, QObject *parent)
    : QObject(parent), m_bytes(bytes ? bytes : &EntryThumbCache::shared()) {}

void EntryThumbnails::setSource(const ExplorerSource &source) {
    // The same id keeps what is known of its entries, while the source itself is still replaced
    // for later requests.
    if (source.id != m_source.id) {
        m_entries.clear();
        m_failed.clear();
        m_tickets.clear();
    }
    m_source = source;
}

void EntryThumbnails::setEntries(const QList<ExplorerEntry> &entries) {
    m_entries.clear();
    m_entries.reserve(entries.size());
    for (const ExplorerEntry &e : entries)
        m_entries.insert(e.path, e);
}

void EntryThumbnails::setPriority(const QString &path, int priority) {
    // An unknown path gives an empty weak pointer, so it is ignored just like a ticket that has
    // expired.
    if (const auto ticket = m_tickets.value(path).lock())
        ticket->setPriority(priority);
}

bool EntryThumbnails::hasNone(const QString &path) const {
    const auto it = m_entries.constFind(path);
    if (it == m_entries.cend())
        return false;
    // Must use the same pixel size as requestThumbnail, or the key would miss its answers. The
    // result has two levels: nothing cached means not known yet, while a cached entry without a
    // value means there is no thumbnail.
    const auto cached = m_bytes->peek(EntryThumbCache::keyFor(m_source, *it, ExplorerBackend::kGridThumbnailPx));
    return cached && !cached->has_value();
}

std::shared_ptr<ThumbnailRequest> EntryThumbnails::requestThumbnail(const QString &path, int size,
                                                                    std::function<void(QImage)> done) {
    auto request = std::make_shared<Request>(std::move(done));
    const auto it = m_entries.constFind(path);
    if (it == m_entries.cend()) {
        // The callback runs here, before the caller has received the returned request.
        request->answer(QImage());
        return request;
    }
    // Weak, so that a callback waiting in the cache does not keep alive a request its tile has
    // dropped.
    const std::weak_ptr<Request> weak = request;
    QPointer<EntryThumbnails> self(this);
    auto ticket = m_bytes->want(m_source, *it, ExplorerBackend::kGridThumbnailPx, 0,
                                [self, weak, path, size](const ThumbAnswer &answer) {
                                    // Noted before the request is checked, so a failure is
                                    // remembered even when the tile no longer waits for it.
                                    if (answer.failed && self)
                                        self->m_failed.insert(path);
                                    const std::shared_ptr<Request> r = weak.lock();
                                    if (!r || r->cancelled())
                                        return;
                                    if (!answer.bytes) {
                                        r->answer(QImage());
                                        return;
                                    }
                                    if (self)
                                        self->queueDecode(r, *answer.bytes, size);
                                    else
                                        r->answer(QImage());
                                });
    if (ticket) {
        request->m_ticket = ticket;
        m_tickets.insert(path, ticket);
    }
    return request;
}

} // namespace mv
