#pragma once

#include "app/state/providers.h"
#include "photolib/asset.h"

#include <QHash>
#include <QSet>
#include <QStringList>

namespace mv {

// The selected asset ids, in the order they were selected. Every operation publishes
// a new list. It remembers every asset it was given, also after its id is removed,
// so that `assets` can answer the selected ones.
class SelectionController : public StateHolder<QStringList> {
    Q_OBJECT
public:
    explicit SelectionController(QObject *parent = nullptr) : StateHolder<QStringList>({}, parent) {}

    void toggle(const photolib::Asset &asset);
    void addAll(const QList<photolib::Asset> &assets);
    void removeAll(const QList<photolib::Asset> &assets);
    void clear();

    // Constant time: the grid asks it for every tile it paints.
    bool contains(const QString &id) const { return m_ids.contains(id); }
    // The remembered assets of the selected ids, in selection order; ids without a
    // remembered asset are left out.
    QList<photolib::Asset> assets() const;

private:
    QHash<QString, photolib::Asset> m_known;
    QSet<QString> m_ids;
};

} // namespace mv
