#pragma once

#include "app/core/providers.h"
#include "photolib/asset.h"

#include <QHashFunctions>
#include <QStringList>

#include <vector>

namespace mv {

// What the selection publishes on each change: how many assets are selected. The
// ids and assets themselves are read from the controller (`contains`, `ids`,
// `assets`): publishing a list of 100,000 ids cost as much as selecting them.
struct SelectionState {
    qsizetype count = 0;

    qsizetype size() const { return count; }
    bool isEmpty() const { return count == 0; }
};

// The selected asset ids, in the order they were selected. Every operation publishes
// a new state. It remembers every asset it was given until `clear`, also after its
// id is removed, so that `assets` can answer the selected ones.
//
// Selecting a whole album of 100,000 must cost little beside reading it: the lists
// given are kept as they are (shared, not copied pointer by pointer), and ids are
// found through one flat open-addressed table of small cells that also carry the
// selection order, so no list of ids is kept up to date.
class SelectionController : public StateHolder<SelectionState> {
    Q_OBJECT
public:
    explicit SelectionController(QObject *parent = nullptr) : StateHolder<SelectionState>({}, parent) {}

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
    // The selected ids, in selection order (sorted on each call: for sending, not painting).
    QStringList ids() const;
    // The remembered assets of the selected ids, in selection order.
    QList<photolib::Asset> assets() const;

private:
    // A table cell: the low half of the id's hash, where its asset is kept
    // (`place` << 1 | selected; kEmpty: a free cell), and when it was last selected.
    struct Cell {
        quint32 tag = 0;
        quint32 place = kEmpty;
        quint64 order = 0;
    };
    static constexpr quint32 kEmpty = 0xFFFFFFFFu;
    static constexpr qsizetype kMaxPlaces = 0x7FFFFFFE;

    // Free cells are never selected (kEmpty has its low bit set too).
    static bool isSelected(const Cell &cell) { return cell.place != kEmpty && (cell.place & 1u); }
    size_t hashOf(const QString &id) const;
    // The cell of this id, or the free cell where it belongs.
    qsizetype cellOf(const QString &id, quint32 tag) const;
    qsizetype listOf(qsizetype place) const;
    const photolib::AssetPtr &assetAt(qsizetype place) const;
    // Keeps `assets` as the next list; its first place.
    qsizetype keep(const photolib::AssetList &assets);
    // Points `cell` at a new place, letting go of a list nothing points into.
    void move(Cell &cell, qsizetype place, bool selected);
    void reserve(qsizetype entries);
    void compact();
    // The selected cells, in selection order.
    std::vector<const Cell *> selectedCells() const;
    void publishCount() { publish(SelectionState{m_selected}); }

    std::vector<photolib::AssetList> m_lists; // every list given, in order; emptied once unused
    std::vector<qsizetype> m_starts;          // the first place of each list
    std::vector<qsizetype> m_used;            // how many cells point into each list
    qsizetype m_places = 0;                   // places handed out
    qsizetype m_entries = 0;                  // cells in use
    qsizetype m_selected = 0;                 // cells selected
    quint64 m_order = 0;                      // the order the next selected id gets
    std::vector<Cell> m_cells;                // a power of two, at most half full
    size_t m_seed = QHashSeed::globalSeed();
};

} // namespace mv
