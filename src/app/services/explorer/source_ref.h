#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace mv {

// A source's identity across connections. Its text form, the key, is stored in saved
// devices and ingest jobs and compared as plain text; two references are equal when
// their keys are. The kinds are made through the named subclasses below, which add
// no data, so a reference is copied freely as a SourceRef.
class SourceRef {
public:
    enum class Kind { appleDevice, camera, volume, card, share, peer, server, folder };

    Kind kind() const { return m_kind; }
    const QString &value() const { return m_value; }
    const QString &key() const { return m_key; }

    // The reference of a key, or none for a text without ":" or with an unknown prefix.
    static std::optional<SourceRef> parse(const QString &key);

    friend bool operator==(const SourceRef &a, const SourceRef &b) { return a.m_key == b.m_key; }

protected:
    SourceRef(Kind kind, QString value);

private:
    Kind m_kind;
    QString m_value;
    QString m_key;
};

inline size_t qHash(const SourceRef &ref, size_t seed = 0) { return qHash(ref.key(), seed); }

// An iPhone, iPad or iPod; the UDID is normalised when the reference is made.
struct AppleDeviceRef : SourceRef {
    explicit AppleDeviceRef(const QString &udid);
};
// A camera with a serial number.
struct CameraRef : SourceRef {
    explicit CameraRef(const QString &serial) : SourceRef(Kind::camera, serial) {}
};
// A volume with a volume UUID.
struct VolumeRef : SourceRef {
    explicit VolumeRef(const QString &uuid) : SourceRef(Kind::volume, uuid) {}
};
// A memory card without a UUID, known by its DCIM maker signature.
struct CardRef : SourceRef {
    explicit CardRef(const QString &signature) : SourceRef(Kind::card, signature) {}
};
// A network share, by the URL that remounts it.
struct ShareRef : SourceRef {
    explicit ShareRef(const QString &url) : SourceRef(Kind::share, url) {}
};
// Another running instance.
struct PeerRef : SourceRef {
    explicit PeerRef(const QString &peerId) : SourceRef(Kind::peer, peerId) {}
};
// An SFTP or FTP destination, by its id.
struct ServerRef : SourceRef {
    explicit ServerRef(const QString &targetId) : SourceRef(Kind::server, targetId) {}
};
// The home folder, by its absolute path.
struct FolderRef : SourceRef {
    explicit FolderRef(const QString &path) : SourceRef(Kind::folder, path) {}
};

// Upper case, the dash of the 8 + 16 digit form put in where it is missing (a USB
// serial), leading zeros of each "-"-separated part removed: identifiers from the
// camera bridge, the device list and stored keys then compare equal.
QString normalizeUdid(const QString &udid);

// The maker keys of a card's DCIM sub-folder names, sorted and joined with "+"; none
// when no name is recognised.
std::optional<QString> dcimSignature(const QStringList &folderNames);

// The display names of a signature's makers joined with ", " ("Canon, Sony").
QString makerNames(const QString &signature);

} // namespace mv
