#include "app/ui/devices/entry_thumbnails.h"

#include "app/core/launch.h"
#include "app/services/explorer/explorer_backend.h"
#include "app/ui/devices/thumb_decode.h"

namespace mv {

// One tile's request: the bytes' ticket, then the decoding; cancelling drops both.
class EntryThumbnails::Request : public ThumbnailRequest {
public:
    explicit Request(std::function<void(QImage)> done) : m_done(std::move(done)) {}
    void cancel() override {
        m_cancelled = true;
        m_ticket.reset();
    }
    void answer(const QImage &image) {
        if (m_cancelled)
            return;
        m_cancelled = true;
        m_done(image);
    }
    bool cancelled() const { return m_cancelled; }
    std::shared_ptr<EntryThumbCache::Ticket> m_ticket;

private:
    std::function<void(QImage)> m_done;
    bool m_cancelled = false;
};

QCoro::Task<> EntryThumbnails::decode(std::weak_ptr<Request> request, QByteArray bytes, int size) {
    QImage image = co_await decodeThumbnailOffThread(std::move(bytes), QSize(size, size), 1.0);
    if (const std::shared_ptr<Request> r = request.lock())
        r->answer(image);
}

EntryThumbnails::EntryThumbnails(EntryThumbCache *bytes, QObject *parent)
    : QObject(parent), m_bytes(bytes ? bytes : &EntryThumbCache::shared()) {}

void EntryThumbnails::setSource(const ExplorerSource &source) {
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
    if (const auto ticket = m_tickets.value(path).lock())
        ticket->setPriority(priority);
}

bool EntryThumbnails::hasNone(const QString &path) const {
    const auto it = m_entries.constFind(path);
    if (it == m_entries.cend())
        return false;
    const auto cached = m_bytes->peek(EntryThumbCache::keyFor(m_source, *it, ExplorerBackend::kGridThumbnailPx));
    return cached && !cached->has_value();
}

std::shared_ptr<ThumbnailRequest> EntryThumbnails::requestThumbnail(const QString &path, int size,
                                                                    std::function<void(QImage)> done) {
    auto request = std::make_shared<Request>(std::move(done));
    const auto it = m_entries.constFind(path);
    if (it == m_entries.cend()) {
        request->answer(QImage());
        return request;
    }
    const std::weak_ptr<Request> weak = request;
    QPointer<EntryThumbnails> self(this);
    auto ticket = m_bytes->want(m_source, *it, ExplorerBackend::kGridThumbnailPx, 0,
                                [self, weak, path, size](const ThumbAnswer &answer) {
                                    if (answer.failed && self)
                                        self->m_failed.insert(path);
                                    const std::shared_ptr<Request> r = weak.lock();
                                    if (!r || r->cancelled())
                                        return;
                                    if (!answer.bytes) {
                                        r->answer(QImage());
                                        return;
                                    }
                                    launch(decode(weak, *answer.bytes, size), QStringLiteral("thumbnails"));
                                });
    if (ticket) {
        request->m_ticket = ticket;
        m_tickets.insert(path, ticket);
    }
    return request;
}

} // namespace mv
