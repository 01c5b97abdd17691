/*
 * Joins requests for one image under a key of size and id, and keeps decoded images in a map
 * beside a recency list. A new key asks the source once; the answer goes to deliver, which stores
 * the image and then fires the waiting tickets. Waiters are held weakly, so a caller must keep its
 * ticket, as dropping it cancels. Stored images are found by lookup alone; request does not check
 * them.
 */
#include "app/ui/widgets/thumbnail_cache.h"

#include <algorithm>

namespace mv {

struct ThumbnailCache::Pending {
    std::shared_ptr<ThumbnailRequest> upstream;
    std::vector<std::weak_ptr<Ticket>> waiters;
};

class ThumbnailCache::Ticket : public ThumbnailRequest {
public:
    Ticket(ThumbnailCache *cache, QString key, std::function<void(QImage)> done)
        : m_cache(cache), m_key(std::move(key)), m_done(std::move(done))
    {
    }
    ~Ticket() override { cancel(); }
    void cancel() override
    {
        if (m_cache)
            m_cache->withdraw(m_key, this);
        m_cache = nullptr;
        m_done = nullptr;
    }
    void fire(const QImage &img)
    {
        // Detached before the callback runs, so a callback that drops this ticket does not lead
        // back into withdraw.
        m_cache = nullptr;
        if (auto fn = std::exchange(m_done, nullptr))
            fn(img);
    }

private:
    ThumbnailCache *m_cache;
    QString m_key;
    std::function<void(QImage)> m_done;
};

namespace {
QString cacheKey(const QString &id, int size)
{
    // The size comes first, so the first slash ends it even if the id has slashes: 256 and a/b
    // give 256/a/b.
    return QString::number(size) + u'/' + id;
}
} // namespace

ThumbnailCache::ThumbnailCache(std::int64_t capacityBytes) : m_capacity(std::max<std::int64_t>(0, capacityBytes)) {}

ThumbnailCache::~ThumbnailCache()
{
    // Tickets still held by tiles must not call back into a dead cache.
    for (auto &[key, p] : m_pending) {
        for (auto &w : p->waiters)
            if (auto t = w.lock())
                t->fire(QImage());
        if (p->upstream)
            p->upstream->cancel();
    }
}

ThumbnailCache &ThumbnailCache::shared()
{
    static ThumbnailCache cache;
    return cache;
}

std::optional<QImage> ThumbnailCache::lookup(const QString &assetId, int size)
{
    auto it = m_entries.find(cacheKey(assetId, size));
    if (it == m_entries.end())
        return std::nullopt;
    // Splicing moves the node without invalidating the stored pos.
    m_lru.splice(m_lru.begin(), m_lru, it->second.pos);
    return it->second.image;
}

std::shared_ptr<ThumbnailRequest> ThumbnailCache::request(const QString &assetId, int size,
                                                          std::function<void(QImage)> done)
{
    const QString key = cacheKey(assetId, size);
    auto ticket = std::make_shared<Ticket>(this, key, std::move(done));
    auto &pending = m_pending[key];
    if (!pending) {
        pending = std::make_shared<Pending>();
        pending->waiters.push_back(ticket);
        if (!m_source) {
            deliver(key, QImage());
            return ticket;
        }
        // A copy, since a source that answers at once makes deliver erase the map entry that
        // pending refers to.
        auto p = pending;
        p->upstream = m_source->requestThumbnail(assetId, size, [this, key](QImage img) { deliver(key, img); });
    } else {
        pending->waiters.push_back(ticket);
    }
    return ticket;
}

void ThumbnailCache::withdraw(const QString &key, Ticket *ticket)
{
    auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    auto p = it->second;
    // Called from the ticket's destructor too, when its weak pointer has expired.
    std::erase_if(p->waiters, [ticket](const std::weak_ptr<Ticket> &w) {
        auto t = w.lock();
        return !t || t.get() == ticket;
    });
    if (p->waiters.empty()) {
        // Erased before the cancel, so an answer arriving from within it finds no entry.
        m_pending.erase(it);
        if (p->upstream)
            p->upstream->cancel();
    }
}

void ThumbnailCache::deliver(const QString &key, const QImage &img)
{
    auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    auto p = it->second;
    // Erased before the callbacks, so one that asks for the same key again starts a new request
    // instead of joining this finished one.
    m_pending.erase(it);
    if (!img.isNull())
        insert(key, img);
    // A callback may drop other tiles; each ticket is checked as it comes.
    for (auto &w : p->waiters)
        if (auto t = w.lock())
            t->fire(img);
}

void ThumbnailCache::insert(const QString &key, const QImage &img)
{
    const std::int64_t bytes = img.sizeInBytes();
    if (bytes > m_capacity)
        return;
    if (auto it = m_entries.find(key); it != m_entries.end()) {
        m_bytes -= it->second.bytes;
        m_lru.erase(it->second.pos);
        m_entries.erase(it);
    }
    // With capacity 100, entries of 50 (oldest) and 30 and a new 40, the sum is 120: the 50 goes
    // and 70 are held.
    while (m_bytes + bytes > m_capacity && !m_lru.empty()) {
        auto old = m_entries.find(m_lru.back());
        m_bytes -= old->second.bytes;
        m_entries.erase(old);
        m_lru.pop_back();
    }
    m_lru.push_front(key);
    m_entries.emplace(key, Entry{img, bytes, m_lru.begin()});
    m_bytes += bytes;
}

void ThumbnailCache::clear()
{
    // Pending requests stay, and their answers are still stored when they come.
    m_entries.clear();
    m_lru.clear();
    m_bytes = 0;
}

} // namespace mv
