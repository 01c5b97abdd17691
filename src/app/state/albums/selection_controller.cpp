#include "app/state/albums/selection_controller.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace mv {

namespace {

photolib::AssetList shared(const QList<photolib::Asset> &assets) {
    photolib::AssetList out;
    out.reserve(assets.size());
    for (const photolib::Asset &asset : assets)
        out.append(std::make_shared<const photolib::Asset>(asset));
    return out;
}

// Our own: Qt's hardware string hash, in one loop with the atomic counts of the ids'
// copies, ran several times slower than either alone.
size_t hashId(const QString &id, size_t seed) {
    // Eight bytes at a time, then a final mix (of MurmurHash3) so that the low bits,
    // which pick the cell, depend on every byte. Seeded per process.
    constexpr quint64 kMul = 0xFF51AFD7ED558CCDull;
    const char *bytes = reinterpret_cast<const char *>(id.constData());
    size_t left = static_cast<size_t>(id.size()) * sizeof(QChar);
    quint64 h = seed ^ (left * 0x9E3779B97F4A7C15ull);
    for (; left >= 8; left -= 8, bytes += 8) {
        quint64 word;
        std::memcpy(&word, bytes, 8);
        h = (h ^ word) * kMul;
        h ^= h >> 32;
    }
    if (left > 0) {
        quint64 word = 0;
        std::memcpy(&word, bytes, left);
        h = (h ^ word) * kMul;
    }
    h ^= h >> 33;
    h *= kMul;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

// Lists at least this long are hashed on helper threads too, in chunks of kChunk ids.
constexpr qsizetype kParallelFrom = 16384, kChunk = 1024;

// Threads of their own, so that thumbnail decoding on the global pool never holds
// a selection up.
QThreadPool &hashPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // lives for the process; idle workers expire
        p->setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 0, 7));
        return p;
    }();
    return *pool;
}

// One list's hashing, shared with the helpers, in chunks of kChunk ids; a chunk is
// free, taken or done. The list and the hashes are touched only by whoever took a
// chunk, and the caller goes through every chunk before it returns: a helper that
// starts late finds every chunk done and only lets go of the job.
struct HashJob {
    const photolib::AssetList *assets = nullptr;
    qsizetype n = 0;
    size_t seed = 0;
    std::vector<size_t> hashes;
    std::unique_ptr<std::atomic<int>[]> states; // kFree, kTaken, kDone
    qsizetype chunks = 0;
    std::atomic<qsizetype> cursor{0}; // the next chunk a helper looks at

    static constexpr int kFree = 0, kTaken = 1, kDone = 2;

    bool take(qsizetype chunk) {
        int expected = kFree;
        return states[chunk].compare_exchange_strong(expected, kTaken, std::memory_order_relaxed);
    }
    void hashChunk(qsizetype chunk) {
        const qsizetype to = std::min(n, (chunk + 1) * kChunk);
        for (qsizetype i = chunk * kChunk; i < to; ++i) {
            const photolib::Asset *asset = assets->at(i).get();
            hashes[static_cast<size_t>(i)] = asset ? hashId(asset->id, seed) : 0;
        }
        states[chunk].store(kDone, std::memory_order_release);
    }
    // A helper: takes chunks from the front until none is left.
    void help() {
        for (qsizetype chunk; (chunk = cursor.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
            if (take(chunk))
                hashChunk(chunk);
        }
    }
};

// Reading each id's text from memory is what hashing a fresh album costs: with
// helpers the misses of several cores overlap, while the caller makes room in its
// table and then adds the ids chunk by chunk as they are hashed. A chunk no helper
// has taken yet the caller hashes itself, so a helper slow to start costs nothing.
class HashRun {
public:
    HashRun(const photolib::AssetList &assets, size_t seed) : m_job(std::make_shared<HashJob>()) {
        HashJob &job = *m_job;
        job.assets = &assets;
        job.n = assets.size();
        job.seed = seed;
        job.hashes.resize(static_cast<size_t>(job.n));
        job.chunks = (job.n + kChunk - 1) / kChunk;
        job.states = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(job.chunks));
        if (job.n >= kParallelFrom) {
            QThreadPool &pool = hashPool();
            const int helpers = std::min<int>(pool.maxThreadCount(), static_cast<int>(job.n / kParallelFrom));
            for (int i = 0; i < helpers; ++i)
                pool.start([job = m_job] { job->help(); });
        }
    }
    qsizetype chunks() const { return m_job->chunks; }
    // The hashes of the chunk's ids, hashed here if no helper has taken it.
    const size_t *chunk(qsizetype chunk) {
        HashJob &job = *m_job;
        if (job.take(chunk))
            job.hashChunk(chunk);
        while (job.states[chunk].load(std::memory_order_acquire) != HashJob::kDone)
            std::this_thread::yield();
        return job.hashes.data() + chunk * kChunk;
    }

private:
    std::shared_ptr<HashJob> m_job;
};

} // namespace

