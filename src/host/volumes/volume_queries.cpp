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

namespace mv::host::volumes {
namespace {

using photolib::nameFromNative;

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

std::optional<Space> spaceAt(const QByteArray &path) {
    struct statvfs st {};
    if (::statvfs(path.constData(), &st) != 0)
        return std::nullopt;
    return Space{qint64(st.f_blocks) * qint64(st.f_frsize), qint64(st.f_bavail) * qint64(st.f_frsize)};
}

std::optional<QByteArray> realPath(const QByteArray &path) {
    char *resolved = ::realpath(path.constData(), nullptr);
    if (!resolved)
        return std::nullopt;
    QByteArray out(resolved);
    ::free(resolved);
    return out;
}

bool exists(const QByteArray &path) {
    struct stat st {};
    return ::stat(path.constData(), &st) == 0;
}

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
    if (!cls.network && m_system.devices) {
        if (const std::optional<dev_t> device = blockDeviceOf(mount.device, mount.source, m_system.sysfsRoot))
            facts = deviceFacts(*device, *m_system.devices, m_system.sysfsRoot);
    }
    std::optional<Space> space;
    if (cls.network) {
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
        shown.push_back({m.mountPoint, m.device, m.type, m.source, nameOf(m, label)});
    }
    return shown;
}

ValueMap VolumeQueries::volumeInfo(const QByteArray &path) const {
    const std::vector<MountEntry> table = mounts();
    const QByteArray clean = cleanAbsolute(path);
    // By value: a call stuck on a dead share may outlive this object.
    auto look = [system = m_system, table, path]() -> ValueMap {
        // The path itself, never a parent: a missing one has no volume.
        if (!exists(path))
            return {};
        const std::optional<QByteArray> real = realPath(path);
        if (!real)
            return {};
        const MountEntry *holder = mountHolding(table, *real);
        if (!holder)
            return {};
        ValueMap info{{"root", nameFromNative(holder->mountPoint)}};
        if (system.devices) {
            if (const std::optional<dev_t> device = blockDeviceOf(holder->device, holder->source, system.sysfsRoot)) {
                if (const std::optional<QString> uuid = deviceFacts(*device, *system.devices, system.sysfsRoot).uuid)
                    info.set("uuid", *uuid);
            }
        }
        return info;
    };
    const MountEntry *lexical = mountHolding(table, clean);
    if (lexical && isNetworkType(lexical->type))
        return Deadline::run<ValueMap>(lexical->mountPoint, m_system.networkLimit, look).value_or(ValueMap());
    return look();
}

std::optional<qint64> VolumeQueries::freeSpace(const QByteArray &path) const {
    const QByteArray clean = cleanAbsolute(path);
    auto look = [clean]() -> std::optional<qint64> {
        // The nearest existing folder: a destination to be made answers for its parent.
        QByteArray at = clean;
        while (at != "/" && !exists(at))
            at = parentOf(at);
        const std::optional<Space> space = spaceAt(at);
        if (!space)
            return std::nullopt;
        return space->free;
    };
    const std::vector<MountEntry> table = mounts();
    const MountEntry *lexical = mountHolding(table, clean);
    if (lexical && isNetworkType(lexical->type))
        return Deadline::run<std::optional<qint64>>(lexical->mountPoint, m_system.networkLimit, look)
            .value_or(std::nullopt);
    return look();
}

} // namespace mv::host::volumes
