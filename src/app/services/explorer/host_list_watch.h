#pragma once

#include "app/core/providers.h"
#include "engine/value.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace mv {

class MacSystem;

// Keeps one host list current: reads `method` at once and again after every host event
// of type `eventType`. One reading at a time; events during a reading ask for one more
// after it, so an older answer is never published after a newer one. A failed reading
// (or an entry `publish` rejects by throwing) ends the stream through `fail`.
class HostListWatch : public QObject {
public:
    using Publish = std::function<void(const ValueList &entries)>;
    using Fail = std::function<void(const QString &error)>;

    HostListWatch(MacSystem &system, QString method, QString eventType, Publish publish, Fail fail);
    ~HostListWatch() override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// A StreamProvider subscription of `T::fromMap` over the entries of a host list.
template <typename T>
typename StreamProvider<QList<T>>::Subscribe watchHostList(MacSystem &system, QString method, QString eventType)
{
    using Provider = StreamProvider<QList<T>>;
    return [&system, method, eventType](Provider &provider) -> std::unique_ptr<QObject> {
        auto publish = [&provider](const ValueList &entries) {
            QList<T> list;
            list.reserve(static_cast<qsizetype>(entries.size()));
            for (const Value &entry : entries)
                list << T::fromMap(entry);
            provider.push(std::move(list));
        };
        auto fail = [&provider](const QString &error) { provider.fail(error); };
        return std::make_unique<HostListWatch>(system, method, eventType, std::move(publish), std::move(fail));
    };
}

} // namespace mv
