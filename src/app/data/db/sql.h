#pragma once

// A thin layer over SQLite: bound values, rows read by column name, RAII
// transactions and cached statements. A Connection belongs to one thread at a time
// (the database thread); see database.h for the asynchronous side.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace mv::sql {

// A failed SQLite call; what() is the database file's path and SQLite's own message
// ("/home/me/.local/share/Murnavelle/murnavelle.db: database is locked").
class SqlError : public std::runtime_error {
public:
    SqlError(const QString &message, int code = 1, int extendedCode = 1)
        : std::runtime_error(message.toStdString()), m_code(code), m_extendedCode(extendedCode) {}
    int code() const { return m_code; }                 // primary result code (SQLITE_BUSY, ...)
    int extendedCode() const { return m_extendedCode; } // extended result code
    // The file is no database or its pages do not hold together (SQLITE_NOTADB,
    // SQLITE_CORRUPT); never for a file that is only locked or busy.
    bool damaged() const { return m_code == 26 || m_code == 11; }
    QString message() const { return QString::fromStdString(what()); }

private:
    int m_code;
    int m_extendedCode;
};

// One SQLite value: null, integer, real, text or blob.
class Value {
public:
    using Storage = std::variant<std::nullptr_t, std::int64_t, double, QString, QByteArray>;

    Value() : m_v(nullptr) {}
    Value(std::nullptr_t) : m_v(nullptr) {}
    Value(std::nullopt_t) : m_v(nullptr) {}
    template <std::integral T>
    requires(!(std::is_unsigned_v<T> && sizeof(T) >= 8)) // a uint64 would not fit; bit-cast it explicitly
        Value(T v)
        : m_v(std::int64_t(v)) {}
    Value(double v) : m_v(v) {}
    Value(const QString &v) : m_v(v) {}
    Value(QString &&v) : m_v(std::move(v)) {}
    Value(const char *utf8) : m_v(QString::fromUtf8(utf8)) {}
    Value(const QByteArray &blob) : m_v(blob) {}
    template <typename T> Value(const std::optional<T> &v) : Value() {
        if (v)
            *this = Value(*v);
    }

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(m_v); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(m_v); }
    bool isReal() const { return std::holds_alternative<double>(m_v); }
    bool isText() const { return std::holds_alternative<QString>(m_v); }
    bool isBlob() const { return std::holds_alternative<QByteArray>(m_v); }
    const Storage &storage() const { return m_v; }

    // Typed reads; a value of another type throws SqlError. Integers read as reals.
    std::int64_t toInt64() const;
    double toDouble() const;
    const QString &toText() const;
    const QByteArray &toBlob() const;

    friend bool operator==(const Value &, const Value &) = default;

private:
    Storage m_v;
};

using Values = QList<Value>;

// A row as column name → value, in column order. Rows from a query share one list of
// names; rows built by callers (for inserts) carry their own.
class Row {
public:
    Row() = default;
    Row(std::initializer_list<std::pair<QString, Value>> entries);
    Row(std::shared_ptr<const QStringList> names, QList<Value> values);

    qsizetype size() const { return m_values.size(); }
    const QString &name(qsizetype i) const { return (*m_names)[i]; }
    const Value &value(qsizetype i) const { return m_values[i]; }
    const QStringList &names() const;
    const QList<Value> &values() const { return m_values; }

    bool contains(QStringView name) const { return indexOf(name) >= 0; }
    // The value of column `name`; a missing column throws SqlError.
    const Value &operator[](QStringView name) const;

    // Typed reads by column name; SqlError for a missing column or another type.
    std::int64_t int64(QStringView name) const { return (*this)[name].toInt64(); }
    std::optional<std::int64_t> optInt64(QStringView name) const;
    double real(QStringView name) const { return (*this)[name].toDouble(); }
    std::optional<double> optReal(QStringView name) const;
    QString text(QStringView name) const { return (*this)[name].toText(); }
    std::optional<QString> optText(QStringView name) const;

    // Appends a column (for rows built by callers).
    Row &set(const QString &name, Value value);

    friend bool operator==(const Row &a, const Row &b) { return a.names() == b.names() && a.m_values == b.m_values; }

private:
    qsizetype indexOf(QStringView name) const;
    std::shared_ptr<const QStringList> m_names;
    QList<Value> m_values;
};

enum class OnConflict { abort, replace, ignore };

// A SELECT built from code constants: table, columns (empty = all), where clause with
// `?` placeholders and its arguments, order and limit (negative = none).
struct Query {
    QString table;
    QStringList columns{};
    QString where{};
    Values whereArgs{};
    QString orderBy{};
    int limit = -1;
    bool distinct = false;
};

// Statements run in order, all or none (in one transaction of their own, or as part
// of the caller's).
class Batch {
public:
    void insert(const QString &table, const Row &values, OnConflict conflict = OnConflict::abort);
    void update(const QString &table, const Row &values, const QString &where = {}, const Values &whereArgs = {});
    void remove(const QString &table, const QString &where = {}, const Values &whereArgs = {});
    void execute(const QString &sql, const Values &args = {});

