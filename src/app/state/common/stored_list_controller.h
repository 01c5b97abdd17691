#pragma once

#include "app/core/providers.h"
#include "app/data/repos/save_queue.h"
#include "app/state/common/first_load.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <functional>
#include <utility>

namespace mv {

// A list of items with ids, in the user's order, read once from its store: every
// change saves the whole list, one save at a time, and is published once it is saved.
// A subclass calls the members below from its .cpp, not from inline bodies in its
// header: GCC instantiates every template an inline body names in each file that
// includes the header, used or not, and this chain of coroutines cost every file that
// included the app's providers about three seconds.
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

    using Change = std::function<QList<T>(QList<T>)>;

    // Applies `change` to the list the last finished save left, saves the result and
    // only then publishes it: a save that fails leaves the published list as it was and
    // reaches the caller. Changes run one at a time, in call order, each on the list
    // the previous one left, so a quick second change cannot drop the first.
    QCoro::Task<> commit(Change change) {
        if (!m_firstLoad.done()) {
            QCoro::Task<> loaded = ensureLoaded();
            co_await std::move(loaded);
        }
        std::function<QCoro::Task<>()> work = [self = QPointer<StoredListController>(this), save = m_save, change] {
            return saveThenPublish(self, save, change);
        };
        QCoro::Task<> saving = m_saves.run(std::move(work));
        co_await std::move(saving);
    }

    // Replaces the first item with the same id, in place, or appends it.
    QCoro::Task<> upsertItem(T item) {
        return commit([item](QList<T> items) {
            const auto found =
                std::find_if(items.begin(), items.end(), [&](const T &i) { return i.id() == item.id(); });
            if (found != items.end())
                *found = item;
            else
                items.append(item);
            return items;
        });
    }

    QCoro::Task<> removeItem(QString id) {
        return commit([id](QList<T> items) {
            items.removeIf([&](const T &i) { return i.id() == id; });
            return items;
        });
    }

private:
    static QCoro::Task<> saveThenPublish(QPointer<StoredListController> self, Save save, Change change) {
        if (!self)
            co_return;
        QList<T> items = change(self->state());
        QCoro::Task<> saving = save(items);
        co_await std::move(saving);
        if (self)
            self->publish(std::move(items));
    }

    // Runs on its own (the first load drives it): the controller may be gone by the
    // time the store answers.
    QCoro::Task<> read() {
        const QPointer<StoredListController> self(this);
        QCoro::Task<QList<T>> loading = m_load();
        QList<T> items = co_await std::move(loading);
        if (self)
            this->publish(std::move(items));
    }

    Load m_load;
    Save m_save;
    FirstLoad m_firstLoad;
    SaveQueue m_saves;
};

} // namespace mv
