/*
 * Answers questions about mounted volumes from the mount table, block-device facts and statvfs. A
 * listing passes each mount through classifyMount and turns the shown ones into maps with entry().
 * Questions about a path first go through resolve(), which walks it piece by piece, and then ask
 * which mount holds the place reached. File-system calls on a network mount go through
 * Deadline::run, whose empty result means the limit passed. No result is kept between calls, so
 * the methods share only the fixed m_system.
 */
#include "host/volumes/volume_queries.h"

#include "host/volumes/deadline.h"
#include "host/volumes/device_facts.h"
#include "photolib/native_name.h"

#include <QList>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>

namespace mv::host::volumes {
namespace {

using photolib::nameFromNative;

// Reads in chunks to the end, because files under /proc report a size of 0 and cannot be measured
// first. A failed open gives an empty array; a read error gives whatever came before it.
QByteArray readWhole(const QByteArray &path) {
    QByteArray out;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    ::close(fd);
    return out;
}

struct Space {
    qint64 total = 0;
    qint64 free = 0;
};

// Both counts are in units of f_frsize: 1000 blocks of 4096 bytes make 4096000. f_bavail leaves
// out the blocks reserved for root, so `free` can be less than what is unused.
std::optional<Space> spaceAt(const QByteArray &path) {
    struct statvfs st {};
    if (::statvfs(path.constData(), &st) != 0)
        return std::nullopt;
    return Space{qint64(st.f_blocks) * qint64(st.f_frsize), qint64(st.f_bavail) * qint64(st.f_frsize)};
}

// What one look at a path found.
struct Look {
    bool exists = false;
    bool folder = false;
    std::optional<QByteArray> link; // where a symbolic link leads
};

// lstat does not follow a final link, so the look stays on the mount of `path` itself. resolve()
// can then check which mount the target lies on before touching it.
Look lookAt(const QByteArray &path) {
    Look look;
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return look;
    look.exists = true;
    look.folder = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(path.constData(), target.data(), std::size_t(target.size()));
        // readlink cuts a long target without an error, so a completely filled buffer may hold
        // only part of it. Such a link is treated as missing rather than followed to a wrong
        // place.
        if (n <= 0 || n >= target.size())
            look.exists = false;
        else
            look.link = target.left(n);
    }
    return look;
}

// "/media/usb" gives "/media"; "/media" has its only slash at 0 and gives "/", as "/" itself does.
QByteArray parentOf(const QByteArray &path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

} // namespace

QByteArray cleanAbsolute(QByteArrayView path) {
    QByteArray full;
    if (path.startsWith('/')) {
        full = path.toByteArray();
    } else {
        char cwd[PATH_MAX];
        full = ::getcwd(cwd, sizeof cwd) ? QByteArray(cwd) + '/' + path.toByteArray() : '/' + path.toByteArray();
    }
    QList<QByteArray> parts;
    for (const QByteArray &part : full.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        // Works on the text alone, and ".." at the root is dropped: "/a/../../b" becomes "/b".
        // Where "a" is a link, resolve() can give a different answer, since it follows the link
        // first.
        if (part == "..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    return '/' + parts.join('/');
}

std::vector<MountEntry> VolumeQueries::mounts() const { return parseMountInfo(readWhole(m_system.mountInfoPath)); }

QString VolumeQueries::nameOf(const MountEntry &mount, const std::optional<QString> &label) const {
    if (label)
        return *label;
    if (mount.mountPoint == "/")
        return QStringLiteral("/");
    return nameFromNative(mount.mountPoint.mid(mount.mountPoint.lastIndexOf('/') + 1));
}

ValueMap VolumeQueries::entry(const MountEntry &mount, const MountClass &cls) const {
    DeviceFacts facts;
    // For a network mount, or without a device database, the facts keep their defaults and the
    // name comes from the mount point.
    if (!cls.network && m_system.devices) {
        if (const std::optional<dev_t> device = blockDeviceOf(mount.device, mount.source, m_system.sysfsRoot))
            facts = deviceFacts(*device, *m_system.devices, m_system.sysfsRoot);
    }
    std::optional<Space> space;
    if (cls.network) {
        // Two optionals are nested here: the outer is empty when the limit passed, the inner when
        // statvfs failed. value_or folds both into "no space known", and the entry then leaves out
        // "total" and "free".
        space = Deadline::run<std::optional<Space>>(mount.mountPoint, m_system.networkLimit,
                                                    [path = mount.mountPoint] { return spaceAt(path); })
                    .value_or(std::nullopt);
    } else {
        space = spaceAt(mount.mountPoint);
    }
    // Keys in the order App's table has them; an absent value is left out, never null.
    ValueMap e{
        {"path", nameFromNative(mount.mountPoint)},
        {"name", nameOf(mount, facts.label)},
        {"removable", facts.removable},
        {"ejectable", facts.ejectable},
        {"internal", facts.internal},
        {"network", cls.network},
        {"root", cls.root},
    };
    if (facts.uuid)
        e.set("uuid", *facts.uuid);
    if (space) {
        e.set("total", space->total);
        e.set("free", space->free);
    }
    e.set("fs", fsDisplayName(mount.type));
    if (cls.network) {
        if (const std::optional<QString> remote = remoteUrl(mount))
            e.set("remote", *remote);
    }
    return e;
}

ValueList VolumeQueries::listVolumes() const {
    const QByteArray home = qgetenv("HOME");
    ValueList list;
    for (const MountEntry &m : mounts()) {
        const MountClass cls = classifyMount(m, home);
        if (cls.shown)
            list.push_back(entry(m, cls));
    }
    return list;
}

// Asks for no free space, so files being written do not make two pictures differ, and a network
// share is not touched with statvfs.
std::vector<ShownVolume> VolumeQueries::shownVolumes(const std::vector<MountEntry> &table) const {
    const QByteArray home = qgetenv("HOME");
    std::vector<ShownVolume> shown;
    for (const MountEntry &m : table) {
        const MountClass cls = classifyMount(m, home);
        if (!cls.shown)
            continue;
        std::optional<QString> label;
        if (!cls.network && m_system.devices) {
            if (const std::optional<dev_t> device = blockDeviceOf(m.device, m.source, m_system.sysfsRoot))
                label = deviceFacts(*device, *m_system.devices, m_system.sysfsRoot).label;
        }
        // Device, type and source are compared as well as the name, so another disk with the same
        // label at the same mount point still counts as a change.
        shown.push_back({m.mountPoint, m.device, m.type, m.source, nameOf(m, label)});
    }
    return shown;
}

VolumeQueries::Resolved VolumeQueries::resolve(const QByteArray &path, const std::vector<MountEntry> &table) const {
    // The kernel's own bound on links followed in one path.
    constexpr int kMaxLinks = 40;
    QByteArray full = path;
    if (!full.startsWith('/')) {
        char cwd[PATH_MAX];
        full = (::getcwd(cwd, sizeof cwd) ? QByteArray(cwd) : QByteArray()) + '/' + full;
    }
    std::deque<QByteArray> todo;
    for (const QByteArray &piece : full.split('/'))
        todo.push_back(piece);
    Resolved out;
    out.existing = "/";
    int links = 0;
    while (!todo.empty()) {
        const QByteArray piece = todo.front();
        todo.pop_front();
        if (piece.isEmpty() || piece == ".")
            continue;
        if (piece == "..") {
            // `existing` has no links left in it: its parent is the real one.
            out.existing = parentOf(out.existing);
            out.folder = true;
            continue;
        }
        const QByteArray next = out.existing == "/" ? '/' + piece : out.existing + '/' + piece;
        // The mount is found from the text and the table before the file system is touched, which
        // is what lets the limit cover even the first look at a share.
        const MountEntry *mount = mountHolding(table, next);
        std::optional<Look> look;
        if (mount && isNetworkType(mount->type))
            look = Deadline::run<Look>(mount->mountPoint, m_system.networkLimit, [next] { return lookAt(next); });
        else
            look = lookAt(next);
        if (!look) {
            out.answered = false;
            out.complete = false;
            return out;
        }
        // A missing piece and the 41st link end the walk alike: `existing` and `folder` keep
        // describing the last step that worked.
        if (!look->exists || (look->link && ++links > kMaxLinks)) {
            out.complete = false;
            return out;
        }
        if (look->link) {
            const QList<QByteArray> pieces = look->link->split('/');
            // Pushed to the front in reverse, so that the target's pieces come out in order and
            // ahead of the rest of the path: for "x/y", "y" goes in first and "x" on top of it.
            for (auto it = pieces.crbegin(); it != pieces.crend(); ++it)
                todo.push_front(*it);
            // A relative target continues from `existing`, the folder holding the link; an
            // absolute one starts again at the root.
            if (look->link->startsWith('/')) {
                out.existing = "/";
                out.folder = true;
            }
            continue;
        }
        out.existing = next;
        out.folder = look->folder;
    }
    return out;
}

ValueMap VolumeQueries::volumeInfo(const QByteArray &path) const {
    const std::vector<MountEntry> table = mounts();
    // The path itself, never a parent: a missing one has no volume.
    const Resolved resolved = resolve(path, table);
    if (!resolved.answered || !resolved.complete)
        return {};
    // Looked up by the resolved place, so a link on one volume leading to another reports the
    // volume it leads to.
    const MountEntry *holder = mountHolding(table, resolved.existing);
    if (!holder)
        return {};
    ValueMap info{{"root", nameFromNative(holder->mountPoint)}};
    if (m_system.devices) {
        if (const std::optional<dev_t> device = blockDeviceOf(holder->device, holder->source, m_system.sysfsRoot)) {
            if (const std::optional<QString> uuid = deviceFacts(*device, *m_system.devices, m_system.sysfsRoot).uuid)
                info.set("uuid", *uuid);
        }
    }
    return info;
}

std::optional<qint64> VolumeQueries::freeSpace(const QByteArray &path) const {
    const std::vector<MountEntry> table = mounts();
    // The nearest existing folder: a destination to be made answers for its parent.
    const Resolved resolved = resolve(path, table);
    // Only a missed limit gives up here. An incomplete path goes on: for "/mnt/usb/new/dir"
    // without "new", the space is taken at "/mnt/usb".
    if (!resolved.answered)
        return std::nullopt;
    const QByteArray at = resolved.existing;
    const MountEntry *mount = mountHolding(table, at);
    std::optional<Space> space;
    if (mount && isNetworkType(mount->type))
        space = Deadline::run<std::optional<Space>>(mount->mountPoint, m_system.networkLimit, [at] { return spaceAt(at); })
                    .value_or(std::nullopt);
    else
        space = spaceAt(at);
    if (!space)
        return std::nullopt;
    return space->free;
}

std::optional<QByteArray> VolumeQueries::nearestFolder(const QByteArray &path) const {
    const Resolved resolved = resolve(path, mounts());
    if (!resolved.answered)
        return std::nullopt;
    // The walk can end on a file: "/home/u/a.txt" then gives "/home/u". The parent needs no
    // further look, as `existing` was reached through it.
    return resolved.folder ? resolved.existing : parentOf(resolved.existing);
}

} // namespace mv::host::volumes
