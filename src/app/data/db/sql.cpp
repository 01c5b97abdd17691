/*
 * Turns SQL text and typed values into SQLite calls and hands results back as rows or cursor
 * reads. The builders produce text with ? placeholders; Connection takes a prepared statement for
 * that text from its cache, binds the arguments in order, steps it, and puts it back when the
 * Prepared guard leaves scope. A Batch only collects texts and arguments until Connection::apply
 * runs them in one Transaction. Transactions nest: the outermost is a real BEGIN, inner ones are
 * savepoints numbered by a counter on the Connection. Failed prepares, binds and steps throw
 * SqlError.
 */
#include "app/data/db/sql.h"

#include "photolib/native_name.h"

#include <sqlite3.h>

namespace mv::sql {

namespace {

// Text as stored: UTF-8, except that the bytes a file name held that were not UTF-8
// (kept in a QString as escapes, see nameFromNative) go back as those bytes, so two
// such names never become one row. Reading maps them back the same way.
QByteArray storedText(const QString &text) {
    if (std::optional<QByteArray> bytes = photolib::nativeName(text))
        return *std::move(bytes);
    return text.toUtf8();
}

// SQLite's own message, after the file it is about ("file is not a database" alone
// does not say which file).
QString inFile(const QString &path, const QString &message) {
    // An empty or in-memory path names no file on disk, so the message stands alone.
    if (path.isEmpty() || path == QLatin1String(":memory:"))
        return message;
    return path + QStringLiteral(": ") + message;
}

// Being noreturn lets the typed reads below end in this call without a return value.
[[noreturn]] void typeError(const char *expected) {
    throw SqlError(QStringLiteral("value is not %1").arg(QLatin1String(expected)), SQLITE_MISMATCH, SQLITE_MISMATCH);
}

// Table and column names cannot be bound as arguments, so they are pasted into the text and must
// pass this ASCII check first. "photo_2" passes; "2photo", "a.b", "a b" and an empty name throw.
void checkIdentifier(const QString &name) {
    bool ok = !name.isEmpty();
    for (qsizetype i = 0; ok && i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    }
    if (!ok)
        throw SqlError(QStringLiteral("not a plain SQL name: %1").arg(name), SQLITE_MISUSE, SQLITE_MISUSE);
}

QString joinColumns(const QStringList &columns) {
    for (const QString &c : columns)
        checkIdentifier(c);
    return columns.join(QStringLiteral(", "));
}

// For n = 3 this gives "?, ?, ?", 7 characters; n * 3 = 9 reserves enough, so the text never
// reallocates while it grows.
QString placeholders(qsizetype n) {
    QString out;
    out.reserve(n * 3);
    for (qsizetype i = 0; i < n; ++i)
        out += i ? QStringLiteral(", ?") : QStringLiteral("?");
    return out;
}

} // namespace

// ---- Value ----

std::int64_t Value::toInt64() const {
    // No conversion takes place: a stored 3.0 or "3" throws here, and so does null.
    if (const auto *v = std::get_if<std::int64_t>(&m_v))
        return *v;
    typeError("an integer");
}

double Value::toDouble() const {
    if (const auto *v = std::get_if<double>(&m_v))
        return *v;
    // SQLite keeps 2.0 in a column of integer affinity as the integer 2, so a read of a real has
    // to accept integers. Beyond 2^53 the conversion can round.
    if (const auto *v = std::get_if<std::int64_t>(&m_v))
        return double(*v);
    typeError("a number");
}

// The reference points into this Value and is good only while the Value lives unchanged.
const QString &Value::toText() const {
    if (const auto *v = std::get_if<QString>(&m_v))
        return *v;
    typeError("text");
}

const QByteArray &Value::toBlob() const {
    if (const auto *v = std::get_if<QByteArray>(&m_v))
        return *v;
    typeError("a blob");
}

// ---- Row ----

Row::Row(std::initializer_list<std::pair<QString, Value>> entries) {
    // Names and values are pushed in pairs, so index i means the same column in both lists.
    // Lookups and the insert and update builders depend on that.
    auto names = std::make_shared<QStringList>();
    for (const auto &[name, value] : entries) {
        names->push_back(name);
        m_values.push_back(value);
    }
    m_names = std::move(names);
}

// Takes both lists as given, so the caller must pass as many values as names.
Row::Row(std::shared_ptr<const QStringList> names, QList<Value> values)
    : m_names(std::move(names)), m_values(std::move(values)) {}

const QStringList &Row::names() const {
    // A default-built Row has no name list; the shared empty one lets names() still return a
    // reference.
    static const QStringList none;
    return m_names ? *m_names : none;
}

qsizetype Row::indexOf(QStringView name) const {
    if (!m_names)
        return -1;
    // Exact, case-sensitive match. If a join yields two columns named id, the first one wins; the
    // second can be read only by position.
    for (qsizetype i = 0; i < m_names->size(); ++i)
        if ((*m_names)[i] == name)
            return i;
    return -1;
}

const Value &Row::operator[](QStringView name) const {
    const qsizetype i = indexOf(name);
    if (i < 0)
        throw SqlError(QStringLiteral("no column %1 in the row").arg(name), SQLITE_RANGE, SQLITE_RANGE);
    return m_values[i];
}

std::optional<std::int64_t> Row::optInt64(QStringView name) const {
    const Value &v = (*this)[name];
    // Only a stored NULL becomes nullopt. A missing column has already thrown in operator[], and a
    // value of another type throws in toInt64.
    return v.isNull() ? std::nullopt : std::optional(v.toInt64());
}

std::optional<double> Row::optReal(QStringView name) const {
    const Value &v = (*this)[name];
    return v.isNull() ? std::nullopt : std::optional(v.toDouble());
}

std::optional<QString> Row::optText(QStringView name) const {
    const Value &v = (*this)[name];
    return v.isNull() ? std::nullopt : std::optional(v.toText());
}

Row &Row::set(const QString &name, Value value) {
    // Copy on write: query rows share their names.
    auto names = std::make_shared<QStringList>(this->names());
    const qsizetype i = names->indexOf(name);
    // An existing column keeps its position and the row keeps its shared names; the copy is
    // dropped. Only an append below installs the copy, so other rows from the same query do not
    // gain the name.
    if (i >= 0) {
        m_values[i] = std::move(value);
        return *this;
    }
    names->push_back(name);
    m_values.push_back(std::move(value));
    m_names = std::move(names);
    return *this;
}

// ---- SQL builders ----

QString insertSql(const QString &table, const QStringList &columns, OnConflict conflict) {
    checkIdentifier(table);
    const char *verb = conflict == OnConflict::replace  ? "INSERT OR REPLACE INTO "
                       : conflict == OnConflict::ignore ? "INSERT OR IGNORE INTO "
                                                        : "INSERT INTO ";
    // Columns a and b of table t give "INSERT INTO t (a, b) VALUES (?, ?)", so the values must be
    // bound in column order.
    return QLatin1String(verb) + table + QStringLiteral(" (") + joinColumns(columns) + QStringLiteral(") VALUES (") +
           placeholders(columns.size()) + QStringLiteral(")");
}

QString updateSql(const QString &table, const QStringList &columns, const QString &where) {
    checkIdentifier(table);
    // SET needs at least one assignment, so an empty row is refused here instead of as a syntax
    // error when the statement is prepared.
    if (columns.isEmpty())
        throw SqlError(QStringLiteral("update of %1 without columns").arg(table), SQLITE_MISUSE, SQLITE_MISUSE);
    QString sql = QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ");
    for (qsizetype i = 0; i < columns.size(); ++i) {
        checkIdentifier(columns[i]);
        sql += (i ? QStringLiteral(", ") : QString()) + columns[i] + QStringLiteral(" = ?");
    }
    // The clause is pasted in unchecked, so it must come from code, with outside values as ?
    // arguments. When it is empty the update hits every row.
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    return sql;
}

QString deleteSql(const QString &table, const QString &where) {
    checkIdentifier(table);
    QString sql = QStringLiteral("DELETE FROM ") + table;
    // Without a clause the statement empties the table.
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    return sql;
}

QString selectSql(const Query &q) {
    checkIdentifier(q.table);
    QString sql = (q.distinct ? QStringLiteral("SELECT DISTINCT ") : QStringLiteral("SELECT ")) +
                  (q.columns.isEmpty() ? QStringLiteral("*") : joinColumns(q.columns)) + QStringLiteral(" FROM ") +
                  q.table;
    if (!q.where.isEmpty())
        sql += QStringLiteral(" WHERE ") + q.where;
    if (!q.orderBy.isEmpty())
        sql += QStringLiteral(" ORDER BY ") + q.orderBy;
    // Zero is a real limit and yields no rows; only a negative one leaves the clause out.
    if (q.limit >= 0)
        sql += QStringLiteral(" LIMIT ") + QString::number(q.limit);
    return sql;
}

// ---- Batch ----

void Batch::insert(const QString &table, const Row &values, OnConflict conflict) {
    // The text is built now, so a bad table or column name throws at this call and not later in
    // apply.
    m_statements.push_back({insertSql(table, values.names(), conflict), values.values()});
}

void Batch::update(const QString &table, const Row &values, const QString &where, const Values &whereArgs) {
    // SET placeholders come before those of the WHERE clause, so the row's values go first.
    // Setting a = 1, b = 2 where "id = ?" with 7 binds 1, 2, 7.
    m_statements.push_back({updateSql(table, values.names(), where), values.values() + whereArgs});
}

void Batch::remove(const QString &table, const QString &where, const Values &whereArgs) {
    m_statements.push_back({deleteSql(table, where), whereArgs});
}

// Nothing is checked here; a mistake in the text shows when apply prepares it.
void Batch::execute(const QString &sql, const Values &args) { m_statements.push_back({sql, args}); }

// ---- Cursor ----

int Cursor::column(QStringView name) const {
    const int n = sqlite3_column_count(m_stmt);
    for (int i = 0; i < n; ++i)
        if (name == QString::fromUtf8(sqlite3_column_name(m_stmt, i)))
            return i;
    throw SqlError(QStringLiteral("no column %1 in the result").arg(name), SQLITE_RANGE, SQLITE_RANGE);
}

bool Cursor::isNull(int i) const { return sqlite3_column_type(m_stmt, i) == SQLITE_NULL; }
std::int64_t Cursor::int64(int i) const {
    // SQLite would quietly convert another type, turning the text "abc" into 0, so the type is
    // tested before the read.
    if (sqlite3_column_type(m_stmt, i) != SQLITE_INTEGER)
        return value(i).toInt64(); // throws for another type
    return sqlite3_column_int64(m_stmt, i);
}
double Cursor::real(int i) const { return value(i).toDouble(); }
QString Cursor::text(int i) const {
    if (sqlite3_column_type(m_stmt, i) != SQLITE_TEXT)
        return value(i).toText(); // throws for another type
    // The text is fetched before its length: the fetch may convert the value to UTF-8, and the
    // byte count must describe that result.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, i));
    return photolib::nameFromNative(QByteArrayView(text, sqlite3_column_bytes(m_stmt, i)));
}

// Gives the stored bytes without the nameFromNative mapping that text() applies, so bytes of a
// file name that are not UTF-8 appear as they are.
QByteArrayView Cursor::utf8(int i) const {
    if (sqlite3_column_type(m_stmt, i) != SQLITE_TEXT)
        value(i).toText(); // throws for another type than text
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, i));
    return QByteArrayView(text, sqlite3_column_bytes(m_stmt, i));
}

