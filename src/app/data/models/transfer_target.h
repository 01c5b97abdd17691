#pragma once

#include "app/data/models/enum_names.h"
#include "app/data/models/json.h"

#include <QString>

#include <optional>

namespace mv {

// The kind of a destination; the name is what the JSON stores.
enum class TargetKind { peer, computer, ftp, sftp, webdav, s3, dropbox, drive, localFolder };
// The photo size sent to a destination.
enum class TransferQuality { original, large, medium, small };

template <> struct EnumNames<TargetKind> {
    static constexpr std::array<const char *, 9> names{"peer", "computer", "ftp",   "sftp",       "webdav",
                                                       "s3",   "dropbox",  "drive", "localFolder"};
};
template <> struct EnumNames<TransferQuality> {
    static constexpr std::array<const char *, 4> names{"original", "large", "medium", "small"};
};

QString label(TargetKind kind);
QString description(TargetKind kind);
bool needsCredentials(TargetKind kind);
bool needsHost(TargetKind kind);

QString label(TransferQuality quality);
// The longest side in pixels of a photo sent at this quality; 0 means not resized.
int maxPixels(TransferQuality quality);

// Where and under which names a destination files what it receives.
class OrganizeRules {
public:
    struct Changes {
        std::optional<QString> folderTemplate{};
        std::optional<QString> filenameTemplate{};
        std::optional<bool> avoidOverwrite{};
    };

    OrganizeRules() = default;

    const QString &folderTemplate() const { return m_folderTemplate; }
    const QString &filenameTemplate() const { return m_filenameTemplate; }
    bool avoidOverwrite() const { return m_avoidOverwrite; }

    OrganizeRules copyWith(const Changes &changes) const;

    static OrganizeRules fromJson(const Json &object); // throws ModelJsonError
    Json toJson() const;

    friend bool operator==(const OrganizeRules &, const OrganizeRules &) = default;

private:
    QString m_folderTemplate = QStringLiteral("{yyyy}/{MM}");
    QString m_filenameTemplate = QStringLiteral("{name}");
    bool m_avoidOverwrite = true;
};

// One place where photos and videos are written. The password and the private key
// live in the secure store and never appear in the JSON.
class TransferTarget {
public:
    struct Changes {
        std::optional<QString> name{};
        std::optional<TargetKind> kind{};
        std::optional<QString> host{};
        std::optional<int> port{};
        std::optional<QString> username{};
        std::optional<QString> password{};
        std::optional<QString> basePath{};
        std::optional<QString> privateKey{};
        std::optional<QString> bucket{};
        std::optional<QString> region{};
        std::optional<QString> endpoint{};
        std::optional<bool> useTls{};
        std::optional<bool> passiveFtp{};
        std::optional<QString> volumeUuid{};
        std::optional<QString> volumeRoot{};
        std::optional<OrganizeRules> organize{};
        std::optional<TransferQuality> wifiPhotoQuality{};
        std::optional<TransferQuality> cellularPhotoQuality{};
        std::optional<bool> convertHeicToJpeg{};
        std::optional<bool> transferVideos{};
        std::optional<bool> deleteAfterTransfer{};
        std::optional<bool> keepExif{};
        std::optional<bool> secretsUnavailable{};
    };

    // A destination with `id` and every other field at its JSON-reading default.
    explicit TransferTarget(QString id);
    // A new destination of `kind` with a new id, as the editor starts it.
    static TransferTarget blank(TargetKind kind);
    static int defaultPortFor(TargetKind kind);

    const QString &id() const { return m_id; }
    const QString &name() const { return m_name; }
    TargetKind kind() const { return m_kind; }
    const QString &host() const { return m_host; }
    int port() const { return m_port; }
    const QString &username() const { return m_username; }
    const QString &password() const { return m_password; }
    const QString &basePath() const { return m_basePath; }
    const QString &privateKey() const { return m_privateKey; }
    const QString &bucket() const { return m_bucket; }
    const QString &region() const { return m_region; }
    const QString &endpoint() const { return m_endpoint; }
    bool useTls() const { return m_useTls; }
    bool passiveFtp() const { return m_passiveFtp; }
    const QString &volumeUuid() const { return m_volumeUuid; }
    const QString &volumeRoot() const { return m_volumeRoot; }
    const OrganizeRules &organize() const { return m_organize; }
    TransferQuality wifiPhotoQuality() const { return m_wifiPhotoQuality; }
    TransferQuality cellularPhotoQuality() const { return m_cellularPhotoQuality; }
    bool convertHeicToJpeg() const { return m_convertHeicToJpeg; }
    bool transferVideos() const { return m_transferVideos; }
    bool deleteAfterTransfer() const { return m_deleteAfterTransfer; }
    bool keepExif() const { return m_keepExif; }
    // Set by the destination store when the secure store could not be read, so the
    // empty secrets are not mistaken for "no secret". Never in the JSON.
    bool secretsUnavailable() const { return m_secretsUnavailable; }

    // The one-line summary under the destination's name in lists.
    QString subtitle() const;

    // Keeps the id.
    TransferTarget copyWith(const Changes &changes) const;

    // Throws ModelJsonError on a missing "id" or a value of the wrong type. The
    // secrets are empty; the store fills them in.
    static TransferTarget fromJson(const Json &object);
    Json toJson() const;

    friend bool operator==(const TransferTarget &, const TransferTarget &) = default;

private:
    QString m_id;
    QString m_name = QStringLiteral("Target");
    TargetKind m_kind = TargetKind::webdav;
    QString m_host;
    int m_port = 0;
    QString m_username;
    QString m_password;
    QString m_basePath = QStringLiteral("/");
    QString m_privateKey;
    QString m_bucket;
    QString m_region = QStringLiteral("us-east-1");
    QString m_endpoint;
    bool m_useTls = false;
    bool m_passiveFtp = true;
    QString m_volumeUuid;
    QString m_volumeRoot;
    OrganizeRules m_organize;
    TransferQuality m_wifiPhotoQuality = TransferQuality::original;
    TransferQuality m_cellularPhotoQuality = TransferQuality::medium;
    bool m_convertHeicToJpeg = false;
    bool m_transferVideos = true;
    bool m_deleteAfterTransfer = false;
    bool m_keepExif = true;
    bool m_secretsUnavailable = false;
};

} // namespace mv
