/*
 * Matches a source id to a discovered peer and settles how the copy signs in, then packs the peer,
 * sender name and optional pair into the destination.
 */
#include "app/state/devices/copy_to_peer.h"

namespace mv {

PeerSignIn peerSignIn(const QString &sourceId, const QList<Peer> &peers, const PeerCredentialMap &credentials) {
    PeerSignIn out;
    // Both early returns leave `step` at its default, `gone`: the id is of another kind, or its
    // peer is no longer in the list.
    if (!sourceId.startsWith(QLatin1String("peer:")))
        return out;
    const QString id = sourceId.mid(5);
    const auto found =
        std::find_if(peers.cbegin(), peers.cend(), [&](const Peer &p) { return p.id == id; });
    if (found == peers.cend())
        return out;
    out.peer = *found;
    out.pair = credentialsFor(credentials, *found);
    out.step = !out.pair && found->passwordRequired ? PeerSignIn::Step::ask : PeerSignIn::Step::send;
    return out;
}

PeerDestination peerDestination(const Peer &peer, const QString &senderName,
                                const std::optional<PeerCredentials> &pair) {
    PeerDestination d;
    d.peer = peer;
    d.senderName = senderName;
    if (pair) {
        d.user = pair->user;
        d.password = pair->password;
    }
    return d;
}

} // namespace mv