Value Cursor::value(int i) const {
    switch (sqlite3_column_type(m_stmt, i)) {
    case SQLITE_INTEGER:
        return Value(std::int64_t(sqlite3_column_int64(m_stmt, i)));
    case SQLITE_FLOAT:
        return Value(sqlite3_column_double(m_stmt, i));
    case SQLITE_TEXT: {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, i));
        return Value(photolib::nameFromNative(QByteArrayView(text, sqlite3_column_bytes(m_stmt, i))));
    }
    case SQLITE_BLOB: {
        // SQLite answers a null pointer for a zero-length blob; with size 0 that still becomes an
        // empty blob Value, not a null one.
        const auto *data = static_cast<const char *>(sqlite3_column_blob(m_stmt, i));
        return Value(QByteArray(data, sqlite3_column_bytes(m_stmt, i)));
    }
    default:
        return Value();
    }
}

// ---- Connection ----

std::unique_ptr<Connection> Connection::open(const QString &path) {
    sqlite3 *db = nullptr;
    // NOMUTEX drops SQLite's own lock on the connection, so callers must keep two threads from
    // using it at once.
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open usually still leaves a handle that holds the message and must be closed. Both
    // texts and codes are read before the close; without a handle only rc is left to describe the
    // error.
    if (rc != SQLITE_OK) {
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        const int extended = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SqlError(inFile(path, message), rc & 0xff, extended);
    }
    // From here on result codes carry extra detail in their upper bits, which is why fail masks
    // them.
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<Connection>(new Connection(db, path));
}