size_t SelectionController::hashOf(const QString &id) const { return hashId(id, m_seed); }

void SelectionController::reserve(qsizetype entries) {
    if (static_cast<size_t>(entries) * 2 <= m_cells.size())
        return;
    size_t size = 16;
    while (size < static_cast<size_t>(entries) * 2)
        size <<= 1;
    std::vector<Cell> cells(size);
    const size_t mask = size - 1;
    for (const Cell &cell : m_cells) {
        if (cell.place == kEmpty)
            continue;
        size_t i = cell.tag & mask;
        while (cells[i].place != kEmpty)
            i = (i + 1) & mask;
        cells[i] = cell;
    }
    m_cells = std::move(cells);
}

qsizetype SelectionController::listOf(qsizetype place) const {
    if (place >= m_starts.back())
        return static_cast<qsizetype>(m_starts.size()) - 1;
    return std::upper_bound(m_starts.cbegin(), m_starts.cend(), place) - m_starts.cbegin() - 1;
}

const photolib::AssetPtr &SelectionController::assetAt(qsizetype place) const {
    const qsizetype list = listOf(place);
    return m_lists[static_cast<size_t>(list)][place - m_starts[static_cast<size_t>(list)]];
}

qsizetype SelectionController::cellOf(const QString &id, quint32 tag) const {
    if (m_cells.empty())
        return -1;
    const size_t mask = m_cells.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
        const Cell &cell = m_cells[i];
        if (cell.place == kEmpty || (cell.tag == tag && assetAt(cell.place >> 1)->id == id))
            return static_cast<qsizetype>(i);
    }
}

qsizetype SelectionController::keep(const photolib::AssetList &assets) {
    if (m_places + assets.size() > kMaxPlaces)
        compact();
    const qsizetype start = m_places;
    m_lists.push_back(assets);
    m_starts.push_back(start);
    m_used.push_back(0);
    m_places += assets.size();
    return start;
}

void SelectionController::move(Cell &cell, qsizetype place, bool selected) {
    ++m_used[static_cast<size_t>(listOf(place))];
    if (cell.place != kEmpty) {
        const size_t old = static_cast<size_t>(listOf(cell.place >> 1));
        if (--m_used[old] == 0)
            m_lists[old] = {};
    }
    cell.place = static_cast<quint32>(place << 1) | (selected ? 1u : 0u);
}

// Only after some two billion assets given without a `clear`: the assets still
// pointed at, in one list.
void SelectionController::compact() {
    photolib::AssetList all;
    all.reserve(m_entries);
    for (Cell &cell : m_cells) {
        if (cell.place == kEmpty)
            continue;
        all.append(assetAt(cell.place >> 1));
        cell.place = static_cast<quint32>((all.size() - 1) << 1) | (cell.place & 1u);
    }
    m_places = all.size();
    m_lists = {std::move(all)};
    m_starts = {0};
    m_used = {m_places};
}

bool SelectionController::contains(const QString &id) const {
    const qsizetype found = cellOf(id, static_cast<quint32>(hashOf(id)));
    return found >= 0 && isSelected(m_cells[static_cast<size_t>(found)]);
}

