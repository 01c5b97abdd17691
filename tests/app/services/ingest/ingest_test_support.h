#pragma once

// What the ingest run tests share: a card on disk, the real volume backend with its
// reads counted, and looks at folder trees with the b3sum tool.

#include "app/services/explorer/volume_backend.h"
#include "app/services/ingest/ingest_models.h"

#include "../transport/test_files.h"
#include "mv_test/tool_run.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>

// Skips a test that mounts unless it runs in the private mount namespace of
// scripts/test-servers/private-mounts.sh, with the reason that script gave.
#define MV_NEED_PRIVATE_MOUNTS()                                                                                       \
    do {                                                                                                               \
        if (qgetenv("MV_PRIVATE_MOUNTS") != "1")                                                                       \
            GTEST_SKIP() << (qEnvironmentVariableIsSet("MV_PRIVATE_MOUNTS_SKIP")                                       \
                                 ? qgetenv("MV_PRIVATE_MOUNTS_SKIP").toStdString()                                     \
                                 : std::string("not in a private mount namespace"));                                   \
    } while (false)

namespace mv::test {

inline QByteArray readAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Every regular file under `root`, relative, sorted.
inline QStringList treeOf(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(root).relativeFilePath(it.next()));
    out.sort();
    return out;
}

inline void writeIntruder(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        f.write(bytes);
}

// b3sum --check's exit status on the folder's list; -1 when it did not run to its end.
inline int b3sumCheck(const QString &folder) {
    const ToolRun run =
        runTool(QStringLiteral("b3sum"), {QStringLiteral("--check"), QStringLiteral("checksums.b3")}, {}, folder);
    return run.error.isEmpty() ? run.exitCode : -1;
}

// The real volume backend behind a test's own copyFile: listings and thumbnails
// go straight through.
class VolumeForwarder : public ExplorerBackend {
public:
    explicit VolumeForwarder(QString root) : m_inner(std::move(root)) {}
    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken> token) override {
        return m_inner.list(std::move(path), std::move(token));
    }
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken> token) override {
        return m_inner.media(std::move(token));
    }
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry entry, int px) override {
        return m_inner.thumbnail(std::move(entry), px);
    }

protected:
    VolumeBackend m_inner;
};

// The real volume backend, counting the copies of each path.
class CountingBackend : public VolumeForwarder {
public:
    using VolumeForwarder::VolumeForwarder;
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest) override {
        ++reads[entry.path];
        return m_inner.copyFile(std::move(entry), std::move(target), std::move(progress), std::move(token),
                                std::move(tap), std::move(onSourceDigest));
    }
    QHash<QString, int> reads;
};

// A card of `count` files under DCIM/100TEST in `card`, sizes spread over
// 0..maxSize (the first is empty), every fifth a video; the last one `largest`
// bytes long when that is given.
inline QList<ingest::IngestFile> makeCard(const QString &card, int count, qint64 maxSize, qint64 largest = -1) {
    QList<ingest::IngestFile> files;
    for (int i = 0; i < count; ++i) {
        qint64 size = i == 0 ? 0 : (maxSize * ((i * 7919) % 101)) / 100;
        if (largest >= 0 && i == count - 1)
            size = largest;
        QString ext = QStringLiteral("JPG");
        if (i % 5 == 0)
            ext = QStringLiteral("MOV");
        const QString rel = QStringLiteral("DCIM/100TEST/IMG_%1.%2").arg(i, 4, 10, QLatin1Char('0')).arg(ext);
        writeRandomFile(card + QLatin1Char('/') + rel, size, quint32(i + 1));
        ingest::IngestFile f;
        f.path = rel;
        f.relDir = QStringLiteral("DCIM/100TEST");
        f.name = QFileInfo(rel).fileName();
        f.size = size;
        f.modified = Timestamp::fromMs(1'700'000'000'000 + i * 1000);
        files.append(f);
    }
    return files;
}

} // namespace mv::test
