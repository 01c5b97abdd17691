#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <sys/types.h>

#include <optional>
#include <vector>

namespace mv::host::volumes {

// One line of /proc/self/mountinfo, its fields unescaped.
struct MountEntry {
    int id = 0;
    int parent = 0;
    dev_t device = 0;       // major:minor as the kernel reports it
    QByteArray root;        // the folder of the file system that is mounted here
    QByteArray mountPoint;
    QByteArray type;        // "ext4", "fuse.sshfs", …
    QByteArray source;      // "/dev/sdb1", "//nas/photos", "owner@nas:/p", …
    QByteArray superOptions;
};

// The mounts of a mountinfo text, in its order. A line that does not parse is
// skipped, never guessed at.
std::vector<MountEntry> parseMountInfo(QByteArrayView text);

// The whole mountinfo text of an open descriptor, read from its start (the kernel
// answers the table afresh on every read from offset 0).
QByteArray readMountInfo(int fd);

// Undoes the octal escapes the kernel writes for space, tab, newline and backslash
// ("\040" …); other text stays as it is.
QByteArray unescapeMountField(QByteArrayView field);

// How a mount appears to App.
struct MountClass {
    bool shown = false;   // listed as a volume
    bool root = false;    // the system's root file system
    bool network = false; // a network file system
};

// The one classification of mounts. In order: "/" is shown as the root whatever its
// type; pseudo and image file systems (proc, tmpfs, overlay, squashfs, the desktop's
// own FUSE mounts …) are hidden; mounts at or under /media, /run/media and /mnt, and
// below `home`, are shown; system folders (/boot, /snap, /run, /var …) are hidden;
// network file systems elsewhere are shown; the rest is hidden.
MountClass classifyMount(const MountEntry &mount, QByteArrayView home);

// nfs*, cifs, smb3, fuse.sshfs, davfs, fuse.rclone.
bool isNetworkType(QByteArrayView type);
// A FUSE file system, which its user unmounts with fusermount3.
bool isFuseType(QByteArrayView type);
// The name people know a file system type by ("FAT32", "SMB" …); the type itself
// when it has no other.
QString fsDisplayName(QByteArrayView type);

// The URL that mounts a network share again, made from its source alone (smb://,
// nfs://, sftp://, or the WebDAV address), never with a user name or password.
// None for other mounts and for sources that name no server.
std::optional<QString> remoteUrl(const MountEntry &mount);

// The mount that holds `path` as written (no links followed): the one whose mount
// point is the longest prefix of it by whole components; the later of mounts at the
// same point, which hides the earlier. Null when none does (an empty table).
const MountEntry *mountHolding(const std::vector<MountEntry> &table, QByteArrayView path);

} // namespace mv::host::volumes
