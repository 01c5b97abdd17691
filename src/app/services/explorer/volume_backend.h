#pragma once

#include "app/services/explorer/explorer_backend.h"

#include <QString>

class QThreadPool;

namespace mv {

class MacSystem;

// The backend of one folder tree read straight from the file system: the home folder
// or a mounted volume. Entry paths are relative to `root`; an entry path that would
// leave the root (absolute, "..", an empty segment, NUL) fails before any open.
class VolumeBackend : public ExplorerBackend {
public:
    static constexpr qint64 kChunkSize = 64 * 1024;

    explicit VolumeBackend(QString root);
    VolumeBackend(QString root, MacSystem &system);

    const QString &root() const { return m_root; }
    // The root is the user's home folder: the media walk then keeps to the picture,
    // video, desktop, download and document folders.
    bool isHomeLike() const;

    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken> token = {}) override;
    // The walk runs on walkPool() and checks the token before each folder and file.
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken> token = {}) override;
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry entry, int px) override;
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest = {}) override;

    // The walk has workers of its own, so a long walk never holds the short calls.
    static QThreadPool &walkPool();

private:
    QString m_root;
    MacSystem *m_system = nullptr;
};

} // namespace mv
