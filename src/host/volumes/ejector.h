#pragma once

#include "host/volumes/tool_runner.h"
#include "host/volumes/volume_queries.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>

#include <memory>
#include <optional>

namespace mv::host::volumes {

// Unmounts a volume and ejects its device: through UDisks2 when it knows the mount
// (unmount, then eject the drive, or power it off, or detach the disk image); a FUSE
// mount with fusermount3; any other with umount. The unmount waits as long as the
// device takes to write back what it holds, without blocking the event loop.
class Ejector {
public:
    Ejector(std::shared_ptr<const VolumeQueries> queries, std::shared_ptr<ToolRunner> tools, QDBusConnection systemBus);

    // None when the volume mounted at `path` was unmounted and ejected; else the
    // daemon's or the tool's own text of what went wrong.
    QCoro::Task<std::optional<QString>> eject(QByteArray path);

private:
    QCoro::Task<std::optional<QString>> unmountWithTool(QByteArray mountPoint, QByteArray type);

    std::shared_ptr<const VolumeQueries> m_queries;
    std::shared_ptr<ToolRunner> m_tools;
    QDBusConnection m_bus;
};

} // namespace mv::host::volumes