Connection::~Connection() {
    // Statements in use are outside the cache and not finalized here, so no Prepared may outlive
    // its Connection.
    for (sqlite3_stmt *stmt : std::as_const(m_cache))
        sqlite3_finalize(stmt);
    sqlite3_close_v2(m_db);
}

void Connection::fail(int rc) const {
    // The message belongs to the connection's latest call, so this must run right after the
    // failing one. The mask recovers the primary code: 2067 (a unique constraint) & 0xff is 19,
    // SQLITE_CONSTRAINT.
    throw SqlError(inFile(m_path, QString::fromUtf8(sqlite3_errmsg(m_db))), rc & 0xff, sqlite3_extended_errcode(m_db));
}

sqlite3_stmt *Connection::acquire(const QString &sql) {
    // Taken out of the cache while in use, so a nested use of the same text gets its own.
    if (sqlite3_stmt *stmt = m_cache.take(sql))
        return stmt;
    // Must live until the end of the method, because tail points into it.
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK)
        fail(rc);
    // Success without a statement means the text held only blanks or comments.
    if (!stmt)
        throw SqlError(QStringLiteral("empty statement"), SQLITE_MISUSE, SQLITE_MISUSE);
    // SQLite compiles just the first statement and leaves the rest in tail. "DELETE FROM a; "
    // passes, while "DELETE FROM a; DELETE FROM b" throws instead of silently skipping the second.
    // The statement is finalized by hand because no Prepared owns it yet.
    for (; tail && *tail; ++tail) {
        if (!QChar::isSpace(uchar(*tail)) && *tail != ';') {
            sqlite3_finalize(stmt);
            throw SqlError(QStringLiteral("more than one statement in one call"), SQLITE_MISUSE, SQLITE_MISUSE);
        }
    }
    return stmt;
}

