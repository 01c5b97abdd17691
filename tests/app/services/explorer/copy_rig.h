#pragma once

// What the copier tests share: a backend whose listings and files the test sets, the
// states a run published, and a look for leftovers.

#include "app/core/errors.h"
#include "app/services/explorer/explorer_backend.h"
#include "app/services/explorer/explorer_copier.h"

#include "mv_test/async.h"
#include "mv_test/latch.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

namespace mv::test {

inline ExplorerEntry fileEntry(const QString &path, std::optional<std::int64_t> size, const QString &name = {}) {
    ExplorerEntry e;
    e.path = path;
    e.name = name.isEmpty() ? path.section(QLatin1Char('/'), -1) : name;
    e.kind = entryKindFor(e.name);
    e.size = size;
    return e;
}

inline ExplorerEntry folderEntry(const QString &path) {
    ExplorerEntry e;
    e.path = path;
    e.name = path.section(QLatin1Char('/'), -1);
    e.isDir = true;
    e.kind = EntryKind::folder;
    return e;
}

// A source whose folders and file bytes the test sets. Each copy reports half of the
// file and then all of it; `beforeCopy` may hold a copy back.
class ScriptedBackend : public ExplorerBackend {
public:
    QHash<QString, QList<ExplorerEntry>> folders; // by folder path
    QHash<QString, QByteArray> bytes;             // by file path
    std::function<QCoro::Task<>(const ExplorerEntry &)> beforeCopy;
    // Called with each copy's progress callback before it copies (a test may flood it).
    std::function<void(const CopyProgress &)> onProgress;
    QStringList copied; // entry paths, in order

    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken>) override {
        if (!folders.contains(path))
            throw FileSystemError(QStringLiteral("Could not list the folder"), path, ENOENT);
        co_return folders.value(path);
    }
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken>) override { co_return {}; }
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry, int) override { co_return std::nullopt; }
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap, SourceDigest) override {
        if (beforeCopy) {
            QCoro::Task<> holding = beforeCopy(entry);
            co_await std::move(holding);
        }
        if (token && token->cancelled())
            throw CopyCancelled();
        if (onProgress)
            onProgress(progress);
        const QByteArray data = bytes.value(entry.path);
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw FileSystemError(QStringLiteral("Could not create the copy"), target, EACCES);
        out.write(data);
        out.close();
        copied << entry.path;
        if (progress) {
            progress(data.size() / 2, data.size());
            progress(data.size(), data.size());
        }
    }
};

inline ExplorerSource sourceWith(std::shared_ptr<ExplorerBackend> backend, const QString &name = QStringLiteral("Card")) {
    ExplorerSource source;
    source.id = QStringLiteral("vol:/media/card");
    source.name = name;
    source.backend = std::move(backend);
    return source;
}

// Every state a copier published, in order.
struct StateLog {
    explicit StateLog(ExplorerCopier &copier) : m_copier(copier) {
        QObject::connect(&copier, &ProviderBase::changed, &copier, [this] {
            if (m_copier.state())
                states << *m_copier.state();
            if (onState && m_copier.state())
                onState(*m_copier.state());
        });
    }
    const CopyState &last() const { return states.back(); }

    QList<CopyState> states;
    std::function<void(const CopyState &)> onState;

private:
    ExplorerCopier &m_copier;
};

// The files under `root` (relative paths, sorted) whose names end with `suffix`, or
// folders whose names start with `prefix`.
inline QStringList leftovers(const QString &root) {
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        if (name.endsWith(QLatin1String(".murnavelle-partial")) || name.startsWith(QLatin1String("murnavelle-send")))
            found << QDir(root).relativeFilePath(it.filePath());
    }
    found.sort();
    return found;
}

inline void writeFile(const QString &path, const QByteArray &data) {
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

inline QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The names directly inside `folder`, sorted.
inline QStringList namesIn(const QString &folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    return names;
}

} // namespace mv::test
