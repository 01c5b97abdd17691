/*
 * Ejects a volume in a coroutine that suspends at each D-Bus call or tool run. eject() first finds
 * the path in the mount table, then asks UDisks2 for its objects and looks for the filesystem
 * mounted there. If one is found, the daemon unmounts it and then acts on its drive or loop
 * device; otherwise unmountWithTool() runs a command that only unmounts. The object listing is
 * taken once, before the unmount, and the later steps work from that snapshot. A failure at any
 * step ends the run with its text, and std::nullopt means success.
 */
#include "host/volumes/ejector.h"

#include "photolib/native_name.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QFile>
#include <QHash>
#include <QVariantMap>

namespace mv::host::volumes {
namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString kDrive = QStringLiteral("org.freedesktop.UDisks2.Drive");
const QString kLoop = QStringLiteral("org.freedesktop.UDisks2.Loop");

// Asking what UDisks2 knows is quick; an unmount, eject or power-off waits for the
// device to write back its cache, which on a slow stick takes minutes.
constexpr int kQueryTimeoutMs = 10'000;
constexpr int kActionTimeoutMs = 30 * 60'000;

using Interfaces = QHash<QString, QVariantMap>;
using Objects = QHash<QString, Interfaces>;

// The reply of ObjectManager.GetManagedObjects: a{oa{sa{sv}}}.
Objects managedObjects(const QDBusMessage &reply) {
    // An error reply or one of another shape gives an empty map. eject() then finds no filesystem
    // object and takes the command-line way, just as when UDisks2 does not know the mount.
    Objects objects;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return objects;
    const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
    if (arg.currentType() != QDBusArgument::MapType)
        return objects;
    // QDBusArgument is read like a stream: each begin needs its matching end, and the key of an
    // entry has to be taken before its value.
    arg.beginMap();
    while (!arg.atEnd()) {
        arg.beginMapEntry();
        QDBusObjectPath path;
        arg >> path;
        Interfaces interfaces;
        arg.beginMap();
        while (!arg.atEnd()) {
            arg.beginMapEntry();
            QString name;
            QVariantMap properties;
            arg >> name >> properties;
            arg.endMapEntry();
            interfaces.insert(name, properties);
        }
        arg.endMap();
        arg.endMapEntry();
        objects.insert(path.path(), interfaces);
    }
    arg.endMap();
    return objects;
}

// The mount points of a Filesystem: aay of NUL-terminated paths.
QList<QByteArray> mountPoints(const QVariant &value) {
    // An object without the property arrives here as an invalid QVariant, which does not convert,
    // so it counts as mounted nowhere.
    QList<QByteArray> out;
    if (!value.canConvert<QDBusArgument>())
        return out;
    const QDBusArgument arg = value.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QByteArray point;
        arg >> point;
        // With its NUL left on, "/media/usb" would never equal the same path from the mount table,
        // and the volume would seem unknown to UDisks2.
        while (point.endsWith('\0'))
            point.chop(1);
        out.append(point);
    }
    arg.endArray();
    return out;
}

// Empty when the property is missing or of another type. UDisks2 writes "/" for "no object", which
// passes through here and is tested by the caller.
QString objectPathOf(const QVariant &value) {
    if (value.canConvert<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return {};
}

// The parameters are taken by value because the coroutine outlives the caller's temporaries across
// the suspension. A timeout or a refused call comes back as an error message too, so callers have
// to look at the reply's type.
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QString path, QString interface, QString method, int timeoutMs) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
    if (method != QLatin1String("GetManagedObjects"))
        message << QVariantMap(); // the options every UDisks2 action takes
    QDBusPendingCall pending = bus.asyncCall(message, timeoutMs);
    QDBusMessage reply = co_await pending;
    co_return reply;
}

// An error without a message still yields its name, so a failure is not shown as blank text.
QString daemonText(const QDBusMessage &reply) {
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

// The object went with the device (a disk image detached on unmount): nothing to do.
bool objectGone(const QDBusMessage &reply) {
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface");
}

} // namespace

Ejector::Ejector(std::shared_ptr<const VolumeQueries> queries, std::shared_ptr<ToolRunner> tools,
                 QDBusConnection systemBus)
    : m_queries(std::move(queries)), m_tools(std::move(tools)), m_bus(std::move(systemBus)) {}