std::vector<const SelectionController::Cell *> SelectionController::selectedCells() const {
    std::vector<const Cell *> cells;
    cells.reserve(static_cast<size_t>(m_selected));
    for (const Cell &cell : m_cells) {
        if (isSelected(cell))
            cells.push_back(&cell);
    }
    std::sort(cells.begin(), cells.end(), [](const Cell *a, const Cell *b) { return a->order < b->order; });
    return cells;
}

void SelectionController::toggle(const photolib::AssetPtr &asset) {
    if (!asset)
        return;
    const qsizetype place = keep({asset});
    reserve(m_entries + 1);
    const quint32 tag = static_cast<quint32>(hashOf(asset->id));
    Cell &cell = m_cells[static_cast<size_t>(cellOf(asset->id, tag))];
    const bool selected = !isSelected(cell);
    if (cell.place == kEmpty) {
        cell.tag = tag;
        ++m_entries;
    }
    move(cell, place, selected);
    if (selected) {
        cell.order = m_order++; // at the end
        ++m_selected;
    } else {
        --m_selected;
    }
    publishCount();
}

void SelectionController::addAll(const photolib::AssetList &assets) {
    const qsizetype n = assets.size();
    if (n == 0) {
        publishCount();
        return;
    }
    const qsizetype start = keep(assets);
    HashRun hashing(assets, m_seed);
    reserve(m_entries + n);
    // A large table outgrows the caches: each cell is fetched some way ahead.
    constexpr qsizetype kCellsAhead = 32;
    const size_t mask = m_cells.size() - 1;
    for (qsizetype c = 0; c < hashing.chunks(); ++c) {
        const size_t *hashes = hashing.chunk(c);
        const qsizetype from = c * kChunk, to = std::min(n, from + kChunk);
        for (qsizetype i = from; i < to; ++i) {
            if (i + kCellsAhead < to)
                __builtin_prefetch(&m_cells[hashes[i + kCellsAhead - from] & mask], 1);
            const photolib::AssetPtr &asset = assets.at(i);
            if (!asset)
                continue;
            const quint32 tag = static_cast<quint32>(hashes[i - from]);
            Cell &cell = m_cells[static_cast<size_t>(cellOf(asset->id, tag))];
            const bool wasSelected = isSelected(cell);
            if (cell.place == kEmpty) {
                cell.tag = tag;
                ++m_entries;
            }
            move(cell, start + i, true); // a later copy of an asset replaces the one kept
            if (!wasSelected) {
                cell.order = m_order++; // an id already selected keeps its place in the order
                ++m_selected;
            }
        }
    }
    if (m_used.back() == 0)
        m_lists.back() = {};
    publishCount();
}

void SelectionController::removeAll(const photolib::AssetList &assets) {
    for (const photolib::AssetPtr &asset : assets) {
        if (!asset)
            continue;
        const qsizetype found = cellOf(asset->id, static_cast<quint32>(hashOf(asset->id)));
        if (found < 0)
            continue;
        Cell &cell = m_cells[static_cast<size_t>(found)];
        if (isSelected(cell)) {
            cell.place &= ~1u;
            --m_selected;
        }
    }
    publishCount();
}

void SelectionController::addAll(const QList<photolib::Asset> &assets) { addAll(shared(assets)); }

void SelectionController::removeAll(const QList<photolib::Asset> &assets) { removeAll(shared(assets)); }

// Nothing stays remembered: the assets of a whole album are let go with it.
void SelectionController::clear() {
    m_lists.clear();
    m_starts.clear();
    m_used.clear();
    m_places = 0;
    m_entries = 0;
    m_selected = 0;
    m_order = 0;
    m_cells = {};
    publishCount();
}

QStringList SelectionController::ids() const {
    QStringList out;
    out.reserve(m_selected);
    for (const Cell *cell : selectedCells())
        out.append(assetAt(cell->place >> 1)->id);
    return out;
}

QList<photolib::Asset> SelectionController::assets() const {
    QList<photolib::Asset> out;
    out.reserve(m_selected);
    for (const Cell *cell : selectedCells())
        out.append(*assetAt(cell->place >> 1));
    return out;
}

} // namespace mv
