#pragma once

#include "app/state/providers.h"
#include "photolib/asset.h"

#include <QStringList>

#include <vector>

namespace mv {

// The selected asset ids, in the order they were selected. Every operation publishes
// a new list. It remembers every asset it was given, also after its id is removed,
// so that `assets` can answer the selected ones.
//
// Selecting a whole album of 100,000 must cost little beside reading it: assets are
// held by their shared pointers, and ids are found through one flat open-addressed
// table (a hash and an index per asset) instead of node-based hash containers.
class SelectionController : public StateHolder<QStringList> {
    Q_OBJECT
public:
    explicit SelectionController(QObject *parent = nullptr) : StateHolder<QStringList>({}, parent) {}

    void toggle(const photolib::AssetPtr &asset);
    void addAll(const photolib::AssetList &assets);
    void removeAll(const photolib::AssetList &assets);
    // For callers holding values (tests, single items).
    void toggle(const photolib::Asset &asset) { toggle(std::make_shared<const photolib::Asset>(asset)); }
    void addAll(const QList<photolib::Asset> &assets);
    void removeAll(const QList<photolib::Asset> &assets);
    void clear();

    // Constant time: the grid asks it for every tile it paints.
    bool contains(const QString &id) const;
    // The remembered assets of the selected ids, in selection order.
    QList<photolib::Asset> assets() const;

private:
    struct Entry {
        photolib::AssetPtr asset;
        bool selected = false;
    };
    struct Cell {
        size_t hash = 0;
        qsizetype entry = -1; // -1: empty
    };
    qsizetype find(const QString &id, size_t hash) const;
    // The entry of this asset's id, added when new; the asset replaces the one kept.
    Entry &remember(const photolib::AssetPtr &asset);
    void reserve(qsizetype entries);

    std::vector<Entry> m_entries; // in the order first given
    std::vector<Cell> m_cells;    // a power of two, at most half full
};

} // namespace mv
