#pragma once

// A memory card for the ingest benches: DCIM/100BENCH filled with random photos,
// sidecars and videos, and the list of files an ingest of it is given.

#include "app/services/ingest/ingest_models.h"

#include "bench_util.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

namespace mv::bench {

inline constexpr qint64 kCardMiB = 1024 * 1024;

inline bool writeCard(const QString &card, qint64 bytes, quint32 seed) {
    QRandomGenerator sizes(seed);
    const QString folder = card + QStringLiteral("/DCIM/100BENCH");
    QDir().mkpath(folder);
    qint64 written = 0;
    for (int i = 0; written < bytes; ++i) {
        const QString base = folder + QStringLiteral("/IMG_%1").arg(i, 4, 10, QLatin1Char('0'));
        qint64 size = (6 + sizes.bounded(9)) * kCardMiB;
        QString ext = QStringLiteral(".JPG");
        if (i % 10 == 9) {
            size = (60 + sizes.bounded(101)) * kCardMiB;
            ext = QStringLiteral(".MOV");
        }
        size = std::min(size, std::max<qint64>(bytes - written, 1));
        if (!writeRandomFile(base + ext, size, quint32(i + 1)))
            return false;
        written += size;
        if (ext == QLatin1String(".JPG")) {
            if (!writeRandomFile(base + QStringLiteral(".XMP"), 4096, quint32(100000 + i)))
                return false;
            written += 4096;
        }
    }
    return true;
}

inline QList<ingest::IngestFile> cardFiles(const QString &card) {
    QList<ingest::IngestFile> files;
    QDirIterator it(card, QDir::Files, QDirIterator::Subdirectories);
    QStringList paths;
    while (it.hasNext())
        paths << QDir(card).relativeFilePath(it.next());
    paths.sort();
    for (const QString &rel : paths) {
        const QFileInfo info(card + QLatin1Char('/') + rel);
        ingest::IngestFile f;
        f.path = rel;
        f.relDir = QFileInfo(rel).path();
        f.name = info.fileName();
        f.size = info.size();
        f.modified = Timestamp::fromMs(info.lastModified().toMSecsSinceEpoch());
        files.append(f);
    }
    return files;
}

} // namespace mv::bench
