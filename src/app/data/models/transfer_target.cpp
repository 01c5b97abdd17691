/*
 * Describes the places photos can be sent to: the texts and defaults that follow from a
 * destination's kind, and the conversion of a destination and its filing rules to and from JSON. A
 * new destination starts in blank(), a stored one in fromJson(), and both are changed only by
 * making a modified copy with copyWith(). The per-kind functions are plain switches without state;
 * blank() takes its name and port from them, and subtitle() falls back on description() when there
 * is no host to show. Secrets travel through copyWith() but not through the JSON.
 */
#include "app/data/models/transfer_target.h"

#include "app/data/models/uuid.h"

namespace mv {

QString label(TargetKind kind) {
    switch (kind) {
    case TargetKind::peer:
        return QStringLiteral("Device");
    case TargetKind::computer:
        return QStringLiteral("Computer");
    case TargetKind::ftp:
        return QStringLiteral("FTP");
    case TargetKind::sftp:
        return QStringLiteral("SFTP");
    case TargetKind::webdav:
        return QStringLiteral("WebDAV");
    case TargetKind::s3:
        return QStringLiteral("S3");
    case TargetKind::dropbox:
        return QStringLiteral("Dropbox");
    case TargetKind::drive:
        return QStringLiteral("Google Drive");
    case TargetKind::localFolder:
        return QStringLiteral("Files");
    }
    // Reached only by a value outside the enum. The switch has no default case, so a compiler with
    // switch warnings on points out a new kind that lacks a text here; description() and the
    // quality label() work the same way.
    return {};
}

QString description(TargetKind kind) {
    switch (kind) {
    case TargetKind::peer:
        return QStringLiteral("Another phone or tablet running Murnavelle");
    case TargetKind::computer:
        return QStringLiteral("A Mac, PC or Linux box on this network");
    case TargetKind::ftp:
        return QStringLiteral("FTP / FTPS server");
    case TargetKind::sftp:
        return QStringLiteral("SFTP over SSH");
    case TargetKind::webdav:
        return QStringLiteral("Nextcloud, ownCloud, pCloud, PhotoPrism, WD MyCloud\u2026");
    case TargetKind::s3:
        return QStringLiteral("Amazon S3, Wasabi, Backblaze B2, MinIO");
    case TargetKind::dropbox:
        return QStringLiteral("Dropbox via access token");
    case TargetKind::drive:
        return QStringLiteral("Your Google Drive, signed in with Google");
    case TargetKind::localFolder:
        return QStringLiteral("A folder on this device");
    }
    return {};
}

// Kinds that fall to the default here are peer, computer, drive and localFolder. A kind added to
// the enum also lands there without a compiler warning, so it has to be considered by hand in this
// function, needsHost() and defaultPortFor().
bool needsCredentials(TargetKind kind) {
    switch (kind) {
    case TargetKind::ftp:
    case TargetKind::sftp:
    case TargetKind::webdav:
    case TargetKind::s3:
    case TargetKind::dropbox:
        return true;
    default:
        return false;
    }
}

// Independent of needsCredentials(): s3 and dropbox need credentials but no host, computer and
// peer a host but no credentials, and drive and localFolder neither.
bool needsHost(TargetKind kind) {
    switch (kind) {
    case TargetKind::ftp:
    case TargetKind::sftp:
    case TargetKind::webdav:
    case TargetKind::computer:
    case TargetKind::peer:
        return true;
    default:
        return false;
    }
}

QString label(TransferQuality quality) {
    switch (quality) {
    case TransferQuality::original:
        return QStringLiteral("Original");
    case TransferQuality::large:
        return QStringLiteral("Large (2048 px)");
    case TransferQuality::medium:
        return QStringLiteral("Medium (1280 px)");
    case TransferQuality::small:
        return QStringLiteral("Small (800 px)");
    }
    return {};
}

int maxPixels(TransferQuality quality) {
    switch (quality) {
    case TransferQuality::original:
        return 0;
    case TransferQuality::large:
        return 2048;
    case TransferQuality::medium:
        return 1280;
    case TransferQuality::small:
        return 800;
    }
    return 0;
}

OrganizeRules OrganizeRules::copyWith(const Changes &c) const {
    OrganizeRules r = *this;
    r.m_folderTemplate = c.folderTemplate.value_or(m_folderTemplate);
    r.m_filenameTemplate = c.filenameTemplate.value_or(m_filenameTemplate);
    r.m_avoidOverwrite = c.avoidOverwrite.value_or(m_avoidOverwrite);
    return r;
}

OrganizeRules OrganizeRules::fromJson(const Json &o) {
    json::requireObject(o, "\"organize\"");
    // The fresh object supplies the fallbacks, so the defaults for absent keys are written only
    // once, in the header's member initialisers.
    OrganizeRules r;
    r.m_folderTemplate = json::readText(o, "folderTemplate", r.m_folderTemplate);
    r.m_filenameTemplate = json::readText(o, "filenameTemplate", r.m_filenameTemplate);
    r.m_avoidOverwrite = json::readBool(o, "avoidOverwrite", r.m_avoidOverwrite);
    return r;
}

Json OrganizeRules::toJson() const {
    Json o = Json::object();
    o["folderTemplate"] = json::text(m_folderTemplate);
    o["filenameTemplate"] = json::text(m_filenameTemplate);
    o["avoidOverwrite"] = m_avoidOverwrite;
    return o;
}

TransferTarget::TransferTarget(QString id) : m_id(std::move(id)) {}

// 0 means that the kind has no port of its own, as for s3, dropbox, drive and localFolder;
// subtitle() leaves such a port out.
int TransferTarget::defaultPortFor(TargetKind kind) {
    switch (kind) {
    case TargetKind::ftp:
        return 21;
    case TargetKind::sftp:
        return 22;
    case TargetKind::webdav:
        return 443;
    case TargetKind::computer:
    case TargetKind::peer:
        return 5580;
    default:
        return 0;
    }
}

TransferTarget TransferTarget::blank(TargetKind kind) {
    TransferTarget t(newUuid());
    // Fields not set below keep their member initialisers, so a blank destination starts with the
    // same qualities and filing rules as one read from JSON without those keys.
    t.m_name = label(kind);
    t.m_kind = kind;
    t.m_port = defaultPortFor(kind);
    // An s3 destination starts with an empty base path and a drive one with a folder name that has
    // no leading slash; the other kinds start at "/".
    t.m_basePath = kind == TargetKind::s3      ? QString()
                   : kind == TargetKind::drive ? QStringLiteral("Murnavelle")
                                               : QStringLiteral("/");
    return t;
}

QString TransferTarget::subtitle() const {
    switch (m_kind) {
    case TargetKind::s3:
        return m_bucket + QStringLiteral(" \u00B7 ") + (m_endpoint.isEmpty() ? m_region : m_endpoint);
    case TargetKind::dropbox:
        return QStringLiteral("Dropbox \u00B7 ") + m_basePath;
    case TargetKind::drive:
        return QStringLiteral("Google Drive \u00B7 ") +
               (m_username.isEmpty() ? QStringLiteral("not signed in") : m_username);
    case TargetKind::localFolder:
        return m_basePath;
    case TargetKind::peer:
    case TargetKind::computer:
    case TargetKind::ftp:
    case TargetKind::sftp:
    case TargetKind::webdav:
        // Without a host, the port and path alone would mean little in a list, so the general text
        // for the kind is shown instead.
        if (m_host.isEmpty())
            return description(m_kind);
        // The path is appended without a separator and must bring its own slash: host "nas", port
        // 22 and path "/photos" give "nas:22/photos", and with port 0 "nas/photos".
        return m_host + (m_port >= 1 ? QStringLiteral(":") + QString::number(m_port) : QString()) + m_basePath;
    }
    return {};
}

TransferTarget TransferTarget::copyWith(const Changes &c) const {
    TransferTarget t = *this;
    // An unset change keeps the old value, while a set but empty text does replace it, which is
    // how a field such as the host is cleared.
    t.m_name = c.name.value_or(m_name);
    // Changing the kind leaves the other fields alone: an ftp destination on port 21 that becomes
    // sftp still has port 21 unless the caller also passes defaultPortFor() of the new kind.
    t.m_kind = c.kind.value_or(m_kind);
    t.m_host = c.host.value_or(m_host);
    t.m_port = c.port.value_or(m_port);
    t.m_username = c.username.value_or(m_username);
    t.m_password = c.password.value_or(m_password);
    t.m_basePath = c.basePath.value_or(m_basePath);
    t.m_privateKey = c.privateKey.value_or(m_privateKey);
    t.m_bucket = c.bucket.value_or(m_bucket);
    t.m_region = c.region.value_or(m_region);
    t.m_endpoint = c.endpoint.value_or(m_endpoint);
    t.m_useTls = c.useTls.value_or(m_useTls);
    t.m_passiveFtp = c.passiveFtp.value_or(m_passiveFtp);
    t.m_volumeUuid = c.volumeUuid.value_or(m_volumeUuid);
    t.m_volumeRoot = c.volumeRoot.value_or(m_volumeRoot);
    // The rules are replaced as a whole. To change one of them, pass the result of
    // organize().copyWith().
    t.m_organize = c.organize.value_or(m_organize);
    t.m_wifiPhotoQuality = c.wifiPhotoQuality.value_or(m_wifiPhotoQuality);
    t.m_cellularPhotoQuality = c.cellularPhotoQuality.value_or(m_cellularPhotoQuality);
    t.m_convertHeicToJpeg = c.convertHeicToJpeg.value_or(m_convertHeicToJpeg);
    t.m_transferVideos = c.transferVideos.value_or(m_transferVideos);
    t.m_deleteAfterTransfer = c.deleteAfterTransfer.value_or(m_deleteAfterTransfer);
    t.m_keepExif = c.keepExif.value_or(m_keepExif);
    // Independent of the secrets above: passing a password does not reset this flag, so a caller
    // that supplies one must also pass false to clear it.
    t.m_secretsUnavailable = c.secretsUnavailable.value_or(m_secretsUnavailable);
    return t;
}

TransferTarget TransferTarget::fromJson(const Json &o) {
    json::requireObject(o, "destination");
    const Json *id = json::find(o, "id");
    // The id is the one field without a fallback. Its type is checked first because get_ref() can
    // refer to the text only if the value holds a string.
    if (!id || !id->is_string())
        throw ModelJsonError("destination without an \"id\" text");
    TransferTarget t(QString::fromStdString(id->get_ref<const std::string &>()));
    // The fallbacks from here on repeat the member initialisers in the header, which promises that
    // a destination made from an id alone has the JSON-reading defaults. Change both together.
    t.m_name = json::readText(o, "name", QStringLiteral("Target"));
    // Kind and quality names are lenient: an unknown name (of any type) gives the default.
    t.m_kind = json::readEnum<TargetKind>(o, "kind", TargetKind::webdav);
    t.m_host = json::readText(o, "host", QString());
    // An absent port reads as 0, not as the default port of the kind.
    t.m_port = json::readInt(o, "port", 0);
    t.m_username = json::readText(o, "username", QString());
    t.m_basePath = json::readText(o, "basePath", QStringLiteral("/"));
    t.m_bucket = json::readText(o, "bucket", QString());
    t.m_region = json::readText(o, "region", QStringLiteral("us-east-1"));
    t.m_endpoint = json::readText(o, "endpoint", QString());
    t.m_useTls = json::readBool(o, "useTls", false);
    t.m_passiveFtp = json::readBool(o, "passiveFtp", true);
    t.m_volumeUuid = json::readText(o, "volumeUuid", QString());
    t.m_volumeRoot = json::readText(o, "volumeRoot", QString());
    // Without this key the destination keeps the default rules. With it, an error thrown for the
    // nested object ends the reading of the whole destination.
    if (const Json *organize = json::find(o, "organize"))
        t.m_organize = OrganizeRules::fromJson(*organize);
    t.m_wifiPhotoQuality = json::readEnum<TransferQuality>(o, "wifiPhotoQuality", TransferQuality::original);
    t.m_cellularPhotoQuality = json::readEnum<TransferQuality>(o, "cellularPhotoQuality", TransferQuality::medium);
    t.m_convertHeicToJpeg = json::readBool(o, "convertHeicToJpeg", false);
    t.m_transferVideos = json::readBool(o, "transferVideos", true);
    t.m_deleteAfterTransfer = json::readBool(o, "deleteAfterTransfer", false);
    t.m_keepExif = json::readBool(o, "keepExif", true);
    return t;
}

// Writes the keys that fromJson() reads. A destination holding a password does not compare equal
// to its own round trip, because the secrets come back empty.
Json TransferTarget::toJson() const {
    Json o = Json::object();
    o["id"] = json::text(m_id);
    o["name"] = json::text(m_name);
    // The stored text comes from EnumNames. Renaming an entry there makes existing files fall back
    // to webdav on reading; the quality names below fall back to their defaults in the same way.
    o["kind"] = json::text(toName(m_kind));
    o["host"] = json::text(m_host);
    o["port"] = m_port;
    o["username"] = json::text(m_username);
    o["basePath"] = json::text(m_basePath);
    o["bucket"] = json::text(m_bucket);
    o["region"] = json::text(m_region);
    o["endpoint"] = json::text(m_endpoint);
    o["volumeUuid"] = json::text(m_volumeUuid);
    o["volumeRoot"] = json::text(m_volumeRoot);
    o["useTls"] = m_useTls;
    o["passiveFtp"] = m_passiveFtp;
    o["organize"] = m_organize.toJson();
    o["wifiPhotoQuality"] = json::text(toName(m_wifiPhotoQuality));
    o["cellularPhotoQuality"] = json::text(toName(m_cellularPhotoQuality));
    o["convertHeicToJpeg"] = m_convertHeicToJpeg;
    o["transferVideos"] = m_transferVideos;
    o["deleteAfterTransfer"] = m_deleteAfterTransfer;
    o["keepExif"] = m_keepExif;
    return o;
}

} // namespace mv