void Connection::release(const QString &sql, sqlite3_stmt *stmt) {
    // The result is ignored because reset only repeats an error that step has already thrown.
    // Resetting also ends the statement's hold on the database, and clearing the bindings frees
    // the copied arguments.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    constexpr qsizetype kMaxCached = 128;
    // After nested use of one text two statements come back: the first is cached, the second
    // finalized. A full cache keeps what it has and evicts nothing.
    if (m_cache.contains(sql) || m_cache.size() >= kMaxCached)
        sqlite3_finalize(stmt);
    else
        m_cache.insert(sql, stmt);
}

void Connection::bind(sqlite3_stmt *stmt, const Values &args) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    // SQLite treats an unbound placeholder as NULL, so a short list would run with wrong data
    // instead of failing.
    if (expected != args.size())
        throw SqlError(QStringLiteral("statement takes %1 arguments, got %2").arg(expected).arg(args.size()),
                       SQLITE_RANGE, SQLITE_RANGE);
    for (int i = 0; i < args.size(); ++i) {
        // SQLite counts placeholders from 1.
        const int slot = i + 1;
        int rc = SQLITE_OK;
        const Value::Storage &v = args[i].storage();
        if (const auto *n = std::get_if<std::int64_t>(&v))
            rc = sqlite3_bind_int64(stmt, slot, *n);
        else if (const auto *d = std::get_if<double>(&v))
            rc = sqlite3_bind_double(stmt, slot, *d);
        else if (const auto *s = std::get_if<QString>(&v)) {
            const QByteArray utf8 = storedText(*s);
            // TRANSIENT makes SQLite copy the bytes at once; utf8 is gone at the end of this
            // block, before the statement is stepped.
            rc = sqlite3_bind_text(stmt, slot, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        } else if (const auto *b = std::get_if<QByteArray>(&v))
            rc = sqlite3_bind_blob(stmt, slot, b->constData(), int(b->size()), SQLITE_TRANSIENT);
        else
            rc = sqlite3_bind_null(stmt, slot);
        if (rc != SQLITE_OK)
            fail(rc);
    }
}

bool Connection::step(sqlite3_stmt *stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(rc);
}

void Connection::execute(const QString &sql, const Values &args) {
    // Puts the statement back on leaving the scope, also when bind or step throws. It keeps a
    // reference to sql, which therefore must outlive it.
    Prepared p(*this, sql);
    bind(p.get(), args);
    // Rows are discarded, but stepping goes on to the end because a statement that returns rows
    // may not be finished before that.
    while (step(p.get())) {
    }
}

