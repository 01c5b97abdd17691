#include "app/state/selection_controller.h"

#include <QSet>

namespace mv {

void SelectionController::toggle(const photolib::Asset &asset) {
    m_known.insert(asset.id, asset);
    QStringList ids = state();
    if (ids.removeOne(asset.id)) {
        m_ids.remove(asset.id);
    } else {
        ids.append(asset.id);
        m_ids.insert(asset.id);
    }
    publish(std::move(ids));
}

void SelectionController::addAll(const QList<photolib::Asset> &assets) {
    QStringList ids = state();
    for (const photolib::Asset &asset : assets) {
        m_known.insert(asset.id, asset);
        if (!m_ids.contains(asset.id)) {
            m_ids.insert(asset.id);
            ids.append(asset.id);
        }
    }
    publish(std::move(ids));
}

void SelectionController::removeAll(const QList<photolib::Asset> &assets) {
    QSet<QString> gone;
    for (const photolib::Asset &asset : assets)
        gone.insert(asset.id);
    QStringList ids = state();
    ids.removeIf([&gone](const QString &id) { return gone.contains(id); });
    for (const QString &id : std::as_const(gone))
        m_ids.remove(id);
    publish(std::move(ids));
}

void SelectionController::clear() {
    m_ids.clear();
    publish({});
}

QList<photolib::Asset> SelectionController::assets() const {
    QList<photolib::Asset> out;
    for (const QString &id : state()) {
        const auto found = m_known.constFind(id);
        if (found != m_known.constEnd())
            out.append(*found);
    }
    return out;
}

} // namespace mv
