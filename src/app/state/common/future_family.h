#pragma once

#include "app/core/providers.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>

namespace mv {

// A family of future providers, one per key, each made on first read. Invalidating
// the family invalidates every member made so far: a watched one runs again at once,
// the others on their next read. Members live as long as the family.
template <typename K, typename T> class FutureFamily : public ProviderBase {
public:
    using Compute = std::function<QCoro::Task<T>(K key)>;

    explicit FutureFamily(Compute compute, QObject *parent = nullptr)
        : ProviderBase(parent), m_compute(std::move(compute)) {}

    FutureProvider<T> &at(const K &key) {
        auto found = m_members.find(key);
        if (found == m_members.end()) {
            auto member = std::make_unique<FutureProvider<T>>([compute = m_compute, key] { return compute(key); });
            found = m_members.emplace(key, std::move(member)).first;
        }
        return *found->second;
    }
    bool has(const K &key) const { return m_members.count(key) > 0; }

    void invalidate() {
        for (auto &[key, member] : m_members)
            member->invalidate();
        Q_EMIT changed();
    }

    void dispose() override {
        for (auto &[key, member] : m_members)
            member->dispose();
    }

private:
    Compute m_compute;
    std::map<K, std::unique_ptr<FutureProvider<T>>> m_members;
};

} // namespace mv