QCoro::Task<std::optional<QString>> Ejector::eject(QByteArray path) {
    const QByteArray point = cleanAbsolute(path);
    const std::vector<MountEntry> table = m_queries->mounts();
    const MountEntry *mount = nullptr;
    // There is no break: of several mounts stacked on one point the last one wins, which is the
    // one that hides the others. `mount` points into `table`, which lives in the coroutine frame.
    for (const MountEntry &m : table) {
        if (m.mountPoint == point)
            mount = &m;
    }
    // Only a volume itself is ejected: a folder inside one names no device, and the
    // root file system is never unmounted from here.
    if (!mount || point == "/")
        co_return QStringLiteral("%1 is not a mounted volume.").arg(photolib::nameFromNative(point));
    const QByteArray type = mount->type;

    QCoro::Task<QDBusMessage> asking = call(m_bus, QStringLiteral("/org/freedesktop/UDisks2"),
                                            QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                            QStringLiteral("GetManagedObjects"), kQueryTimeoutMs);
    const QDBusMessage listing = co_await std::move(asking);
    const Objects objects = managedObjects(listing);
    QString block;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        const auto fs = it.value().constFind(kFilesystem);
        if (fs != it.value().cend() && mountPoints(fs.value().value(QStringLiteral("MountPoints"))).contains(point)) {
            block = it.key();
            break;
        }
    }
    // UDisks2 did not answer or does not know the mount, so no device is named to eject and the
    // unmount is the whole job.
    if (block.isEmpty()) {
        QCoro::Task<std::optional<QString>> unmounting = unmountWithTool(point, type);
        std::optional<QString> failed = co_await std::move(unmounting);
        co_return failed;
    }

    QCoro::Task<QDBusMessage> unmounting = call(m_bus, block, kFilesystem, QStringLiteral("Unmount"), kActionTimeoutMs);
    const QDBusMessage unmounted = co_await std::move(unmounting);
    // A refused unmount, for a busy volume say, stops here, before anything is done to the drive.
    if (unmounted.type() != QDBusMessage::ReplyMessage)
        co_return daemonText(unmounted);

    const Interfaces &interfaces = objects.value(block);
    const QString drive = objectPathOf(interfaces.value(kBlock).value(QStringLiteral("Drive")));
    const QVariantMap driveProperties = objects.value(drive).value(kDrive);
    // Then the device: a drive is ejected, or else powered off when it can be; a disk
    // image is detached.
    QString target, interface, method;
    // A drive with neither property set leaves `method` empty, and the unmount alone then counts
    // as success. With Ejectable false and CanPowerOff true, PowerOff is called. The loop branch
    // is reached only when the block device names no known drive.
    if (!drive.isEmpty() && drive != u"/" && objects.value(drive).contains(kDrive)) {
        target = drive;
        interface = kDrive;
        if (driveProperties.value(QStringLiteral("Ejectable")).toBool())
            method = QStringLiteral("Eject");
        else if (driveProperties.value(QStringLiteral("CanPowerOff")).toBool())
            method = QStringLiteral("PowerOff");
    } else if (interfaces.contains(kLoop)) {
        target = block;
        interface = kLoop;
        method = QStringLiteral("Delete");
    }
    if (method.isEmpty())
        co_return std::nullopt;
    QCoro::Task<QDBusMessage> ejecting = call(m_bus, target, interface, method, kActionTimeoutMs);
    const QDBusMessage done = co_await std::move(ejecting);
    // A vanished object counts as success only for the loop device, which can go away with its
    // unmount; the same error from a drive is reported.
    if (done.type() == QDBusMessage::ReplyMessage || (interface == kLoop && objectGone(done)))
        co_return std::nullopt;
    co_return daemonText(done);
}

// Runs "fusermount3 -u <point>" for a FUSE type and "umount <point>" for the rest. A tool that
// cannot start, one that fails with text and one that fails silently each give a message of their
// own.
QCoro::Task<std::optional<QString>> Ejector::unmountWithTool(QByteArray mountPoint, QByteArray type) {
    const QString point = QFile::decodeName(mountPoint);
    const QString program = isFuseType(type) ? QStringLiteral("fusermount3") : QStringLiteral("umount");
    const QStringList arguments = isFuseType(type) ? QStringList{QStringLiteral("-u"), point} : QStringList{point};
    QCoro::Task<ToolRunner::Outcome> running = m_tools->run(program, arguments);
    const ToolRunner::Outcome outcome = co_await std::move(running);
    if (!outcome.started)
        co_return QStringLiteral("%1 could not be run: %2").arg(program, outcome.errorText);
    if (outcome.exitCode != 0) {
        if (outcome.errorText.isEmpty())
            co_return QStringLiteral("%1 ended with code %2").arg(program).arg(outcome.exitCode);
        co_return outcome.errorText;
    }
    co_return std::nullopt;
}

} // namespace mv::host::volumes
