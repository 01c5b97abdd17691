#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace mv::photolib::sql {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string &message, int code = SQLITE_ERROR) : std::runtime_error(message), m_code(code) {}
    // The primary result code (SQLITE_CORRUPT, SQLITE_NOTADB, ...).
    int code() const { return m_code & 0xff; }

private:
    int m_code;
};

// A prepared statement; binds are 1-based, columns 0-based.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw Error(std::string("sqlite prepare: ") + sqlite3_errmsg(db), sqlite3_errcode(db));
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    template <std::integral T> Statement &bind(int i, T v) {
        sqlite3_bind_int64(m_stmt, i, static_cast<sqlite3_int64>(v));
        return *this;
    }
    Statement &bind(int i, double v) {
        sqlite3_bind_double(m_stmt, i, v);
        return *this;
    }
    Statement &bind(int i, const QString &v) {
        const QByteArray utf8 = v.toUtf8();
        sqlite3_bind_text(m_stmt, i, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bindText(int i, QByteArrayView utf8) {
        sqlite3_bind_text(m_stmt, i, utf8.data() ? utf8.data() : "", static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Names and paths as the file system spells them: any bytes, compared byte by byte.
    Statement &bindBlob(int i, QByteArrayView v) {
        // A null pointer would bind NULL; an empty name (the root folder) is a blob of 0 bytes.
        sqlite3_bind_blob(m_stmt, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bindNull(int i) {
        sqlite3_bind_null(m_stmt, i);
        return *this;
    }
    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw Error(std::string("sqlite step: ") + sqlite3_errmsg(m_db), rc);
    }
    void exec() {
        while (step()) {
        }
        reset();
    }
    void reset() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    sqlite3_stmt *handle() const { return m_stmt; }
    std::int64_t int64(int c) const { return sqlite3_column_int64(m_stmt, c); }
    int integer(int c) const { return sqlite3_column_int(m_stmt, c); }
    double real(int c) const { return sqlite3_column_double(m_stmt, c); }
    bool isNull(int c) const { return sqlite3_column_type(m_stmt, c) == SQLITE_NULL; }
    QByteArray blob(int c) const {
        const auto *p = static_cast<const char *>(sqlite3_column_blob(m_stmt, c));
        return p ? QByteArray(p, sqlite3_column_bytes(m_stmt, c)) : QByteArray();
    }
    QString text(int c) const {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, c));
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, c)) : QString();
    }

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

inline void exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
        std::string message = err ? err : "unknown";
        sqlite3_free(err);
        throw Error("sqlite: " + message, rc);
    }
}

// An owned connection. A connection that two threads share (`shared`) serialises its
// calls; otherwise each thread keeps its own.
class Connection {
public:
    Connection() = default;
    explicit Connection(const QByteArray &path, bool shared = false) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (shared ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX);
        if (sqlite3_open_v2(path.constData(), &m_db, flags, nullptr) != SQLITE_OK) {
            std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            m_db = nullptr;
            throw Error("sqlite open " + path.toStdString() + ": " + message, SQLITE_CANTOPEN);
        }
        sqlite3_busy_timeout(m_db, 10000);
    }
    ~Connection() { sqlite3_close(m_db); }
    Connection(Connection &&other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}
    Connection &operator=(Connection &&other) noexcept {
        std::swap(m_db, other.m_db);
        return *this;
    }
    sqlite3 *get() const { return m_db; }

private:
    sqlite3 *m_db = nullptr;
};

// A write transaction that is rolled back unless committed, so no error path leaves
// the connection inside a transaction holding the write lock.
class Transaction {
public:
    explicit Transaction(sqlite3 *db) : m_db(db) { exec(db, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (m_db)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit() {
        exec(m_db, "COMMIT");
        m_db = nullptr;
    }

private:
    sqlite3 *m_db;
};

// One read snapshot for several statements, so that each does not take and drop the
// read lock of its own; nothing when a transaction is already open.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3 *db) {
        if (sqlite3_get_autocommit(db) != 0 && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK)
            m_db = db;
    }
    ~ReadTransaction() {
        if (m_db)
            sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    }
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

private:
    sqlite3 *m_db = nullptr;
};

} // namespace mv::photolib::sql