QList<Row> Connection::select(const QString &sql, const Values &args) {
    Prepared p(*this, sql);
    bind(p.get(), args);
    const int n = sqlite3_column_count(p.get());
    auto names = std::make_shared<QStringList>();
    for (int i = 0; i < n; ++i)
        names->push_back(QString::fromUtf8(sqlite3_column_name(p.get(), i)));
    // The cursor only holds the statement, so one serves the whole loop and reads whichever row
    // step reached last.
    const Cursor cursor(p.get());
    QList<Row> rows;
    while (step(p.get())) {
        QList<Value> values;
        values.reserve(n);
        for (int i = 0; i < n; ++i)
            values.push_back(cursor.value(i));
        // The name list is shared, not copied, so each further row costs only its values.
        rows.push_back(Row(names, std::move(values)));
    }
    return rows;
}

QList<Row> Connection::query(const Query &q) { return select(selectSql(q), q.whereArgs); }

std::int64_t Connection::insert(const QString &table, const Row &values, OnConflict conflict) {
    execute(insertSql(table, values.names(), conflict), values.values());
    // SQLite keeps one last rowid per connection, so it is read before another insert can replace
    // it.
    return sqlite3_last_insert_rowid(m_db);
}

int Connection::update(const QString &table, const Row &values, const QString &where, const Values &whereArgs) {
    execute(updateSql(table, values.names(), where), values.values() + whereArgs);
    // Counts the rows the WHERE clause matched, even if their values stayed the same; changes made
    // by triggers are not included.
    return changes();
}

int Connection::remove(const QString &table, const QString &where, const Values &whereArgs) {
    execute(deleteSql(table, where), whereArgs);
    return changes();
}

void Connection::apply(const Batch &batch) {
    // Inside a caller's transaction this becomes a savepoint, so a failing statement undoes the
    // batch alone and the caller can catch the error and go on.
    transaction([&](Connection &c) {
        for (const auto &[sql, args] : batch.m_statements)
            c.execute(sql, args);
    });
}

int Connection::userVersion() { return int(pragma(QStringLiteral("user_version")).value_or(Value(0)).toInt64()); }

void Connection::setUserVersion(int version) { execute(QStringLiteral("PRAGMA user_version = %1").arg(version)); }

// Autocommit is off exactly while a transaction is open, so this also sees one begun through
// execute, or ended by SQLite itself after an error.
bool Connection::inTransaction() const { return sqlite3_get_autocommit(m_db) == 0; }
int Connection::changes() const { return sqlite3_changes(m_db); }
void Connection::setBusyTimeout(int ms) { sqlite3_busy_timeout(m_db, ms); }

std::optional<Value> Connection::pragma(const QString &text) {
    const QList<Row> rows = select(QStringLiteral("PRAGMA ") + text);
    if (rows.isEmpty() || rows.front().size() == 0)
        return std::nullopt;
    return rows.front().value(0);
}

// ---- Transaction ----

Transaction::Transaction(Connection &c) : m_c(c) {
    if (c.inTransaction()) {
        // The counter gives each nesting level its own name: mv_sp1 inside the outer transaction,
        // mv_sp2 inside that. Inner ones must end before outer ones, as releasing a savepoint also
        // releases those opened after it.
        m_savepoint = QStringLiteral("mv_sp%1").arg(++c.m_savepoints);
        c.execute(QStringLiteral("SAVEPOINT ") + m_savepoint);
    } else {
        c.execute(QStringLiteral("BEGIN IMMEDIATE"));
    }
}

void Transaction::commit() {
    if (!m_open)
        return;
    // RELEASE only merges the work into the enclosing transaction, which can still roll it back.
    // m_open is cleared afterwards, so if this throws, the destructor still rolls back.
    m_c.execute(m_savepoint.isEmpty() ? QStringLiteral("COMMIT") : QStringLiteral("RELEASE ") + m_savepoint);
    m_open = false;
    if (!m_savepoint.isEmpty())
        --m_c.m_savepoints;
}

Transaction::~Transaction() {
    if (!m_open)
        return;
    // Errors here cannot be reported; SQLite may already have rolled back on its own.
    if (m_savepoint.isEmpty()) {
        // Uses sqlite3_exec because execute can throw, and an exception leaving a destructor ends
        // the program.
        if (m_c.inTransaction())
            sqlite3_exec(m_c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
        const QByteArray sp = m_savepoint.toUtf8();
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
        sqlite3_exec(m_c.handle(), ("ROLLBACK TO " + sp + "; RELEASE " + sp).constData(), nullptr, nullptr, nullptr);
        --m_c.m_savepoints;
    }
}

} // namespace mv::sql
