#pragma once

// Database files damaged the ways a disk, a crash or a stray program damages them, for
// tests of what App does when it finds one. The file must be closed.

#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <stdexcept>

namespace mv::test {

enum class Damage {
    garbage,          // every byte another
    cutInHalf,        // the second half gone
    overwrittenPages, // every page but the first (which holds the schema) overwritten
};

inline const char *describe(Damage damage) {
    switch (damage) {
    case Damage::garbage:
        return "garbage";
    case Damage::cutInHalf:
        return "cut in half";
    case Damage::overwrittenPages:
        return "overwritten pages";
    }
    return "?";
}

// The bytes the file holds afterwards.
inline QByteArray damageDatabase(const QString &path, Damage damage) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        throw std::runtime_error("cannot open the database file to damage it");
    QByteArray bytes = file.readAll();
    constexpr qsizetype kPage = 4096;
    if (bytes.size() < 4 * kPage)
        throw std::runtime_error("the database is too small to damage this way");
    QRandomGenerator random(20240917);
    const auto scramble = [&](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i)
            bytes[i] = char(random.bounded(256));
    };
    switch (damage) {
    case Damage::garbage:
        scramble(0, bytes.size());
        break;
    case Damage::cutInHalf:
        bytes.truncate(bytes.size() / 2);
        break;
    case Damage::overwrittenPages:
        scramble(kPage, bytes.size());
        break;
    }
    if (!file.resize(0) || !file.seek(0) || file.write(bytes) != bytes.size() || !file.flush())
        throw std::runtime_error("cannot write the damaged database");
    return bytes;
}

} // namespace mv::test
