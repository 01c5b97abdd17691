#pragma once

#include "app/data/stores/secure_store.h"
#include "clock/clock.h"

#include <QSet>
#include <QStringList>

#include <chrono>
#include <coroutine>
#include <memory>
#include <functional>
#include <map>

namespace mv::test {

// An in-memory secure store that can refuse reads or writes and make writes slow.
class FakeSecureStore : public SecureStore {
    // Resumes its coroutine when the clock passes the delay. A named awaiter: GCC 12
    // destroys braced temporaries inside a co_await expression twice.
    class Delay {
    public:
        Delay(Clock &clock, std::chrono::milliseconds delay) : m_state(std::make_shared<State>()) {
            std::function<void()> fire = [state = m_state] {
                state->fired = true;
                if (const auto waiter = std::exchange(state->waiter, {}))
                    waiter.resume();
            };
            clock.schedule(delay, nullptr, fire);
        }
        bool await_ready() const noexcept { return m_state->fired; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { m_state->waiter = waiter; }
        void await_resume() const noexcept {}

    private:
        struct State {
            bool fired = false;
            std::coroutine_handle<> waiter;
        };
        std::shared_ptr<State> m_state;
    };

public:
    std::map<QString, QString> items;
    QSet<QString> failingReads; // keys whose read fails as a locked keychain's would
    bool failWrites = false;
    QSet<QString> failingWrites; // keys whose write fails, the others' succeed
    // How long a write of `value` under `key` takes on `clock`; none by default.
    std::function<std::chrono::milliseconds(const QString &key, const QString &value)> writeDelay;
    Clock *clock = nullptr;
    QStringList calls; // "read k", "write k", "remove k", in order

    QCoro::Task<std::optional<QString>> read(const QString &key) override {
        calls << "read " + key;
        if (failingReads.contains(key))
            throw SecureStoreError(SecureStoreError::Kind::accessDenied,
                                   QStringLiteral("Keychain could not read \"%1\": locked").arg(key));
        const auto it = items.find(key);
        co_return it == items.end() ? std::nullopt : std::optional<QString>(it->second);
    }

    QCoro::Task<> write(const QString &key, const QString &value) override {
        const QString k = key, v = value;
        calls << "write " + k;
        if (writeDelay && clock) {
            const auto delay = writeDelay(k, v);
            if (delay.count() > 0) {
                Delay wait(*clock, delay);
                co_await wait;
            }
        }
        if (failWrites || failingWrites.contains(k))
            throw SecureStoreError(SecureStoreError::Kind::noBackend,
                                   QStringLiteral("Keychain could not store \"%1\": no keychain").arg(k));
        items[k] = v;
    }

    QCoro::Task<> remove(const QString &key) override {
        calls << "remove " + key;
        if (failWrites)
            throw SecureStoreError(SecureStoreError::Kind::noBackend,
                                   QStringLiteral("Keychain could not delete \"%1\": no keychain").arg(key));
        items.erase(key);
        co_return;
    }
};

} // namespace mv::test
