#pragma once

// The asynchronous side of the database: one connection that lives on one serial
// database thread. Every operation is posted there and awaited, so statements run
// one at a time, off the caller's thread, and a transaction runs whole.

#include "app/data/db/sql.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThread>

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

namespace mv::sql {

// A serial queue of work on a thread of its own.
class DbThread {
public:
    explicit DbThread(const QString &name);
    // Runs whatever was posted before, then stops the thread.
    ~DbThread();
    DbThread(const DbThread &) = delete;
    DbThread &operator=(const DbThread &) = delete;

    // Runs `fn()` on the thread after everything posted before it; the future carries
    // its result or its exception.
    template <typename F> auto post(F fn) -> QFuture<std::invoke_result_t<F>>;

private:
    void enqueue(std::function<void()> job);
    QThread *m_thread;
    QObject *m_worker; // lives on m_thread
};

// The connection the jobs of a Database run on. Only the database thread touches it.
struct ConnectionSlot {
    std::shared_ptr<Connection> connection;
    // Called on the database thread when a job failed because its file is damaged
    // (SqlError::damaged): puts a connection to a usable file in the slot and answers
    // true, and the job runs once more there; false (or an exception, which reaches
    // the job's caller) leaves the slot as it was.
    std::function<bool(ConnectionSlot &, const SqlError &)> recover;

    // fn(connection), again after a recovery.
    template <typename F> auto run(F &fn) -> std::invoke_result_t<F, Connection &>;
};

// The open app database, as callers see it. Each call is one job on the database
// thread; `run` and `transaction` hand a whole function to that thread for work that
// needs several statements without others in between.
class Database {
public:
    Database(std::shared_ptr<DbThread> thread, std::shared_ptr<Connection> connection)
        : Database(std::move(thread), std::make_shared<ConnectionSlot>(ConnectionSlot{std::move(connection), {}})) {}
    Database(std::shared_ptr<DbThread> thread, std::shared_ptr<ConnectionSlot> slot)
        : m_thread(std::move(thread)), m_slot(std::move(slot)) {}

    // fn(Connection &) on the database thread.
    template <typename F> auto run(F fn) -> QCoro::Task<std::invoke_result_t<F, Connection &>>;
    // fn(Connection &) on the database thread inside BEGIN IMMEDIATE … COMMIT.
    template <typename F> auto transaction(F fn) -> QCoro::Task<std::invoke_result_t<F, Connection &>>;

    // Held by every job; closed on the database thread by the last of them.
    const std::shared_ptr<ConnectionSlot> &slot() const { return m_slot; }

    QCoro::Task<QList<Row>> query(Query query);
    QCoro::Task<QList<Row>> select(QString sql, Values args = {});
    // Writes run in a transaction of their own (IMMEDIATE).
    QCoro::Task<std::int64_t> insert(QString table, Row values, OnConflict conflict = OnConflict::abort);
    QCoro::Task<int> update(QString table, Row values, QString where = {}, Values whereArgs = {});
    QCoro::Task<int> remove(QString table, QString where = {}, Values whereArgs = {});
    QCoro::Task<> execute(QString sql, Values args = {});
    QCoro::Task<> apply(Batch batch);

private:
    std::shared_ptr<DbThread> m_thread;
    std::shared_ptr<ConnectionSlot> m_slot;
};

// ---- templates ----

template <typename F> auto DbThread::post(F fn) -> QFuture<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    enqueue([promise, fn = std::make_shared<F>(std::move(fn))]() {
        try {
            if constexpr (std::is_void_v<R>)
                (*fn)();
            else
                promise->addResult((*fn)());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

namespace detail {
template <typename R> QCoro::Task<R> awaitFuture(QFuture<R> future) { co_return co_await future; }
} // namespace detail

template <typename F> auto ConnectionSlot::run(F &fn) -> std::invoke_result_t<F, Connection &> {
    try {
        return fn(*connection);
    } catch (const SqlError &e) {
        if (!e.damaged() || !recover || !recover(*this, e))
            throw;
    }
    return fn(*connection);
}

// Plain functions that hand a coroutine the future: GCC 12 mishandles lambdas that
// move-capture a coroutine's own parameters (the parameter is destroyed twice).
template <typename F> auto Database::run(F fn) -> QCoro::Task<std::invoke_result_t<F, Connection &>> {
    return detail::awaitFuture(m_thread->post([slot = m_slot, fn = std::move(fn)]() mutable { return slot->run(fn); }));
}

template <typename F> auto Database::transaction(F fn) -> QCoro::Task<std::invoke_result_t<F, Connection &>> {
    return detail::awaitFuture(m_thread->post([slot = m_slot, fn = std::move(fn)]() mutable {
        auto inTransaction = [&fn](Connection &c) { return c.transaction(fn); };
        return slot->run(inTransaction);
    }));
}

} // namespace mv::sql
