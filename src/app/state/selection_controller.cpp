/*
 * Keeps the selected ids in order as the published state, and beside them a hash table that
 * answers membership and finds the asset of an id. The asset lists given are laid end to end, and
 * each asset has a place in that numbering. A cell holds the low half of the id's hash and the
 * place shifted left by one, with the selected flag in the lowest bit. Adding stores the list,
 * makes room, finds the cell and points it at the new place; deselecting only clears the flag.
 */
#include "app/state/selection_controller.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace mv {

namespace {

photolib::AssetList shared(const QList<photolib::Asset> &assets) {
    photolib::AssetList out;
    out.reserve(assets.size());
    for (const photolib::Asset &asset : assets)
        out.append(std::make_shared<const photolib::Asset>(asset));
    return out;
}

} // namespace

size_t SelectionController::hashOf(const QString &id) const {
    // Eight bytes at a time, then a final mix (of MurmurHash3) so that the low bits,
    // which pick the cell, depend on every byte. Seeded per process.
    constexpr quint64 kMul = 0xFF51AFD7ED558CCDull;
    const char *bytes = reinterpret_cast<const char *>(id.constData());
    size_t left = static_cast<size_t>(id.size()) * sizeof(QChar);
    // The length is mixed in because a short tail is padded with zeros below. An id of 5
    // characters has 10 bytes: one full word, then 2 bytes padded to 8.
    quint64 h = m_seed ^ (left * 0x9E3779B97F4A7C15ull);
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

// Keeps at least two cells per entry, in a power of two so that a mask can pick the cell: 9
// entries need 18 cells and get 32. The empty cells are also what ends the search in cellOf.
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
        // The stored tag is enough to place the cell again, so no id is read or hashed here.
        size_t i = cell.tag & mask;
        while (cells[i].place != kEmpty)
            i = (i + 1) & mask;
        cells[i] = cell;
    }
    m_cells = std::move(cells);
}

// Needs at least one list. With starts 0, 3 and 10, place 5 finds 10 as the first larger start and
// so belongs to list 1; from place 10 on, the last list is answered without a search.
qsizetype SelectionController::listOf(qsizetype place) const {
    if (place >= m_starts.back())
        return static_cast<qsizetype>(m_starts.size()) - 1;
    return std::upper_bound(m_starts.cbegin(), m_starts.cend(), place) - m_starts.cbegin() - 1;
}

const photolib::AssetPtr &SelectionController::assetAt(qsizetype place) const {
    const qsizetype list = listOf(place);
    return m_lists[static_cast<size_t>(list)][place - m_starts[static_cast<size_t>(list)]];
}

// Gives the cell of the id or the empty cell where it would go, so callers must check for kEmpty;
// -1 means there is no table yet. The tag is compared first, which spares most reads of the asset.
// Cells are never emptied one by one, so a search cannot stop short of its id.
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
    // Must come before the start is read, since compacting renumbers the places.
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
    // The new place is counted before the old one is released. If both lie in the same list, its
    // count goes from 1 to 2 and back, and the list is not dropped while in use.
    ++m_used[static_cast<size_t>(listOf(place))];
    if (cell.place != kEmpty) {
        const size_t old = static_cast<size_t>(listOf(cell.place >> 1));
        // Only the assets are let go; the list's slot and start stay, so the places of later lists
        // remain right.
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
        // Reads through the old lists and the old place, so the cell is rewritten after this and
        // the lists are replaced after the loop.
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
    // A deselected asset still has its cell, so the flag has to be checked as well.
    return found >= 0 && m_cells[static_cast<size_t>(found)].place != kEmpty &&
           (m_cells[static_cast<size_t>(found)].place & 1u);
}

void SelectionController::toggle(const photolib::AssetPtr &asset) {
    if (!asset)
        return;
    const qsizetype place = keep({asset});
    // Makes sure a table exists and grows it before the reference below is taken, as growing
    // replaces the cells.
    reserve(m_entries + 1);
    const quint32 tag = static_cast<quint32>(hashOf(asset->id));
    Cell &cell = m_cells[static_cast<size_t>(cellOf(asset->id, tag))];
    const bool selected = cell.place == kEmpty || !(cell.place & 1u);
    if (cell.place == kEmpty) {
        cell.tag = tag;
        ++m_entries;
    }
    move(cell, place, selected);
    QStringList ids = state();
    if (selected)
        ids.append(asset->id);
    else
        ids.removeOne(asset->id);
    publish(std::move(ids));
}

