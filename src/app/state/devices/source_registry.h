#pragma once

#include "app/core/providers.h"
#include "app/data/models/transfer_target.h"
#include "app/services/discovery/peer.h"
#include "app/services/explorer/camera_device.h"
#include "app/services/explorer/explorer_source.h"
#include "app/services/explorer/mounted_volume.h"
#include "app/services/platform/apple_device.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace mv {

class ExplorerBackend;

// What the user typed into a peer's password prompt, and the address it was typed
// for: a pair is only ever given to the peer at that address.
struct PeerCredentials {
    QString user;
    QString password;
    QString host;
    int port = 0;
    friend bool operator==(const PeerCredentials &, const PeerCredentials &) = default;
};
// By peer id; in memory only, empty at each launch.
using PeerCredentialMap = QMap<QString, PeerCredentials>;

// The pair for `peer` when it was typed for the address the peer has now.
std::optional<PeerCredentials> credentialsFor(const PeerCredentialMap &map, const Peer &peer);
// A copy of `map` with the pair for `peer` (at its current address) set.
PeerCredentialMap withCredentials(PeerCredentialMap map, const Peer &peer, const QString &user,
                                  const QString &password);

// How each group's backend is made; the defaults make the real ones. Making one does
// no I/O.
struct BackendMakers {
    std::function<std::shared_ptr<ExplorerBackend>(const QString &cameraId)> camera;
    std::function<std::shared_ptr<ExplorerBackend>(const QString &root)> volume;
    std::function<std::shared_ptr<ExplorerBackend>(const Peer &, std::optional<QString> user,
                                                   std::optional<QString> password)>
        peer;
    std::function<std::shared_ptr<ExplorerBackend>(const TransferTarget &)> server;
    std::function<std::shared_ptr<ExplorerBackend>(const QString &udid)> wifi;

    static BackendMakers real();
};

// One backend per connection key. Each build keeps the backends of the keys it
// produced and drops the others; a dropped backend lives on with whoever still holds
// it (a copy, an open browser) and goes with the last of them.
class BackendCache {
public:
    explicit BackendCache(BackendMakers makers = BackendMakers::real()) : m_makers(std::move(makers)) {}

    const BackendMakers &makers() const { return m_makers; }
    std::shared_ptr<ExplorerBackend> obtain(const QString &key,
                                            const std::function<std::shared_ptr<ExplorerBackend>()> &make);
    void keepOnly(const QSet<QString> &keys);
    std::shared_ptr<ExplorerBackend> find(const QString &key) const { return m_backends.value(key); }
    QStringList keys() const { return m_backends.keys(); }

    // The connection key of a server destination: every setting that reaches the
    // connection, the secrets as digests (the key is never shown or stored).
    static QString serverKey(const TransferTarget &target);
    static QString peerKey(const Peer &peer, const std::optional<PeerCredentials> &credentials);

private:
    BackendMakers m_makers;
    QHash<QString, std::shared_ptr<ExplorerBackend>> m_backends;
};

// One consistent snapshot of everything the source list is built from.
struct SourceInputs {
    QList<CameraDevice> cameras;
    QList<MountedVolume> volumes; // probed (see probedVolumes)
    QList<Peer> peers;
    QList<TransferTarget> targets;
    QList<AppleDevice> appleDevices;
    PeerCredentialMap credentials;
    std::optional<QString> home; // the HOME variable; none when it is not set
};

// The source list: cameras, volumes (the home folder first where it stands), peers,
// server destinations, Wi-Fi-only phones, each group in its input's order. Reads
// nothing but its inputs; the cache is left with this list's backends only.
QList<ExplorerSource> buildSources(const SourceInputs &inputs, BackendCache &cache);

// The live lists the registry is built from.
extern const Provider<StreamProvider<QList<CameraDevice>>> camerasProvider;
extern const Provider<StreamProvider<QList<MountedVolume>>> volumesProvider;
extern const Provider<StateProvider<PeerCredentialMap>> peerCredentialsProvider;
// Whether the host can share through AirDrop; false on no answer or an error.
extern const Provider<FutureProvider<bool>> airDropAvailableProvider;

// The registry's provider over `container`'s inputs (explorerSourcesProvider makes
// it this way), with its own backend cache.
std::unique_ptr<ComputedProvider<QList<ExplorerSource>>> makeExplorerSources(ProviderContainer &container,
                                                                            std::shared_ptr<BackendCache> cache);

// A device screen's refresh: the camera, volume and Apple-device lists read anew,
// the network interfaces re-read, then peers asked to announce themselves.
QCoro::Task<> refreshDevices(ProviderContainer &container);

// Keeps the pair typed into the sign-in prompt of the peer source `sourceId` for the
// peer discovered now, at its current address; false (nothing kept) when no peer of
// that id is discovered now.
bool rememberPeerPassword(ProviderContainer &container, const QString &sourceId, const QString &user,
                          const QString &password);

} // namespace mv
