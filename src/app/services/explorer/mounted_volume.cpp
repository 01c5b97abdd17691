#include "app/services/explorer/mounted_volume.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/services/platform/apple_device.h"
#include "app/services/platform/mac_system.h"

#include <QDir>

#include <memory>

namespace mv {

namespace {

std::optional<QString> optionalText(const Value &map, const char *key)
{
    if (const QString *s = map[key].string())
        return *s;
    return std::nullopt;
}

bool flag(const Value &map, const char *key) { return map[key].boolean().value_or(false); }

} // namespace

MountedVolume MountedVolume::fromMap(const Value &entry)
{
    const QString *path = entry["path"].string();
    const QString *name = entry["name"].string();
    if (!path || !name)
        throw BadHostValue("volume list: an entry without a text \"path\" and \"name\": " +
                           entry.debugString().toStdString());
    MountedVolume v;
    v.path = *path;
    v.name = *name;
    v.uuid = optionalText(entry, "uuid");
    v.removable = flag(entry, "removable");
    v.ejectable = flag(entry, "ejectable");
    v.network = flag(entry, "network");
    v.root = flag(entry, "root");
    v.total = entry["total"].integer();
    v.free = entry["free"].integer();
    v.fs = optionalText(entry, "fs");
    v.remote = optionalText(entry, "remote");
    return v;
}

std::optional<QString> MountedVolume::cardSignature() const
{
    const QDir dcim(QDir(path).filePath(QStringLiteral("DCIM")));
    if (!dcim.exists())
        return std::nullopt;
    const QStringList folders = dcim.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
    return dcimSignature(folders);
}

std::optional<SourceRef> MountedVolume::ref() const
{
    if (network && remote)
        return ShareRef(*remote);
    if (uuid)
        return VolumeRef(*uuid);
    if (std::optional<QString> signature = cardSignature())
        return CardRef(*signature);
    return std::nullopt;
}

namespace {

using VolumesProvider = StreamProvider<QList<MountedVolume>>;

QList<MountedVolume> volumesFrom(const ValueList &entries)
{
    QList<MountedVolume> list;
    list.reserve(static_cast<qsizetype>(entries.size()));
    for (const Value &entry : entries)
        list << MountedVolume::fromMap(entry);
    return list;
}

// The subscription: alive while the provider listens. One reading at a time; events
// during a reading ask for one more after it, so an older answer is never published
// after a newer one.
class VolumeWatch : public QObject {
public:
    struct State {
        MacSystem *system = nullptr;
        VolumesProvider *provider = nullptr;
        bool alive = true;
        bool reading = false;
        bool again = false;
        bool ended = false; // a reading failed: the stream is over
    };

    VolumeWatch(MacSystem &system, VolumesProvider &provider) : m_state(std::make_shared<State>())
    {
        m_state->system = &system;
        m_state->provider = &provider;
        // Subscribed before the first reading: a change during it is not missed.
        connect(&system, &MacSystem::event, this, [this](const Value &event) {
            const QString *type = event["type"].string();
            if (type && *type == QLatin1String("volumes"))
                read(m_state);
        });
        read(m_state);
    }
    ~VolumeWatch() override { m_state->alive = false; }

private:
    static void read(const std::shared_ptr<State> &state)
    {
        if (state->ended)
            return;
        if (state->reading) {
            state->again = true;
            return;
        }
        state->reading = true;
        launch(readLoop(state), QStringLiteral("volumes"));
    }

    static QCoro::Task<> readLoop(std::shared_ptr<State> state)
    {
        do {
            state->again = false;
            QList<MountedVolume> list;
            std::optional<QString> error;
            try {
                QCoro::Task<ValueList> call = state->system->invokeList(QStringLiteral("volume.list"));
                ValueList entries = co_await std::move(call);
                list = volumesFrom(entries);
            } catch (...) {
                error = describeError(std::current_exception());
            }
            if (!state->alive)
                co_return;
            if (error) {
                state->ended = true;
                state->provider->fail(*error);
                co_return;
            }
            state->provider->push(list);
            if (!state->alive)
                co_return;
        } while (state->again);
        state->reading = false;
    }

    std::shared_ptr<State> m_state;
};

} // namespace

VolumesProvider::Subscribe watchVolumes(MacSystem &system)
{
    return [&system](VolumesProvider &provider) -> std::unique_ptr<QObject> {
        return std::make_unique<VolumeWatch>(system, provider);
    };
}

VolumesProvider::Subscribe watchVolumes() { return watchVolumes(MacSystem::instance()); }

} // namespace mv
