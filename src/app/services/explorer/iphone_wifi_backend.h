#pragma once

#include "app/core/providers.h"
#include "app/services/explorer/explorer_backend.h"
#include "app/services/explorer/iphone_photos_index.h"

#include <QString>

#include <memory>

#include <optional>
#include <stdexcept>

namespace mv {

class MacSystem;

// A phone that did not answer the host's iPhone link; `message` is the host's sentence.
class IPhoneUnreachable : public std::runtime_error {
public:
    explicit IPhoneUnreachable(const QString &message) : std::runtime_error(message.toStdString()), message(message) {}
    QString message;
};

// The backend of a phone reached over Wi-Fi through the host's iPhone link. Entry paths
// are relative to the phone's DCIM folder; the empty path is DCIM itself. The media roll
// is enriched from the phone's own photo database when the host can copy it.
class IPhoneWifiBackend : public ExplorerBackend {
public:
    explicit IPhoneWifiBackend(QString udid);
    IPhoneWifiBackend(QString udid, MacSystem &system);

    const QString &udid() const { return m_udid; }

    // IPhoneUnreachable for every channel error of the host.
    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken> token = {}) override;
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken> token = {}) override;
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry entry, int px) override;
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest = {}) override;

    // The host's scan progress for this phone while a listing or the roll loads.
    StreamProvider<ScanProgress>::Subscribe scanProgress() const;

    // What a call needs after it has waited: the registry may drop the backend (the phone
    // left the list) while a call is still waiting for the host.
    struct Context;

private:
    MacSystem &system() const;

    QString m_udid;
    std::shared_ptr<Context> m_context;
};

} // namespace mv
