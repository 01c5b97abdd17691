#include "app/state/selection_controller.h"

#include <QHash>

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

void SelectionController::reserve(qsizetype entries) {
    size_t size = 16;
    while (size < static_cast<size_t>(entries) * 2)
        size <<= 1;
    if (size <= m_cells.size())
        return;
    std::vector<Cell> cells(size);
    const size_t mask = size - 1;
    for (const Cell &cell : m_cells) {
        if (cell.entry < 0)
            continue;
        size_t i = cell.hash & mask;
        while (cells[i].entry >= 0)
            i = (i + 1) & mask;
        cells[i] = cell;
    }
    m_cells = std::move(cells);
    m_entries.reserve(static_cast<size_t>(entries));
}

qsizetype SelectionController::find(const QString &id, size_t hash) const {
    if (m_cells.empty())
        return -1;
    const size_t mask = m_cells.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Cell &cell = m_cells[i];
        if (cell.entry < 0)
            return -1;
        if (cell.hash == hash && m_entries[static_cast<size_t>(cell.entry)].asset->id == id)
            return cell.entry;
    }
}

SelectionController::Entry &SelectionController::remember(const photolib::AssetPtr &asset) {
    const size_t hash = qHash(asset->id);
    const qsizetype found = find(asset->id, hash);
    if (found >= 0) {
        Entry &entry = m_entries[static_cast<size_t>(found)];
        entry.asset = asset;
        return entry;
    }
    reserve(static_cast<qsizetype>(m_entries.size()) + 1);
    const size_t mask = m_cells.size() - 1;
    size_t i = hash & mask;
    while (m_cells[i].entry >= 0)
        i = (i + 1) & mask;
    m_cells[i] = Cell{hash, static_cast<qsizetype>(m_entries.size())};
    return m_entries.emplace_back(Entry{asset, false});
}

bool SelectionController::contains(const QString &id) const {
    const qsizetype found = find(id, qHash(id));
    return found >= 0 && m_entries[static_cast<size_t>(found)].selected;
}

void SelectionController::toggle(const photolib::AssetPtr &asset) {
    if (!asset)
        return;
    Entry &entry = remember(asset);
    entry.selected = !entry.selected;
    QStringList ids = state();
    if (entry.selected)
        ids.append(asset->id);
    else
        ids.removeOne(asset->id);
    publish(std::move(ids));
}

void SelectionController::addAll(const photolib::AssetList &assets) {
    QStringList ids = state();
    ids.reserve(ids.size() + assets.size());
    reserve(static_cast<qsizetype>(m_entries.size()) + assets.size());
    for (const photolib::AssetPtr &asset : assets) {
        if (!asset)
            continue;
        Entry &entry = remember(asset);
        if (!entry.selected) {
            entry.selected = true;
            ids.append(asset->id);
        }
    }
    publish(std::move(ids));
}

void SelectionController::removeAll(const photolib::AssetList &assets) {
    bool removed = false;
    for (const photolib::AssetPtr &asset : assets) {
        if (!asset)
            continue;
        const qsizetype found = find(asset->id, qHash(asset->id));
        if (found >= 0 && m_entries[static_cast<size_t>(found)].selected) {
            m_entries[static_cast<size_t>(found)].selected = false;
            removed = true;
        }
    }
    QStringList ids = state();
    if (removed)
        ids.removeIf([this](const QString &id) { return !contains(id); });
    publish(std::move(ids));
}

void SelectionController::addAll(const QList<photolib::Asset> &assets) { addAll(shared(assets)); }

void SelectionController::removeAll(const QList<photolib::Asset> &assets) { removeAll(shared(assets)); }

void SelectionController::clear() {
    for (Entry &entry : m_entries)
        entry.selected = false;
    publish({});
}

QList<photolib::Asset> SelectionController::assets() const {
    QList<photolib::Asset> out;
    const QStringList ids = state();
    out.reserve(ids.size());
    for (const QString &id : ids) {
        const qsizetype found = find(id, qHash(id));
        if (found >= 0)
            out.append(*m_entries[static_cast<size_t>(found)].asset);
    }
    return out;
}

} // namespace mv
