/*
 * Builds the explorer's list of sources from cameras, volumes, peers, Apple devices and transfer
 * targets, and gives each source a backend that survives rebuilds. makeExplorerSources watches the
 * input providers; a rebuild copies their present values into a SourceInputs, which buildSources
 * turns into sources in a fixed order. The BackendCache shared by the rebuilds hands back the same
 * backend while its key stays the same, and drops those the latest list no longer uses. A password
 * typed for a peer goes into the credentials provider, changes that peer's key and so leads to a
 * new backend.
 */
#include "app/state/devices/source_registry.h"

#include "app/core/format.h"
#include "app/core/launch.h"
#include "app/core/platform_texts.h"
#include "app/services/explorer/camera_backend.h"
#include "app/services/explorer/iphone_wifi_backend.h"
#include "app/services/explorer/peer_backend.h"
#include "app/services/explorer/server_backend.h"
#include "app/services/explorer/volume_backend.h"
#include "app/services/explorer/volume_probe.h"
#include "app/services/platform/mac_system.h"
#include "app/services/service_interfaces.h"
#include "app/state/common/app_providers.h"
#include "clock/clock.h"

#include <QCryptographicHash>
#include <QStringList>

namespace mv {

namespace {

const QString kSourceSeparator = QStringLiteral(" · ");

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Stable within the process, which is all a key needs; the secret itself stays out.
QString digestOf(const QString &secret) {
    // The hash has 64 hex digits; the 32 kept are 128 bits, ample to tell one secret from another.
    return QString::fromLatin1(QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

// Makes a copy of its own, so the source doesn't depend on the device it was built from. A device
// without a ref gives null.
std::shared_ptr<const SourceRef> sharedRef(const std::optional<SourceRef> &ref) {
    if (!ref)
        return nullptr;
    return std::make_shared<const SourceRef>(*ref);
}

// The order decides: a locked device asks to be unlocked even when it is also marked ready. An
// empty text means that no note is needed.
QString cameraNote(const CameraDevice &c, bool phone) {
    if (c.locked)
        return QStringLiteral("Unlock %1 to see its photos.").arg(c.name);
    if (c.ready)
        return {};
    if (phone)
        return QStringLiteral("Waiting for %1. Unlock it, and tap Trust if it asks.").arg(c.name);
    return QStringLiteral("Reading %1…").arg(c.name);
}

// The first match wins: a network share with a DCIM folder still reads "Network share", and a
// removable card with one reads "Card", not "Drive".
QString volumeKindWord(const MountedVolume &v) {
    if (v.network)
        return QStringLiteral("Network share");
    if (v.probe && v.probe->dcim)
        return QStringLiteral("Card");
    if (v.removable || v.ejectable)
        return QStringLiteral("Drive");
    return QStringLiteral("Volume");
}

} // namespace

// Credentials count only for the host and port they were typed for. A peer that moves from port
// 8080 to 8081 under the same id gets none, so its password isn't offered at the new address. The
// old entry stays in the map and applies again if the peer comes back to 8080.
std::optional<PeerCredentials> credentialsFor(const PeerCredentialMap &map, const Peer &peer) {
    const auto found = map.constFind(peer.id);
    if (found == map.constEnd() || found->host != peer.host || found->port != peer.port)
        return std::nullopt;
    return *found;
}

PeerCredentialMap withCredentials(PeerCredentialMap map, const Peer &peer, const QString &user,
                                  const QString &password) {
    // The map came by value, so the caller's own is unchanged. There is one entry per peer id, and
    // a new one replaces the last, whatever address that was for.
    map.insert(peer.id, PeerCredentials{user, password, peer.host, peer.port});
    return map;
}

// Each maker builds a new backend on every call; reuse is left to BackendCache.
BackendMakers BackendMakers::real() {
    BackendMakers makers;
    makers.camera = [](const QString &id) { return std::make_shared<CameraBackend>(id); };
    makers.volume = [](const QString &root) { return std::make_shared<VolumeBackend>(root); };
    makers.peer = [](const Peer &peer, std::optional<QString> user, std::optional<QString> password) {
        return std::make_shared<PeerBackend>(peer, std::move(user), std::move(password));
    };
    makers.server = [](const TransferTarget &target) { return std::make_shared<ServerBackend>(target); };
    makers.wifi = [](const QString &udid) { return std::make_shared<IPhoneWifiBackend>(udid); };
    return makers;
}

// `make` runs only when the key is new. On a hit its arguments are ignored, so whatever should
// lead to a new backend has to be part of the key.
std::shared_ptr<ExplorerBackend> BackendCache::obtain(const QString &key,
                                                      const std::function<std::shared_ptr<ExplorerBackend>()> &make) {
    auto found = m_backends.constFind(key);
    if (found != m_backends.constEnd())
        return *found;
    std::shared_ptr<ExplorerBackend> made = make();
    m_backends.insert(key, made);
    return made;
}

// Removing an entry only gives up the cache's share: a backend that someone else still holds lives
// on until they let go.
void BackendCache::keepOnly(const QSet<QString> &keys) {
    m_backends.removeIf([&](const auto &entry) { return !keys.contains(entry.key()); });
}

// Editing the host, port, login, path or one of the two flags gives another key, and so a new
// backend at the next build. The name isn't part of it, so a rename keeps the connection's
// backend.
QString BackendCache::serverKey(const TransferTarget &t) {
    return QStringList{QStringLiteral("srv:") + t.id(), t.host(), QString::number(t.port()), t.username(),
                       digestOf(t.password()), digestOf(t.privateKey()), t.basePath(), boolText(t.useTls()),
                       boolText(t.passiveFtp())}
        .join(QLatin1Char('|'));
}

// Without credentials the key ends in "|null|null". A user who is really called "null" still gets
// another key, since the last field is then a 32-digit digest.
QString BackendCache::peerKey(const Peer &peer, const std::optional<PeerCredentials> &credentials) {
    const QString null = QStringLiteral("null");
    return QStringList{QStringLiteral("peer:") + peer.id, peer.host, QString::number(peer.port),
                       credentials ? credentials->user : null, credentials ? digestOf(credentials->password) : null}
        .join(QLatin1Char('|'));
}

QList<ExplorerSource> buildSources(const SourceInputs &in, BackendCache &cache) {
    QList<ExplorerSource> out;
    QSet<QString> used;
    const BackendMakers &make = cache.makers();
    // Notes the key as used before asking the cache. A backend taken from the cache directly would
    // be missing from `used` and be dropped by keepOnly at the end.
    const auto backend = [&](const QString &key, const std::function<std::shared_ptr<ExplorerBackend>()> &maker) {
        used.insert(key);
        return cache.obtain(key, maker);
    };

    // 1. Cameras and phones on a cable. A phone's own name comes from the device list:
    // the camera driver knows only the model.
    QHash<QString, QString> phoneNames;
    // Both this map and the lookups go through normalizeUdid, so that a UDID and a camera's serial
    // match however each is written. A blank name is passed over, which leaves the camera's own.
    for (const AppleDevice &d : in.appleDevices)
        if (d.name && !d.name->trimmed().isEmpty())
            phoneNames.insert(normalizeUdid(d.udid), *d.name);
    QSet<QString> cabledPhones;
    // Taken by value because a phone's name is overwritten below, before the source and its note
    // use it.
    for (CameraDevice c : in.cameras) {
        // Noted for every camera with a serial, even a locked or unread one: section 5 relies on
        // it to avoid listing the same phone twice.
        if (c.serial)
            cabledPhones.insert(normalizeUdid(*c.serial));
        const bool phone = c.isPhone();
        if (phone && c.serial)
            c.name = phoneNames.value(normalizeUdid(*c.serial), c.name);
        ExplorerSource s;
        s.id = QStringLiteral("cam:") + c.id;
        s.kind = SourceKind::camera;
        s.name = c.name;
        s.ref = sharedRef(c.ref());
        QStringList detail{c.kind.isEmpty() ? QStringLiteral("Camera") : c.kind};
        if (c.usb)
            detail << QStringLiteral("USB");
        // The count appears only once the device is ready, as in "Camera · USB · 12 items".
        if (c.ready && c.count)
            detail << formatCount(*c.count) + QStringLiteral(" items");
        s.detail = detail.join(kSourceSeparator);
        if (const QString note = cameraNote(c, phone); !note.isEmpty())
            s.note = note;
        s.ejectable = true;
        if (!phone)
            s.camera = c.name;
        s.isPhone = phone;
        const QString id = c.id;
        // The key is the source id alone, so the backend stays the same while the device goes from
        // locked to ready or its name changes.
        s.backend = backend(s.id, [&make, id] { return make.camera(id); });
        out.append(s);
    }

    // 2. Volumes: the start-up volume is the home folder.
    for (const MountedVolume &v : in.volumes) {
        ExplorerSource s;
        s.kind = SourceKind::volume;
        // The start-up volume gets the fixed id "vol:~" and points at the home folder, or at the
        // volume's own path when no home is known. It leaves the loop early, so it is never marked
        // ejectable or remote.
        if (v.root) {
            const QString home = in.home.value_or(v.path);
            s.id = QStringLiteral("vol:~");
            s.name = QStringLiteral("Home");
            s.ref = std::make_shared<const SourceRef>(FolderRef(home));
            s.detail = platform_texts::kThisComputer.toString();
            if (v.free)
                s.detail += kSourceSeparator + formatBytes(*v.free) + QStringLiteral(" free");
            s.backend = backend(s.id, [&make, home] { return make.volume(home); });
            out.append(s);
            continue;
        }
        s.id = QStringLiteral("vol:") + v.path;
        s.name = v.name;
        s.ref = sharedRef(v.ref());
        if (v.probe && v.probe->signature)
            s.camera = makerNames(*v.probe->signature);
        QStringList detail{volumeKindWord(v)};
        // Needs both numbers; with only one of them the space is left out.
        if (v.free && v.total)
            detail << formatBytes(*v.free) + QStringLiteral(" of ") + formatBytes(*v.total) + QStringLiteral(" free");
        if (v.fs)
            detail << *v.fs;
        s.detail = detail.join(kSourceSeparator);
        // A network share counts as ejectable even if the volume itself doesn't say so.
        s.ejectable = v.ejectable || v.network;
        s.remote = v.network;
        const QString root = v.path;
        s.backend = backend(s.id, [&make, root] { return make.volume(root); });
        out.append(s);
    }

    // 3. Peers, with the credentials typed for their current address.
    for (const Peer &p : in.peers) {
        const std::optional<PeerCredentials> credentials = credentialsFor(in.credentials, p);
        ExplorerSource s;
        s.id = QStringLiteral("peer:") + p.id;
        s.kind = SourceKind::peer;
        s.name = p.name;
        s.ref = std::make_shared<const SourceRef>(PeerRef(p.id));
        s.detail = p.platform + kSourceSeparator + p.host;
        s.isPhone = true;
        s.remote = true;
        std::optional<QString> user;
        std::optional<QString> password;
        if (credentials) {
            user = credentials->user;
            password = credentials->password;
        }
        // The source id stays "peer:<id>" while the backend's key also carries the address and
        // credentials. Typing a password therefore swaps the backend under the same source, and
        // the one made without it is dropped at the end of this build.
        s.backend = backend(BackendCache::peerKey(p, credentials),
                            [&make, p, user, password] { return make.peer(p, user, password); });
        out.append(s);
    }

    // 4. SFTP and FTP destinations with a host.
    for (const TransferTarget &t : in.targets) {
        // Targets of other kinds have no place in the explorer, and one without a host can't be
        // reached yet.
        if ((t.kind() != TargetKind::sftp && t.kind() != TargetKind::ftp) || t.host().isEmpty())
            continue;
        ExplorerSource s;
        s.id = QStringLiteral("srv:") + t.id();
        s.kind = SourceKind::server;
        s.name = t.name();
        s.ref = std::make_shared<const SourceRef>(ServerRef(t.id()));
        QStringList detail{label(t.kind()), t.host()};
        if (!t.basePath().isEmpty() && t.basePath() != QLatin1String("/"))
            detail << t.basePath();
        s.detail = detail.join(kSourceSeparator);
        s.remote = true;
        s.backend = backend(BackendCache::serverKey(t), [&make, t] { return make.server(t); });
        out.append(s);
    }

    // 5. Apple devices reached over Wi-Fi only (not on a cable, not listed as a camera).
    for (const AppleDevice &d : in.appleDevices) {
        // A phone on a cable that also answers over Wi-Fi is listed once, as a camera. The test
        // for a USB link covers a cabled phone that the camera list doesn't show: it gets no Wi-Fi
        // source either.
        if (cabledPhones.contains(normalizeUdid(d.udid)) || d.links.count(AppleLink::usb) ||
            !d.links.count(AppleLink::wifi))
            continue;
        ExplorerSource s;
        s.id = QStringLiteral("wifi:") + d.udid;
        s.kind = SourceKind::wifiOnly;
        s.name = d.displayName();
        s.ref = std::make_shared<const SourceRef>(AppleDeviceRef(d.udid));
        QStringList detail;
        if (const QString facts = d.detail(); !facts.isEmpty())
            detail << facts;
        detail << QStringLiteral("Wi-Fi");
        s.detail = detail.join(kSourceSeparator);
        s.isPhone = true;
        s.remote = true;
        const QString udid = d.udid;
        s.backend = backend(s.id, [&make, udid] { return make.wifi(udid); });
        out.append(s);
    }

    // Has to follow all five sections: run earlier, it would drop the backends of later sections,
    // and they would be made anew at every build.
    cache.keepOnly(used);
    return out;
}

namespace {

// A stream's list for a build: none yet counts as empty; an error before the first
// value fails the build.
template <typename T> QList<T> listOf(StreamProvider<QList<T>> &stream, const char *what) {
    const AsyncValue<QList<T>> &state = stream.state();
    if (state.hasValue())
        return *state.value;
    if (state.hasError())
        throw std::runtime_error(std::string(what) + ": " + state.error->toStdString());
    return {};
}

} // namespace

const Provider<StreamProvider<QList<CameraDevice>>> camerasProvider{
    [](ProviderContainer &) { return std::make_unique<StreamProvider<QList<CameraDevice>>>(watchCameras()); }};

const Provider<StreamProvider<QList<MountedVolume>>> volumesProvider{[](ProviderContainer &) {
    return std::make_unique<StreamProvider<QList<MountedVolume>>>(probedVolumes(watchVolumes(), Clock::system()));
}};

// Starts as an empty map; rememberPeerPassword replaces it as a whole.
const Provider<StateProvider<PeerCredentialMap>> peerCredentialsProvider{
    [](ProviderContainer &) { return std::make_unique<StateProvider<PeerCredentialMap>>(); }};

const Provider<FutureProvider<bool>> airDropAvailableProvider{[](ProviderContainer &) {
    return std::make_unique<FutureProvider<bool>>([] { return MacSystem::instance().airDropAvailable(); });
}};

std::unique_ptr<ComputedProvider<QList<ExplorerSource>>> makeExplorerSources(ProviderContainer &container,
                                                                            std::shared_ptr<BackendCache> cache) {
    auto cameras = container.watch(camerasProvider);
    auto volumes = container.watch(volumesProvider);
    auto peers = container.watch(peersProvider);
    auto apple = container.watch(appleDevicesProvider);
    auto credentials = container.watch(peerCredentialsProvider);
    auto targets = container.watch(targetsProvider);
    // The build function holds plain pointers, taken while the handles are still here. The handles
    // move into the provider only afterwards, since a moved-from one may be empty.
    auto provider = std::make_unique<ComputedProvider<QList<ExplorerSource>>>(
        [cameras = cameras.get(), volumes = volumes.get(), peers = peers.get(), apple = apple.get(),
         credentials = credentials.get(), targets = targets.get(), cache] {
            SourceInputs in;
            in.cameras = listOf(*cameras, "cameras");
            in.volumes = listOf(*volumes, "volumes");
            in.peers = listOf(*peers, "peers");
            in.appleDevices = listOf(*apple, "Apple devices");
            in.credentials = credentials->state();
            in.targets = targets->state();
            // Read again at each build. When HOME is unset, `home` stays empty and buildSources
            // falls back to the start-up volume's path.
            if (qEnvironmentVariableIsSet("HOME"))
                in.home = qEnvironmentVariable("HOME");
            return buildSources(in, *cache);
        });
    provider->watchInput(std::move(cameras));
    provider->watchInput(std::move(volumes));
    provider->watchInput(std::move(peers));
    provider->watchInput(std::move(apple));
    provider->watchInput(std::move(credentials));
    provider->watchInput(std::move(targets));
    // The first build comes after the six inputs have been handed over.
    provider->rebuild();
    return provider;
}

// The cache is made along with the provider and kept by its build function, so separate containers
// don't share backends.
const Provider<ComputedProvider<QList<ExplorerSource>>> explorerSourcesProvider{[](ProviderContainer &container) {
    return makeExplorerSources(container, std::make_shared<BackendCache>());
}};

// The container is used only before the wait; after it, only the guarded pointer is touched, so
// the container may be gone by then.
QCoro::Task<> refreshDevices(ProviderContainer &container) {
    container.read(camerasProvider).invalidate();
    container.read(volumesProvider).invalidate();
    // Asked first so that a refresh doesn't create the Apple device provider when nothing has used
    // it.
    if (container.exists(&appleDevicesProvider))
        container.read(appleDevicesProvider).invalidate();
    // The slot is read before waiting: the probe goes to the discovery the refresh began with.
    PeerDiscoveryApi *discovery = peerDiscoverySlot();
    if (!discovery)
        co_return;
    // Turns null if the discovery is destroyed during the wait, in which case the probe is
    // skipped.
    QPointer<PeerDiscoveryApi> guard(discovery);
    QCoro::Task<> reading = discovery->refreshInterfaces();
    co_await std::move(reading);
    if (guard)
        guard->probe();
}

// Strips the 5 characters of "peer:" ("peer:a7" gives "a7") and looks the peer up in the present
// list, because credentials are stored with its current host and port. Returns false, with the
// credentials untouched, for another kind of source, when no peer list has come yet, or when the
// peer is no longer in it.
bool rememberPeerPassword(ProviderContainer &container, const QString &sourceId, const QString &user,
                          const QString &password) {
    if (!sourceId.startsWith(QLatin1String("peer:")))
        return false;
    const QString id = sourceId.mid(5);
    const AsyncValue<QList<Peer>> &peers = container.read(peersProvider).state();
    if (!peers.hasValue())
        return false;
    for (const Peer &peer : *peers.value) {
        if (peer.id != id)
            continue;
        auto &credentials = container.read(peerCredentialsProvider);
        // Setting the new map is what reaches the explorer's list: it watches this provider, and
        // its next build finds the credentials and makes the peer's backend with them.
        credentials.set(withCredentials(credentials.state(), peer, user, password));
        return true;
    }
    return false;
}

} // namespace mv
