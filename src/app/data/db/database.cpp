#include "app/data/db/database.h"

#include <QMetaObject>

namespace mv::sql {

DbThread::DbThread(const QString &name) : m_thread(new QThread), m_worker(new QObject) {
    m_thread->setObjectName(name);
    m_worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

DbThread::~DbThread() {
    QThread *thread = m_thread;
    if (QThread::currentThread() == thread) {
        // The last owner went away inside a job: the thread cannot wait for itself, so
        // it ends once the jobs already posted have run (one of them may be the close
        // of a connection, which must not be dropped with a pending quit), and its
        // object is deleted from its owner's thread.
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        enqueue([thread] { thread->quit(); });
        return;
    }
    // Queued after every earlier job, so those still run (and their futures finish).
    enqueue([thread] { thread->quit(); });
    thread->wait();
    delete thread;
}

void DbThread::enqueue(std::function<void()> job) {
    QMetaObject::invokeMethod(m_worker, std::move(job), Qt::QueuedConnection);
}

QCoro::Task<QList<Row>> Database::query(Query q) {
    return run([q](Connection &c) { return c.query(q); });
}

QCoro::Task<QList<Row>> Database::select(QString sql, Values args) {
    return run([sql, args](Connection &c) { return c.select(sql, args); });
}

QCoro::Task<std::int64_t> Database::insert(QString table, Row values, OnConflict conflict) {
    return transaction([table, values, conflict](Connection &c) { return c.insert(table, values, conflict); });
}

QCoro::Task<int> Database::update(QString table, Row values, QString where, Values whereArgs) {
    return transaction([=](Connection &c) { return c.update(table, values, where, whereArgs); });
}

QCoro::Task<int> Database::remove(QString table, QString where, Values whereArgs) {
    return transaction([=](Connection &c) { return c.remove(table, where, whereArgs); });
}

QCoro::Task<> Database::execute(QString sql, Values args) {
    return transaction([=](Connection &c) { c.execute(sql, args); });
}

QCoro::Task<> Database::apply(Batch batch) {
    return transaction([batch](Connection &c) { c.apply(batch); });
}

} // namespace mv::sql