void SelectionController::addAll(const photolib::AssetList &assets) {
    const qsizetype n = assets.size();
    QStringList ids = state();
    if (n == 0) {
        publish(std::move(ids));
        return;
    }
    const qsizetype start = keep(assets);
    // Room for all of them at once: the mask, the prefetched cells and the references in the loop
    // rely on a table that does not move.
    reserve(m_entries + n);
    ids.reserve(ids.size() + n);
    // Assets lie scattered over the heap and a large table outgrows the caches:
    // each asset is fetched some way ahead, and its cell once its id is hashed.
    constexpr qsizetype kAssetsAhead = 16, kCellsAhead = 8;
    const size_t mask = m_cells.size() - 1;
    std::array<size_t, kCellsAhead> ahead{}; // the hashes of the next ids, by index modulo kCellsAhead
    const auto hashAhead = [&](qsizetype i) {
        const photolib::AssetPtr &asset = assets.at(i);
        const size_t hash = asset ? hashOf(asset->id) : 0;
        __builtin_prefetch(&m_cells[hash & mask]);
        ahead[static_cast<size_t>(i % kCellsAhead)] = hash;
    };
    for (qsizetype i = 0; i < std::min(n, kCellsAhead); ++i)
        hashAhead(i);
    for (qsizetype i = 0; i < n; ++i) {
        // Read before the slot is refilled: index 1 and index 9 share slot 1, and the hash of 9 is
        // written further down in this same pass.
        const size_t hash = ahead[static_cast<size_t>(i % kCellsAhead)];
        if (i + kAssetsAhead < n)
            __builtin_prefetch(assets.at(i + kAssetsAhead).get());
        if (i + kCellsAhead < n)
            hashAhead(i + kCellsAhead);
        const photolib::AssetPtr &asset = assets.at(i);
        if (!asset)
            continue;
        const quint32 tag = static_cast<quint32>(hash);
        Cell &cell = m_cells[static_cast<size_t>(cellOf(asset->id, tag))];
        const bool wasSelected = cell.place != kEmpty && (cell.place & 1u);
        if (cell.place == kEmpty) {
            cell.tag = tag;
            ++m_entries;
        }
        move(cell, start + i, true); // a later copy of an asset replaces the one kept
        if (!wasSelected)
            ids.append(asset->id);
    }
    // True only if every pointer given was null; the list just stored is then let go.
    if (m_used.back() == 0)
        m_lists.back() = {};
    publish(std::move(ids));
}

void SelectionController::removeAll(const photolib::AssetList &assets) {
    bool removed = false;
    for (const photolib::AssetPtr &asset : assets) {
        if (!asset)
            continue;
        const qsizetype found = cellOf(asset->id, static_cast<quint32>(hashOf(asset->id)));
        if (found < 0)
            continue;
        Cell &cell = m_cells[static_cast<size_t>(found)];
        if (cell.place != kEmpty && (cell.place & 1u)) {
            // The place stays, so the asset remains counted as used in its list.
            cell.place &= ~1u;
            removed = true;
        }
    }
    QStringList ids = state();
    // One pass over the ids, in their order, instead of a search through the list for each asset
    // removed.
    if (removed)
        ids.removeIf([this](const QString &id) { return !contains(id); });
    publish(std::move(ids));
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
    m_cells = {};
    publish({});
}

// Follows the order of the selected ids and copies, for each, the asset most recently given for
// it.
QList<photolib::Asset> SelectionController::assets() const {
    QList<photolib::Asset> out;
    const QStringList ids = state();
    out.reserve(ids.size());
    for (const QString &id : ids) {
        const qsizetype found = cellOf(id, static_cast<quint32>(hashOf(id)));
        if (found >= 0 && m_cells[static_cast<size_t>(found)].place != kEmpty)
            out.append(*assetAt(m_cells[static_cast<size_t>(found)].place >> 1));
    }
    return out;
}

} // namespace mv
