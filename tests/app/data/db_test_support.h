#pragma once

#include "app/data/db/sql.h"

#include <QStringList>

#include <memory>

namespace mv::test {

// A direct connection for building and inspecting files beside the app's own.
inline std::unique_ptr<sql::Connection> rawOpen(const QString &path) {
    auto c = sql::Connection::open(path);
    c->setBusyTimeout(5000);
    return c;
}

// Tables with their columns (name, type, NOT NULL, default, key; sorted by name, so
// column order does not count) and the indexes, as comparable text.
inline QStringList describeSchema(sql::Connection &c) {
    QStringList out;
    for (const sql::Row &t :
         c.select(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))) {
        const QString table = t.text(u"name");
        QStringList columns;
        for (const sql::Row &col : c.select(
                 QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)"), {table}))
            columns << QStringLiteral("%1 %2 notnull=%3 default=%4 pk=%5")
                           .arg(col.text(u"name"), col.text(u"type"))
                           .arg(col.int64(u"notnull"))
                           .arg(col.optText(u"dflt_value").value_or(QStringLiteral("-")))
                           .arg(col.int64(u"pk"));
        columns.sort();
        out << table + QStringLiteral(": ") + columns.join(QStringLiteral(", "));
    }
    for (const sql::Row &i :
         c.select(QStringLiteral("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' ORDER BY name")))
        out << QStringLiteral("index %1 on %2").arg(i.text(u"name"), i.text(u"tbl_name"));
    return out;
}

} // namespace mv::test
