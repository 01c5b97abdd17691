#pragma once

// A memory card for the ingest benches: DCIM/100BENCH filled with random photos,
// sidecars and videos, and the list of files an ingest of it is given; where it
// goes; and the file list of a large camera job for the benches of the store.

#include "app/services/ingest/ingest_models.h"

#include "bench_util.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>

#include <sys/statvfs.h>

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

// Where the card goes (--dir, /dev/shm by default) and its size (--mib, 4 GiB by default).
struct CardPlace {
    QString base = QStringLiteral("/dev/shm");
    qint64 bytes = 4096 * kCardMiB;
};
inline CardPlace cardPlace(const QStringList &args) {
    CardPlace place;
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--dir"))
            place.base = args[++i];
        else if (args[i] == QLatin1String("--mib"))
            place.bytes = args[++i].toLongLong() * kCardMiB;
    }
    return place;
}

inline qint64 freeBytes(const QString &dir) {
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(dir).constData(), &st) != 0)
        return 0;
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

// `count` raw files of a camera card in folders of 1,000, as a job lists them.
inline QList<ingest::IngestFile> cameraJobFiles(int count) {
    QList<ingest::IngestFile> files;
    files.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("IMG_%1.CR3").arg(i, 5, 10, QLatin1Char('0'));
        const QString dir = QStringLiteral("DCIM/%1CANON").arg(100 + i / 1000);
        files.append({QStringLiteral("/media/me/EOS_DIGITAL/") + dir + QLatin1Char('/') + name, dir, name,
                      25'000'000 + i, Timestamp::fromMs(1'714'000'000'000 + i * 1000)});
    }
    return files;
}

// The record of a job from a camera card to a folder on this computer (the first
// destination, with its own id) and to `targets` (destination ids that are also
// target ids).
inline ingest::IngestJobRecord cameraJobRecord(const QString &id, const QStringList &targets) {
    ingest::IngestJobRecord r;
    r.id = id;
    r.sourceKey = QStringLiteral("volume:4F2A-11C0");
    r.sourceName = QStringLiteral("EOS_DIGITAL");
    r.started = Timestamp::fromMs(1'714'554'187'000);
    r.conflict = ingest::ConflictRule::skipIfSame;
    r.destinations = Json::array();
    r.destinations.push_back(
        ingest::DestinationPlan::forFolder(QStringLiteral("/media/me/Backup"), QStringLiteral("Ingest")).toJson());
    for (const QString &target : targets) {
        Json m = Json::object();
        m["id"] = target.toStdString();
        m["targetId"] = target.toStdString();
        r.destinations.push_back(m);
    }
    return r;
}

} // namespace mv::bench
