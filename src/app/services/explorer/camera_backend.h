#pragma once

#include "app/services/explorer/explorer_backend.h"

#include <QString>

namespace mv {

class MacSystem;

// The backend of one camera (or phone on a cable) behind the host's camera bridge.
// Entry paths are the host's "/"-separated item paths; the empty path is the top level.
class CameraBackend : public ExplorerBackend {
public:
    explicit CameraBackend(QString id);
    CameraBackend(QString id, MacSystem &system);

    const QString &id() const { return m_id; }

    // Channel errors of the host (gone, locked, not ready, not found) pass unchanged.
    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken> token = {}) override;
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken> token = {}) override;
    // None when the host cannot make one; a missing handler throws.
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry entry, int px) override;
    // The host writes the file and sends its digest; `tap` sees nothing. A file the host
    // saved under another name is moved to `target`.
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest = {}) override;

private:
    MacSystem &system() const;

    QString m_id;
    MacSystem *m_system = nullptr;
};

} // namespace mv
