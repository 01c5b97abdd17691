/*
 * Creates test files with repeatable content and reads a tree back as plain values, so a test can
 * compare bytes or whole folders before and after a transfer.
 */
#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QString>

#include <gtest/gtest.h>

namespace mv::test {

// Writes `size` pseudo-random bytes (seeded, so failures repeat) and answers them.
inline QByteArray writeRandomFile(const QString &path, qint64 size, quint32 seed = 1) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QRandomGenerator gen(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i + 4 <= size; i += 4) {
        const quint32 v = gen.generate();
        memcpy(data.data() + i, &v, 4);
    }
    // Fills the tail the four-byte loop left: for size 10, 10 & ~3 is 8, so bytes 8 and 9 each
    // take the low byte of a fresh number.
    for (qint64 i = size & ~qint64(3); i < size; ++i)
        data[i] = char(gen.generate());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
    return data;
}

inline QByteArray readFile(const QString &path) {
    QFile f(path);
    // The marker keeps a file that cannot be opened distinct from an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

// Every entry under `root` (hidden ones too) with its size, or -1 for folders.
inline QMap<QString, qint64> snapshot(const QString &root) {
    QMap<QString, qint64> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Relative keys let trees under different roots compare equal. A link to a folder counts
        // as -1 but is not descended into.
        out.insert(QDir(root).relativeFilePath(info.filePath()), info.isDir() ? -1 : info.size());
    }
    return out;
}

// Names of leftover partial copies under `root`.
inline QStringList partialsUnder(const QString &root) {
    QStringList out;
    // Folders with the suffix count too, and the map's order keeps the result sorted by path.
    for (const QString &entry : snapshot(root).keys()) {
        if (entry.endsWith(QLatin1String(".murnavelle-partial")))
            out.append(entry);
    }
    return out;
}

} // namespace mv::test
