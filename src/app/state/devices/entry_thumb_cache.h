#pragma once

// Thumbnails of the entries of browsed sources, as the backends answer them (JPEG
// bytes, or none when a backend cannot make one), shared by every browser for the
// whole process. The newest 2500 answers are kept; a tile asking for a key already
// asked for joins that request. At most 8 backend requests run at once, those wanted
// nearest the view first; a queued request that no tile wants any more is never made.
// A request that fails caches nothing: the key is asked again when a tile next wants it.

#include "app/services/explorer/explorer_entry.h"
#include "app/services/explorer/explorer_source.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace mv {

class ExplorerBackend;

struct ThumbKey {
    QString source; // the source's id
    QString path;   // the entry's path
    int px = 0;
    friend bool operator==(const ThumbKey &, const ThumbKey &) = default;
};

inline size_t qHash(const ThumbKey &key, size_t seed = 0) { return qHashMulti(seed, key.source, key.path, key.px); }

struct ThumbAnswer {
    std::optional<QByteArray> bytes; // none: the backend has no thumbnail for it
    bool failed = false;             // the request failed; nothing was cached
};

class EntryThumbCache : public QObject {
    Q_OBJECT
public:
    static constexpr int kCapacity = 2500;
    static constexpr int kInFlight = 8;

    // A tile's wish for one key. Dropping it (or `cancel`) withdraws the wish; a
    // request not yet started that nobody wants any more is dropped too.
    class Ticket {
    public:
        ~Ticket();
        void cancel();
        // Lower is nearer the view; queued requests start lowest first.
        void setPriority(int priority);
        const ThumbKey &key() const { return m_key; }

    private:
        friend class EntryThumbCache;
        Ticket(EntryThumbCache *cache, ThumbKey key) : m_cache(cache), m_key(std::move(key)) {}
        QPointer<EntryThumbCache> m_cache;
        ThumbKey m_key;
        bool m_live = true;
    };

    explicit EntryThumbCache(QObject *parent = nullptr);
    ~EntryThumbCache() override;
    static EntryThumbCache &shared();

    static ThumbKey keyFor(const ExplorerSource &source, const ExplorerEntry &entry, int px);

    // Whether the key is cached and its answer; a found key becomes the newest.
    std::optional<std::optional<QByteArray>> peek(const ThumbKey &key);
    // A cached key answers at once (through `done`, before this returns) and gives no
    // ticket. Otherwise `done` runs once with the answer, on this thread, unless the
    // ticket is gone first.
    std::shared_ptr<Ticket> want(const ExplorerSource &source, const ExplorerEntry &entry, int px, int priority,
                                 std::function<void(const ThumbAnswer &)> done);

    int cachedCount() const { return static_cast<int>(m_map.size()); }
    int pendingCount() const { return static_cast<int>(m_pending.size()); }
    int runningCount() const { return m_running; }

private:
    struct Waiter {
        Ticket *ticket = nullptr; // to find it when it is withdrawn
        std::weak_ptr<Ticket> alive;
        int priority = 0;
        std::function<void(const ThumbAnswer &)> done;
    };
    struct Pending {
        std::shared_ptr<ExplorerBackend> backend;
        ExplorerEntry entry;
        bool started = false;
        QList<Waiter> waiters;
    };
    struct Cached {
        std::optional<QByteArray> bytes;
        std::list<ThumbKey>::iterator at;
    };
    void withdraw(Ticket *ticket);
    void reprioritise(Ticket *ticket, int priority);
    void pump();
    void start(const ThumbKey &key, Pending &pending);
    void finish(const ThumbKey &key, const ThumbAnswer &answer);
    void store(const ThumbKey &key, const std::optional<QByteArray> &bytes);

    std::list<ThumbKey> m_order; // oldest first
    QHash<ThumbKey, Cached> m_map;
    QHash<ThumbKey, Pending> m_pending;
    int m_running = 0;
};

} // namespace mv
