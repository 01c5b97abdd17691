#pragma once

#include "app/core/errors.h"
#include "app/core/launch.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace mv {

// Every provider's object: it announces each new value with `changed`.
class ProviderBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Called once when the container lets the provider go (auto-dispose or the
    // container's end), before it is deleted: stop polling, drop subscriptions.
    virtual void dispose() {}

    // Whether anyone watches it; the container keeps this up to date.
    bool watched() const { return m_watched; }
    void setWatched(bool watched) { m_watched = watched; }

Q_SIGNALS:
    void changed();

private:
    bool m_watched = false;
};

// An immutable value replaced whole on every change. Controllers derive from it and
// publish through their own operations; `StateProvider` lets anyone set it.
template <typename T> class StateHolder : public ProviderBase {
public:
    explicit StateHolder(T initial = T{}, QObject *parent = nullptr)
        : ProviderBase(parent), m_state(std::make_shared<const T>(std::move(initial))) {}

    const T &state() const { return *m_state; }
    // The current value, safe to keep across later changes.
    std::shared_ptr<const T> snapshot() const { return m_state; }

protected:
    void publish(T value) {
        m_state = std::make_shared<const T>(std::move(value));
        Q_EMIT changed();
    }

private:
    std::shared_ptr<const T> m_state;
};

template <typename T> class StateProvider : public StateHolder<T> {
public:
    using StateHolder<T>::StateHolder;
    void set(T value) { this->publish(std::move(value)); }
};

// What a future or stream provider holds: loading, a value, an error. A reload keeps
// the previous value and error beside `loading` until the new outcome arrives.
template <typename T> struct AsyncValue {
    bool loading = true;
    std::optional<T> value;
    std::optional<QString> error;

    bool hasValue() const { return value.has_value(); }
    bool hasError() const { return error.has_value(); }
};

