#include "app/core/providers.h"

#include <QTimer>

#include <algorithm>

namespace mv {

ProviderContainer::ProviderContainer(QObject *parent) : QObject(parent) {}

ProviderContainer::~ProviderContainer() {
    // Later providers may use earlier ones: they go first.
    while (!m_order.empty())
        disposeEntry(m_order.back());
}

ProviderContainer &ProviderContainer::root() {
    static ProviderContainer *container = new ProviderContainer(); // lives until the process ends
    return *container;
}

ProviderContainer::Entry &ProviderContainer::obtain(const void *key,
                                                    const std::function<std::unique_ptr<ProviderBase>()> &make,
                                                    bool autoDispose) {
    auto found = m_entries.find(key);
    if (found != m_entries.end())
        return found->second;
    // Made before it is entered: a provider that reads others while it is created
    // enters them first, and a throwing factory leaves nothing behind.
    std::unique_ptr<ProviderBase> object = make();
    Entry &entry = m_entries[key];
    entry.object = std::move(object);
    entry.autoDispose = autoDispose;
    m_order.push_back(key);
    return entry;
}

void ProviderContainer::unwatch(const void *key) {
    const auto found = m_entries.find(key);
    if (found == m_entries.end() || found->second.watchers == 0)
        return;
    if (--found->second.watchers > 0)
        return;
    found->second.object->setWatched(false);
    if (found->second.autoDispose)
        disposeEntry(key);
}

void ProviderContainer::scheduleDisposeCheck(const void *key) {
    QTimer::singleShot(0, this, [this, key] {
        const auto found = m_entries.find(key);
        if (found != m_entries.end() && found->second.watchers == 0)
            disposeEntry(key);
    });
}

void ProviderContainer::disposeEntry(const void *key) {
    const auto found = m_entries.find(key);
    if (found == m_entries.end())
        return;
    std::unique_ptr<ProviderBase> object = std::move(found->second.object);
    m_entries.erase(found);
    m_order.erase(std::remove(m_order.begin(), m_order.end(), key), m_order.end());
    object->dispose();
}

} // namespace mv