    bool isEmpty() const { return m_statements.isEmpty(); }
    qsizetype size() const { return m_statements.size(); }

private:
    friend class Connection;
    QList<std::pair<QString, Values>> m_statements;
};

class Connection;

// The current row of a streaming query (Connection::each), read by column index;
// `column(name)` finds an index once, before the loop.
class Cursor {
public:
    int column(QStringView name) const; // SqlError when missing
    bool isNull(int i) const;
    std::int64_t int64(int i) const;
    double real(int i) const;
    QString text(int i) const;
    // A text column's UTF-8 bytes, valid until the cursor moves on (no copy).
    QByteArrayView utf8(int i) const;
    Value value(int i) const;

private:
    friend class Connection;
    explicit Cursor(sqlite3_stmt *stmt) : m_stmt(stmt) {}
    sqlite3_stmt *m_stmt;
};

// One open SQLite connection with a cache of prepared statements. Statement texts
// come from code; every outside value goes in as a bound argument.
class Connection {
public:
    // Opens (creating when missing) the file at `path`. Throws SqlError.
    static std::unique_ptr<Connection> open(const QString &path);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const QString &path() const { return m_path; }
    sqlite3 *handle() const { return m_db; }

    // One statement, no rows answered.
    void execute(const QString &sql, const Values &args = {});
    // One statement; every row.
    QList<Row> select(const QString &sql, const Values &args = {});
    // One statement; calls `fn(cursor)` per row without building Row values.
    template <typename F> void each(const QString &sql, const Values &args, F &&fn);

    QList<Row> query(const Query &query);
    // The new row's rowid.
    std::int64_t insert(const QString &table, const Row &values, OnConflict conflict = OnConflict::abort);
    // The number of rows changed.
    int update(const QString &table, const Row &values, const QString &where = {}, const Values &whereArgs = {});
    int remove(const QString &table, const QString &where = {}, const Values &whereArgs = {});
    // Runs every statement of the batch, all or none.
    void apply(const Batch &batch);

    // Runs `fn(*this)` in a transaction (BEGIN IMMEDIATE, or a savepoint when one is
    // already open) and commits; an exception rolls it back and propagates.
    template <typename F> auto transaction(F &&fn) -> std::invoke_result_t<F, Connection &>;

    int userVersion();
    void setUserVersion(int version);
    bool inTransaction() const;
    int changes() const;
    void setBusyTimeout(int ms);
    // Runs "PRAGMA <text>" and answers the first column of the first row, if any.
    std::optional<Value> pragma(const QString &text);

private:
    friend class Transaction;
    class Prepared;
    explicit Connection(sqlite3 *db, QString path) : m_db(db), m_path(std::move(path)) {}
    sqlite3_stmt *acquire(const QString &sql);
    void release(const QString &sql, sqlite3_stmt *stmt);
    void bind(sqlite3_stmt *stmt, const Values &args);
    bool step(sqlite3_stmt *stmt); // true on a row
    [[noreturn]] void fail(int rc) const;

    sqlite3 *m_db;
    QString m_path;
    QHash<QString, sqlite3_stmt *> m_cache;
    int m_savepoints = 0;
};

// An open transaction: BEGIN IMMEDIATE (so a writer waits for the other process's
// lock at the start instead of failing at its first write), or a savepoint inside
// an open one. Rolled back on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Connection &connection);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    Connection &m_c;
    QString m_savepoint; // empty for the outermost
    bool m_open = true;
};

// Builders shared by Connection and Batch. Table and column names must be plain
// identifiers (they come from code; anything else is a programming error).
QString insertSql(const QString &table, const QStringList &columns, OnConflict conflict);
QString updateSql(const QString &table, const QStringList &columns, const QString &where);
QString deleteSql(const QString &table, const QString &where);
QString selectSql(const Query &query);

// ---- templates ----

class Connection::Prepared {
public:
    Prepared(Connection &c, const QString &sql) : m_c(c), m_sql(sql), m_stmt(c.acquire(sql)) {}
    ~Prepared() { m_c.release(m_sql, m_stmt); }
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;
    sqlite3_stmt *get() const { return m_stmt; }

private:
    Connection &m_c;
    const QString &m_sql;
    sqlite3_stmt *m_stmt;
};

template <typename F> void Connection::each(const QString &sql, const Values &args, F &&fn) {
    Prepared p(*this, sql);
    bind(p.get(), args);
    const Cursor cursor(p.get());
    while (step(p.get()))
        fn(cursor);
}

template <typename F> auto Connection::transaction(F &&fn) -> std::invoke_result_t<F, Connection &> {
    Transaction t(*this);
    if constexpr (std::is_void_v<std::invoke_result_t<F, Connection &>>) {
        fn(*this);
        t.commit();
    } else {
        auto result = fn(*this);
        t.commit();
        return result;
    }
}

} // namespace mv::sql
