#pragma once

#include "app/data/repos/save_queue.h"
#include "app/state/first_load.h"
#include "app/state/providers.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <algorithm>
#include <functional>
#include <utility>

namespace mv {

// A list of items with ids, in the user's order, read once from its store: publishes
// every change at once, then saves the whole list, one save at a time.
template <typename T> class StoredListController : public StateHolder<QList<T>> {
public:
    using Load = std::function<QCoro::Task<QList<T>>()>;
    using Save = std::function<QCoro::Task<>(QList<T>)>;

    // Reads the store once per process and answers the published list.
    QCoro::Task<QList<T>> load() {
        QCoro::Task<> joined = m_firstLoad.join([this] { return read(); });
        co_await std::move(joined);
        QList<T> current = this->state();
        co_return current;
    }

protected:
    StoredListController(Load load, Save save, QObject *parent)
        : StateHolder<QList<T>>({}, parent), m_load(std::move(load)), m_save(std::move(save)) {}

    bool firstLoadDone() const { return m_firstLoad.done(); }

    QCoro::Task<> ensureLoaded() {
        if (m_firstLoad.done())
            co_return;
        QCoro::Task<> joined = m_firstLoad.joinRetrying([this] { return read(); });
        co_await std::move(joined);
    }

    QCoro::Task<> publishAndSave(QList<T> items) {
        this->publish(items);
        const Save save = m_save;
        std::function<QCoro::Task<>()> work = [save, items] { return save(items); };
        QCoro::Task<> saving = m_saves.run(std::move(work));
        co_await std::move(saving);
    }

    // Replaces the first item with the same id, in place, or appends it.
    QCoro::Task<> upsertItem(T item) {
        if (!m_firstLoad.done()) {
            QCoro::Task<> loaded = ensureLoaded();
            co_await std::move(loaded);
        }
        QList<T> items = this->state();
        const auto found = std::find_if(items.begin(), items.end(), [&](const T &i) { return i.id() == item.id(); });
        if (found != items.end())
            *found = item;
        else
            items.append(item);
        QCoro::Task<> saving = publishAndSave(std::move(items));
        co_await std::move(saving);
    }

    QCoro::Task<> removeItem(QString id) {
        if (!m_firstLoad.done()) {
            QCoro::Task<> loaded = ensureLoaded();
            co_await std::move(loaded);
        }
        QList<T> items = this->state();
        items.removeIf([&](const T &i) { return i.id() == id; });
        QCoro::Task<> saving = publishAndSave(std::move(items));
        co_await std::move(saving);
    }

private:
    QCoro::Task<> read() {
        QCoro::Task<QList<T>> loading = m_load();
        QList<T> items = co_await std::move(loading);
        this->publish(std::move(items));
    }

    Load m_load;
    Save m_save;
    FirstLoad m_firstLoad;
    SaveQueue m_saves;
};

} // namespace mv
