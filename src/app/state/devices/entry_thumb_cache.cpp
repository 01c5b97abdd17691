/*
 * Answers wishes for thumbnails from a least-recently-used map, or by asking the source's backend.
 * want replies at once from the map or adds a waiter to the key's pending request; pump picks
 * queued requests while slots are free, start launches askBackend, and finish stores the answer,
 * hands it to the waiters still live and pumps again. The maps are used without a lock, so calls
 * have to come from one thread.
 */
#include "app/state/devices/entry_thumb_cache.h"

#include "app/core/launch.h"
#include "app/services/explorer/explorer_backend.h"

#include <limits>

namespace mv {
namespace {

// A throw, whether from the call or from the wait, becomes a failed answer, so `answered` runs
// either way and finish gives the slot back. The arguments are taken by value: the coroutine's
// frame keeps them alive during the wait.
QCoro::Task<> askBackend(std::shared_ptr<ExplorerBackend> backend, ExplorerEntry entry, int px,
                         std::function<void(ThumbAnswer)> answered) {
    ThumbAnswer answer;
    try {
        auto task = backend->thumbnail(std::move(entry), px);
        answer.bytes = co_await std::move(task);
    } catch (...) {
        answer.failed = true;
        answer.bytes.reset();
    }
    answered(std::move(answer));
}

} // namespace

EntryThumbCache::Ticket::~Ticket() { cancel(); }

void EntryThumbCache::Ticket::cancel() {
    if (!m_live)
        return;
    // Cleared before withdrawing, so that the destructor after an explicit cancel does nothing.
    m_live = false;
    if (m_cache)
        m_cache->withdraw(this);
}

void EntryThumbCache::Ticket::setPriority(int priority) {
    if (m_live && m_cache)
        m_cache->reprioritise(this, priority);
}

EntryThumbCache::EntryThumbCache(QObject *parent) : QObject(parent) {}

EntryThumbCache::~EntryThumbCache() = default;

EntryThumbCache &EntryThumbCache::shared() {
    static EntryThumbCache *cache = new EntryThumbCache; // lives as long as the process
    return *cache;
}

ThumbKey EntryThumbCache::keyFor(const ExplorerSource &source, const ExplorerEntry &entry, int px) {
    return ThumbKey{source.id, entry.path, px};
}

std::optional<std::optional<QByteArray>> EntryThumbCache::peek(const ThumbKey &key) {
    const auto it = m_map.find(key);
    if (it == m_map.end())
        return std::nullopt;
    // splice moves the list node without invalidating iterators, so the `at` held in the map stays
    // right.
    m_order.splice(m_order.end(), m_order, it->at);
    return it->bytes;
}

std::shared_ptr<EntryThumbCache::Ticket> EntryThumbCache::want(const ExplorerSource &source,
                                                                const ExplorerEntry &entry, int px, int priority,
                                                                std::function<void(const ThumbAnswer &)> done) {
    const ThumbKey key = keyFor(source, entry, px);
    if (const auto cached = peek(key)) {
        done(ThumbAnswer{*cached, false});
        return nullptr;
    }
    auto it = m_pending.find(key);
    if (it == m_pending.end()) {
        if (!source.backend) { // a remembered device that is not connected
            done(ThumbAnswer{std::nullopt, true});
            return nullptr;
        }
        Pending pending;
        pending.backend = source.backend;
        pending.entry = entry;
        it = m_pending.insert(key, std::move(pending));
    }
    // Not make_shared, which cannot reach Ticket's private constructor.
    std::shared_ptr<Ticket> ticket(new Ticket(this, key));
    // Added before pump, which passes over keys without waiters. `it` is not used after pump,
    // since a request that ends at once may erase the entry.
    it->waiters.append(Waiter{ticket.get(), ticket, priority, std::move(done)});
    pump();
    return ticket;
}

void EntryThumbCache::withdraw(Ticket *ticket) {
    const auto it = m_pending.find(ticket->key());
    if (it == m_pending.end())
        return;
    // Matched by raw pointer: when the ticket's destructor leads here, the weak pointer has
    // already expired.
    it->waiters.removeIf([ticket](const Waiter &w) { return w.ticket == ticket; });
    // Left running once started: its answer is cached for when the tile comes back.
    if (it->waiters.isEmpty() && !it->started)
        m_pending.erase(it);
}

void EntryThumbCache::reprioritise(Ticket *ticket, int priority) {
    const auto it = m_pending.find(ticket->key());
    if (it == m_pending.end())
        return;
    for (Waiter &w : it->waiters) {
        if (w.ticket == ticket)
            w.priority = priority;
    }
}

void EntryThumbCache::pump() {
    while (m_running < kInFlight) {
        // The queued key wanted nearest the view. Only keys near a view are ever
        // queued (tiles that left drop theirs), so a scan stays short.
        auto best = m_pending.end();
        int bestPriority = std::numeric_limits<int>::max();
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->started || it->waiters.isEmpty())
                continue;
            // A key counts as near as its nearest waiter: with waiters at 5 and 2 it ranks 2.
            int priority = std::numeric_limits<int>::max();
            for (const Waiter &w : std::as_const(it->waiters))
                priority = std::min(priority, w.priority);
            // The test for no best yet lets a key be picked even when its priority is the largest
            // int.
            if (best == m_pending.end() || priority < bestPriority) {
                best = it;
                bestPriority = priority;
            }
        }
        if (best == m_pending.end())
            return;
        start(best.key(), *best);
    }
}

void EntryThumbCache::start(const ThumbKey &key, Pending &pending) {
    // Marked before the launch, so that pump does not pick the key again and withdraw leaves the
    // entry in place.
    pending.started = true;
    ++m_running;
    QPointer<EntryThumbCache> self(this);
    launch(askBackend(pending.backend, pending.entry, key.px,
                      [self, key](ThumbAnswer answer) {
                          if (self)
                              self->finish(key, answer);
                      }),
           QStringLiteral("thumbnails"));
}

void EntryThumbCache::finish(const ThumbKey &key, const ThumbAnswer &answer) {
    --m_running;
    QList<Waiter> waiters;
    if (const auto it = m_pending.find(key); it != m_pending.end()) {
        // Taken out of the map before any callback runs, because a callback may call want or drop
        // tickets and so change m_pending.
        waiters = std::move(it->waiters);
        m_pending.erase(it);
    }
    if (!answer.failed)
        store(key, answer.bytes);
    for (const Waiter &w : std::as_const(waiters)) {
        // A waiter's answer may end another's ticket (a tile redrawn by the first).
        const std::shared_ptr<Ticket> ticket = w.alive.lock();
        if (ticket && ticket->m_live) {
            // Cleared first, so a callback that drops its own ticket withdraws nothing.
            ticket->m_live = false;
            w.done(answer);
        }
    }
    pump();
}

void EntryThumbCache::store(const ThumbKey &key, const std::optional<QByteArray> &bytes) {
    if (const auto it = m_map.find(key); it != m_map.end()) {
        it->bytes = bytes;
        m_order.splice(m_order.end(), m_order, it->at);
        return;
    }
    m_order.push_back(key);
    m_map.insert(key, Cached{bytes, std::prev(m_order.end())});
    // Evicts from the front, the key least recently stored or peeked: entry 2501 pushes out one.
    while (m_map.size() > kCapacity) {
        m_map.remove(m_order.front());
        m_order.pop_front();
    }
}

} // namespace mv