// A value computed once by an asynchronous task, kept until `invalidate()`.
template <typename T> class FutureProvider : public ProviderBase {
    // One run of the task, shared with whoever awaits it: a waiter keeps its run even
    // when the provider is invalidated or disposed meanwhile.
    struct Run {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    // A named awaiter with a raw pointer: GCC 12 may destroy a temporary built inside
    // a co_await expression twice.
    struct RunAwaiter {
        Run *run;
        bool await_ready() const noexcept { return run->done; }
        void await_suspend(std::coroutine_handle<> waiter) { run->waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };

public:
    using Compute = std::function<QCoro::Task<T>()>;

    explicit FutureProvider(Compute compute, QObject *parent = nullptr)
        : ProviderBase(parent), m_compute(std::move(compute)) {}

    // The current state; starts the task when no run is pending or done.
    const AsyncValue<T> &state() {
        ensureRun();
        return m_state;
    }
    // The outcome of the current run (starting one when needed); rethrows its error.
    QCoro::Task<T> future() {
        const std::shared_ptr<Run> run = ensureRun();
        RunAwaiter awaiter{run.get()};
        co_await awaiter;
        if (run->error)
            std::rethrow_exception(run->error);
        T result = *run->value;
        co_return result;
    }
    // Forgets the outcome: the task runs again now when someone watches, else on the
    // next read. A run still going on finishes only for those already awaiting it.
    void invalidate() {
        m_run.reset();
        m_state.loading = true;
        Q_EMIT changed();
        if (watched())
            ensureRun();
    }
    // How many times the task was started.
    int runs() const { return m_runs; }

    void dispose() override { m_run.reset(); }

private:
    std::shared_ptr<Run> ensureRun() {
        if (m_run)
            return m_run;
        const auto run = std::make_shared<Run>();
        m_run = run;
        ++m_runs;
        if (!m_state.loading) {
            m_state.loading = true;
            Q_EMIT changed();
        }
        QCoro::Task<T> task = start();
        launch(drive(std::move(task), run, QPointer<FutureProvider>(this)), QStringLiteral("providers"));
        return run;
    }

    QCoro::Task<T> start() {
        // A compute function that throws before its first suspension becomes the run's error.
        QCoro::Task<T> task = m_compute();
        co_return co_await std::move(task);
    }

    static QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<Run> run, QPointer<FutureProvider> self) {
        try {
            T value = co_await std::move(task);
            run->value = std::move(value);
        } catch (...) {
            run->error = std::current_exception();
        }
        run->done = true;
        if (self && self->m_run == run) {
            self->m_state.loading = false;
            if (run->error) {
                self->m_state.error = describeError(run->error);
            } else {
                self->m_state.value = run->value;
                self->m_state.error.reset();
            }
            Q_EMIT self->changed();
        }
        const auto waiters = std::exchange(run->waiters, {});
        for (const auto waiter : waiters)
            waiter.resume();
    }

    Compute m_compute;
    std::shared_ptr<Run> m_run;
    AsyncValue<T> m_state;
    int m_runs = 0;
};

// The latest value of a source that keeps reporting. The source is started on the
// first read and stopped when the provider is disposed.
template <typename T> class StreamProvider : public ProviderBase {
public:
    // Starts the source, which reports through `push` and `fail`; the object returned
    // is the subscription: deleting it must stop the source.
    using Subscribe = std::function<std::unique_ptr<QObject>(StreamProvider &)>;

    explicit StreamProvider(Subscribe subscribe, QObject *parent = nullptr)
        : ProviderBase(parent), m_subscribe(std::move(subscribe)) {}
    ~StreamProvider() override { m_subscription.reset(); }

    const AsyncValue<T> &state() {
        if (!m_started && !m_disposed) {
            m_started = true;
            m_subscription = m_subscribe(*this);
        }
        return m_state;
    }
    bool listening() const { return m_subscription != nullptr; }

    void push(T value) {
        m_state.loading = false;
        m_state.value = std::move(value);
        m_state.error.reset();
        Q_EMIT changed();
    }
    void fail(QString error) {
        m_state.loading = false;
        m_state.error = std::move(error);
        Q_EMIT changed();
    }

    // Stops the source and starts it anew, as on the first read: the next reports
    // come from the new subscription. The last value stays until then, beside
    // `loading`.
    void invalidate() {
        if (m_disposed)
            return;
        m_subscription.reset();
        m_state.loading = true;
        m_started = true;
        m_subscription = m_subscribe(*this);
        Q_EMIT changed();
    }

    void dispose() override {
        m_disposed = true;
        m_subscription.reset();
    }

private:
    Subscribe m_subscribe;
    std::unique_ptr<QObject> m_subscription;
    AsyncValue<T> m_state;
    bool m_started = false;
    bool m_disposed = false;
};

class ProviderContainer;

// The definition of a provider (P derives from ProviderBase): how its object is made, and whether it goes when its
// last watcher leaves. Declare each one once, as a global; its address is its key.
template <typename P> struct Provider {
    std::function<std::unique_ptr<P>(ProviderContainer &)> create;
    bool autoDispose = false;
};

// Keeps a provider alive and tells it that someone watches. Move-only.
template <typename P> class Watch {
public:
    Watch() = default;
    Watch(ProviderContainer *container, const void *key, P *provider)
        : m_container(container), m_key(key), m_provider(provider) {}
    Watch(Watch &&other) noexcept { *this = std::move(other); }
    Watch &operator=(Watch &&other) noexcept;
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch() { reset(); }

    P *get() const { return m_provider; }
    P *operator->() const { return m_provider; }
    P &operator*() const { return *m_provider; }
    explicit operator bool() const { return m_provider != nullptr; }
    void reset();

private:
    QPointer<ProviderContainer> m_container;
    const void *m_key = nullptr;
    P *m_provider = nullptr;
};

// The app-wide state: services, controllers and read-only providers, each created
// on first use. Main thread only.
class ProviderContainer : public QObject {
    Q_OBJECT
public:
    explicit ProviderContainer(QObject *parent = nullptr);
    ~ProviderContainer() override;

    // The process-wide container.
    static ProviderContainer &root();

    // The provider's object, created when needed. An auto-dispose provider that
    // nobody watches goes again once the event loop turns.
    template <typename P> P &read(const Provider<P> &def) {
        Entry &entry = obtain(&def, [&] { return makeObject(def); }, def.autoDispose);
        if (def.autoDispose && entry.watchers == 0)
            scheduleDisposeCheck(&def);
        return *static_cast<P *>(entry.object.get());
    }
    template <typename P> Watch<P> watch(const Provider<P> &def) {
        Entry &entry = obtain(&def, [&] { return makeObject(def); }, def.autoDispose);
        ++entry.watchers;
        auto *provider = static_cast<P *>(entry.object.get());
        provider->setWatched(true);
        return Watch<P>(this, &def, provider);
    }
    // Tests and other scopes make the provider differently; only before first use.
    template <typename P>
    void overrideWith(const Provider<P> &def,
                      std::type_identity_t<std::function<std::unique_ptr<P>(ProviderContainer &)>> create) {
        m_overrides[&def] = [create = std::move(create)](ProviderContainer &c) -> std::unique_ptr<ProviderBase> {
            return create(c);
        };
    }
    bool exists(const void *def) const { return m_entries.count(def) > 0; }
    bool overridden(const void *def) const { return m_overrides.count(def) > 0; }

    void unwatch(const void *key);

private:
    struct Entry {
        std::unique_ptr<ProviderBase> object;
        int watchers = 0;
        bool autoDispose = false;
    };

    template <typename P> std::unique_ptr<ProviderBase> makeObject(const Provider<P> &def) {
        const auto found = m_overrides.find(&def);
        if (found != m_overrides.end())
            return found->second(*this);
        return def.create(*this);
    }

    Entry &obtain(const void *key, const std::function<std::unique_ptr<ProviderBase>()> &make, bool autoDispose);
    void scheduleDisposeCheck(const void *key);
    void disposeEntry(const void *key);

    std::map<const void *, Entry> m_entries;
    std::vector<const void *> m_order; // creation order; the container's end goes backwards
    std::map<const void *, std::function<std::unique_ptr<ProviderBase>(ProviderContainer &)>> m_overrides;
};

template <typename P> Watch<P> &Watch<P>::operator=(Watch &&other) noexcept {
    if (this != &other) {
        reset();
        m_container = other.m_container;
        m_key = std::exchange(other.m_key, nullptr);
        m_provider = std::exchange(other.m_provider, nullptr);
        other.m_container = nullptr;
    }
    return *this;
}

template <typename P> void Watch<P>::reset() {
    if (m_provider && m_container)
        m_container->unwatch(m_key);
    m_provider = nullptr;
    m_key = nullptr;
    m_container = nullptr;
}

// A value computed from other providers, rebuilt at once whenever one of them
// changes. The computation reads the inputs' current values; when it throws, the
// last value stays and the error is held until the next change builds anew.
template <typename T> class ComputedProvider : public StateHolder<T> {
public:
    using Compute = std::function<T()>;

    explicit ComputedProvider(Compute compute, QObject *parent = nullptr)
        : StateHolder<T>(T{}, parent), m_compute(std::move(compute)) {}

    // Rebuilds on every change of `input`, which must outlive this provider.
    void watchInput(ProviderBase *input) {
        QObject::connect(input, &ProviderBase::changed, this, [this] { rebuild(); });
    }
    // The same for a provider of the container, kept alive while this one lives.
    template <typename P> void watchInput(Watch<P> input) {
        watchInput(static_cast<ProviderBase *>(input.get()));
        m_inputs.push_back(std::make_shared<Watch<P>>(std::move(input)));
    }
    // Computes the value now and publishes it (or holds the error). An input that
    // changes while the value is computed (a stream started by its first read) makes
    // it compute once more, so the last value published is built from the last inputs.
    void rebuild() {
        if (m_building) {
            m_again = true;
            return;
        }
        m_building = true;
        do {
            m_again = false;
            try {
                T value = m_compute();
                m_error.reset();
                this->publish(std::move(value));
            } catch (...) {
                m_error = describeError(std::current_exception());
                Q_EMIT this->changed();
            }
        } while (m_again);
        m_building = false;
    }
    const std::optional<QString> &error() const { return m_error; }

    void dispose() override { m_inputs.clear(); }

private:
    std::vector<std::shared_ptr<void>> m_inputs;
    bool m_building = false;
    bool m_again = false;
    Compute m_compute;
    std::optional<QString> m_error;
};

} // namespace mv
