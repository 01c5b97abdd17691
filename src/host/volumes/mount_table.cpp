/*
 * Turns the kernel's mountinfo text into entries and answers questions about them with functions
 * that change no shared state. readMountInfo() fetches the bytes and parseMountInfo() splits and
 * unescapes them; classification, URL building and the path lookup then work on the resulting
 * entries. Paths are compared as raw bytes and become QString only for names and URLs.
 * isNetworkType() feeds both the classification and remoteUrl(), so a change to it affects both.
 */
#include "host/volumes/mount_table.h"

#include <QList>
#include <QUrl>

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace mv::host::volumes {
namespace {

// Compares by whole components: "/mnt" holds "/mnt" and "/mnt/usb", but not "/mntx", where the
// byte after the prefix is 'x' and not a slash. "/" needs its own case because its slash is
// already the separator.
bool atOrUnder(QByteArrayView path, QByteArrayView folder) {
    if (folder == "/")
        return path.startsWith('/');
    return path == folder || (path.startsWith(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// Leaves out the folder itself, so a home directory that is a mount of its own is not matched by
// the belowHome rule.
bool below(QByteArrayView path, QByteArrayView folder) { return path != folder && atOrUnder(path, folder); }

// None for text that is empty, not a number or too large for unsigned, which makes
// parseMountInfo() skip the line.
std::optional<unsigned> number(QByteArrayView text) {
    bool ok = false;
    const unsigned value = text.toUInt(&ok);
    return ok ? std::optional<unsigned>(value) : std::nullopt;
}

// The classification table; the first rule that matches decides.
enum class Match { path, type, typePrefix, atOrUnder, belowHome, networkType, any };
// `value` is null for the kinds that compare with no fixed text; matches() does not read it for
// those.
struct Rule {
    Match match;
    const char *value;
    bool shown;
};
// The order carries meaning. "/run/media/ann/stick" is shown because /run/media comes before /run;
// a tmpfs under /media stays hidden because the types come first; an NFS share under /var is
// hidden because the system folders precede the network rule. The last rule matches everything, so
// each mount gets a decision.
const Rule kRules[] = {
    // The root file system, whatever it is (an overlay in a container, say).
    {Match::path, "/", true},
    // Kernel, memory and image file systems, and FUSE mounts that only mirror others.
    {Match::type, "proc", false},
    {Match::type, "sysfs", false},
    {Match::type, "tmpfs", false},
    {Match::type, "ramfs", false},
    {Match::type, "devtmpfs", false},
    {Match::type, "devpts", false},
    {Match::typePrefix, "cgroup", false},
    {Match::type, "overlay", false},
    {Match::type, "squashfs", false},
    {Match::type, "autofs", false},
    {Match::type, "mqueue", false},
    {Match::type, "hugetlbfs", false},
    {Match::type, "debugfs", false},
    {Match::type, "tracefs", false},
    {Match::type, "securityfs", false},
    {Match::type, "pstore", false},
    {Match::type, "bpf", false},
    {Match::type, "configfs", false},
    {Match::type, "fusectl", false},
    {Match::type, "binfmt_misc", false},
    {Match::type, "efivarfs", false},
    {Match::type, "rpc_pipefs", false},
    {Match::type, "nsfs", false},
    {Match::type, "nfsd", false},
    {Match::type, "selinuxfs", false},
    {Match::type, "fuse.gvfsd-fuse", false},
    {Match::type, "fuse.portal", false},
    {Match::type, "fuse.lxcfs", false},
    {Match::type, "fuse.snapfuse", false},
    // Where drives, cards and shares are mounted for people.
    {Match::atOrUnder, "/media", true},
    {Match::atOrUnder, "/run/media", true},
    {Match::atOrUnder, "/mnt", true},
    {Match::belowHome, nullptr, true},
    // The system's own folders.
    {Match::atOrUnder, "/boot", false},
    {Match::atOrUnder, "/efi", false},
    {Match::atOrUnder, "/snap", false},
    {Match::atOrUnder, "/proc", false},
    {Match::atOrUnder, "/sys", false},
    {Match::atOrUnder, "/dev", false},
    {Match::atOrUnder, "/run", false},
    {Match::atOrUnder, "/var", false},
    {Match::atOrUnder, "/usr", false},
    {Match::atOrUnder, "/etc", false},
    {Match::atOrUnder, "/tmp", false},
    {Match::atOrUnder, "/nix", false},
    // A share mounted anywhere else is still one the user asked for.
    {Match::networkType, nullptr, true},
    {Match::any, nullptr, false},
};

bool matches(const Rule &rule, const MountEntry &m, QByteArrayView home) {
    switch (rule.match) {
    case Match::path:
        return m.mountPoint == rule.value;
    case Match::type:
        return m.type == rule.value;
    case Match::typePrefix:
        return m.type.startsWith(rule.value);
    case Match::atOrUnder:
        return atOrUnder(m.mountPoint, rule.value);
    case Match::belowHome:
        // An unset or relative home turns the rule off. So does "/", below which every other mount
        // would lie and be shown.
        return home.startsWith('/') && home != "/" && below(m.mountPoint, home);
    case Match::networkType:
        return isNetworkType(m.type);
    case Match::any:
        return true;
    }
    return false;
}

// Bytes that are not valid UTF-8 become replacement characters, so the result is for display and
// URLs and cannot be turned back into the path.
QString text(QByteArrayView bytes) { return QString::fromUtf8(bytes); }

// "host:/path" or "[v6]:/path" (NFS, SSHFS) split at the colon after the host.
std::optional<std::pair<QByteArray, QByteArray>> hostAndPath(QByteArrayView source) {
    // An IPv6 address has colons of its own, so the search has to start after the bracket: in
    // "[fe80::1]:/p" the bracket closes at 8 and the split is at 9, giving "[fe80::1]" and "/p". A
    // source with no colon or nothing before it names no host.
    qsizetype colon = -1;
    if (source.startsWith('[')) {
        const qsizetype close = source.indexOf(']');
        if (close < 0 || close + 1 >= source.size() || source[close + 1] != ':')
            return std::nullopt;
        colon = close + 1;
    } else {
        colon = source.indexOf(':');
    }
    if (colon <= 0)
        return std::nullopt;
    return std::pair{source.first(colon).toByteArray(), source.sliced(colon + 1).toByteArray()};
}

// Takes the brackets off an IPv6 host before giving it to QUrl, and returns none when the host is
// empty or QUrl refuses it.
std::optional<QString> urlFrom(const QString &scheme, QByteArrayView host, QByteArrayView path) {
    QByteArray h = host.toByteArray();
    if (h.startsWith('[') && h.endsWith(']'))
        h = h.mid(1, h.size() - 2);
    if (h.isEmpty())
        return std::nullopt;
    QUrl url;
    url.setScheme(scheme);
    url.setHost(text(h));
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    // A URL with a host needs a path that starts with a slash, or QUrl treats it as invalid; an
    // empty path becomes "/".
    QString p = text(path);
    if (!p.startsWith(u'/'))
        p.prepend(u'/');
    url.setPath(p);
    return url.toString(QUrl::FullyEncoded);
}

} // namespace

// Works in a single pass, so decoded bytes are not looked at again: "\134040" becomes the four
// characters "\040" and not a space. An incomplete escape is copied as it stands.
QByteArray unescapeMountField(QByteArrayView field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], d = field[i + 3];
            // The first digit stops at 3 so that the value fits one byte, "\377" being 255. For
            // "\040" the sum is 0, 4 << 3 and 0, which is 32, a space.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && d >= '0' && d <= '7') {
                out.append(char(((a - '0') << 6) | ((b - '0') << 3) | (d - '0')));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

// pread() with its own offset leaves the descriptor's position alone, so the same descriptor can
// be read again without a seek. An interrupted read is repeated; another error ends the loop like
// the end of the file, with what was read so far.
QByteArray readMountInfo(int fd) {
    QByteArray text;
    char buffer[16384];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, n);
        offset += n;
    }
    return text;
}

// Fields are split first and unescaped afterwards; the other way round, a space in a mount point
// would break the line into wrong fields.
std::vector<MountEntry> parseMountInfo(QByteArrayView text) {
    std::vector<MountEntry> table;
    for (const QByteArray &line : text.toByteArray().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        // id parent major:minor root mount-point options [optional…] - type source [super-options]
        qsizetype dash = -1;
        // The number of optional fields varies, so the dash has to be searched for. In "41 28 8:17
        // / /media/usb rw shared:9 - vfat /dev/sdb1 rw" it is field 7, which puts the type at 8,
        // the source at 9 and the super options at 10.
        for (qsizetype i = 6; i < f.size(); ++i) {
            if (f[i] == "-") {
                dash = i;
                break;
            }
        }
        // A dash at 6 or later also guarantees that fields 0 to 5 exist for the reads below. The
        // empty piece after the final newline is dropped here.
        if (dash < 0 || f.size() < dash + 3)
            continue;
        const auto id = number(f[0]);
        const auto parent = number(f[1]);
        const qsizetype colon = f[2].indexOf(':');
        if (!id || !parent || colon <= 0)
            continue;
        const auto major = number(f[2].first(colon));
        const auto minor = number(f[2].sliced(colon + 1));
        if (!major || !minor || !f[4].startsWith('/') || f[dash + 1].isEmpty())
            continue;
        MountEntry m;
        m.id = int(*id);
        m.parent = int(*parent);
        m.device = makedev(*major, *minor);
        m.root = unescapeMountField(f[3]);
        m.mountPoint = unescapeMountField(f[4]);
        m.type = unescapeMountField(f[dash + 1]);
        m.source = unescapeMountField(f[dash + 2]);
        if (f.size() > dash + 3)
            m.superOptions = unescapeMountField(f[dash + 3]);
        table.push_back(std::move(m));
    }
    return table;
}

// `root` and `network` are set whether or not the mount is shown: a hidden NFS share under /var
// still has `network` true.
MountClass classifyMount(const MountEntry &mount, QByteArrayView home) {
    MountClass c;
    c.root = mount.mountPoint == "/";
    c.network = isNetworkType(mount.type);
    for (const Rule &rule : kRules) {
        if (matches(rule, mount, home)) {
            c.shown = rule.shown;
            break;
        }
    }
    return c;
}

bool isNetworkType(QByteArrayView type) {
    if (type.startsWith("nfs"))
        return type != "nfsd"; // the NFS server's control file system
    return type == "cifs" || type == "smb3" || type == "fuse.sshfs" || type == "davfs" || type == "fuse.rclone";
}

// The dot in the prefix keeps "fusectl", a kernel control file system, from counting as a FUSE
// mount.
bool isFuseType(QByteArrayView type) { return type == "fuse" || type == "fuseblk" || type.startsWith("fuse."); }

// Names are matched exactly, so an unlisted type such as "ext4" comes back unchanged.
QString fsDisplayName(QByteArrayView type) {
    static const std::pair<const char *, const char *> names[] = {
        {"vfat", "FAT32"},         {"msdos", "FAT"},         {"exfat", "ExFAT"},       {"ntfs", "NTFS"},
        {"ntfs3", "NTFS"},         {"hfsplus", "Mac OS Extended"}, {"apfs", "APFS"},   {"iso9660", "ISO 9660"},
        {"udf", "UDF"},            {"btrfs", "Btrfs"},       {"xfs", "XFS"},           {"f2fs", "F2FS"},
        {"zfs", "ZFS"},            {"cifs", "SMB"},          {"smb3", "SMB"},          {"nfs", "NFS"},
        {"nfs4", "NFS"},           {"fuse.sshfs", "SFTP"},   {"davfs", "WebDAV"},      {"fuse.rclone", "rclone"},
    };
    for (const auto &[raw, shown] : names) {
        if (type == raw)
            return QString::fromLatin1(shown);
    }
    return text(type);
}

std::optional<QString> remoteUrl(const MountEntry &m) {
    const QByteArrayView type = m.type;
    if (type == "cifs" || type == "smb3") {
        // "//server/share/folder"; mount.cifs also takes backslashes.
        QByteArray source = m.source;
        source.replace('\\', '/');
        if (!source.startsWith("//"))
            return std::nullopt;
        // For "//nas/photos" the rest is "nas/photos" with its slash at 3, giving host "nas" and
        // path "/photos". Without a slash, all of it is the host.
        const QByteArray rest = source.sliced(2);
        const qsizetype slash = rest.indexOf('/');
        return urlFrom(QStringLiteral("smb"), slash < 0 ? rest : rest.first(slash),
                       slash < 0 ? QByteArray() : rest.sliced(slash));
    }
    if (type.startsWith("nfs") && isNetworkType(type)) {
        const auto parts = hostAndPath(m.source);
        if (!parts)
            return std::nullopt;
        return urlFrom(QStringLiteral("nfs"), parts->first, parts->second);
    }
    if (type == "fuse.sshfs") {
        // "[user@]host:[path]"; the user stays out of the URL.
        QByteArrayView source = m.source;
        // An '@' marks a user only before the first colon and bracket. "owner@nas:/p" has it at 5,
        // ahead of the colon at 9, and becomes "nas:/p"; in "nas:/a@b" it belongs to the path and
        // stays.
        const qsizetype at = source.indexOf('@');
        const qsizetype colon = source.indexOf(':');
        const qsizetype bracket = source.indexOf('[');
        if (at >= 0 && (colon < 0 || at < colon) && (bracket < 0 || at < bracket))
            source = source.sliced(at + 1);
        const auto parts = hostAndPath(source);
        if (!parts)
            return std::nullopt;
        return urlFrom(QStringLiteral("sftp"), parts->first, parts->second);
    }
    if (type == "davfs") {
        QUrl url(text(m.source), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() ||
            (scheme != u"http" && scheme != u"https" && scheme != u"dav" && scheme != u"davs"))
            return std::nullopt;
        // Clears both user name and password, which a WebDAV source may carry.
        url.setUserInfo(QString());
        return url.toString(QUrl::FullyEncoded);
    }
    // fuse.rclone ends here too: it is a network type, but no URL is built for it.
    return std::nullopt;
}

// For "/mnt/usb/a", "/mnt/usb" with 8 bytes beats "/" with 1. The >= lets a later mount at the
// same point replace the earlier. The result points into `table` and is valid only while that
// vector is unchanged.
const MountEntry *mountHolding(const std::vector<MountEntry> &table, QByteArrayView path) {
    const MountEntry *best = nullptr;
    for (const MountEntry &m : table) {
        if (atOrUnder(path, m.mountPoint) && (!best || m.mountPoint.size() >= best->mountPoint.size()))
            best = &m;
    }
    return best;
}

} // namespace mv::host::volumes
