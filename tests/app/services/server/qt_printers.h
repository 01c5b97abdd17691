/*
 * Makes gtest failures show Qt strings as text; PrintTo is found by argument-dependent look-up, so
 * it stays in the global namespace with Qt's types.
 */
#pragma once

// Readable failure messages for Qt's text types.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
// Prints at most 300 bytes, then the full size.
inline void PrintTo(const QByteArray &bytes, std::ostream *out) {
    *out << '"' << bytes.left(300).toStdString() << (bytes.size() > 300 ? "…" : "") << "\" (" << bytes.size()
         << " bytes)";
}
inline void PrintTo(const QStringList &list, std::ostream *out) {
    *out << "{";
    for (const QString &s : list)
        *out << "\n  \"" << s.toStdString() << '"';
    *out << " }";
}
inline std::ostream &operator<<(std::ostream &out, const QString &text) { return out << text.toStdString(); }
