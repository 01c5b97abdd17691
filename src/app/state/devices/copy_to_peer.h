#pragma once

// Copying to another device running the app: which peer a menu row means, and the
// sign-in it gets. A stored pair goes only to the peer at the address it was typed
// for, and then always, needed or not; without one, a peer that requires a
// password is asked for one; otherwise the copy goes without.

#include "app/services/explorer/copy_state.h"
#include "app/state/devices/source_registry.h"

#include <optional>

namespace mv {

struct PeerSignIn {
    enum class Step { gone, send, ask };
    Step step = Step::gone;
    Peer peer;
    std::optional<PeerCredentials> pair; // for `send`
};

// The first discovered peer whose id is the source's without "peer:".
PeerSignIn peerSignIn(const QString &sourceId, const QList<Peer> &peers, const PeerCredentialMap &credentials);

PeerDestination peerDestination(const Peer &peer, const QString &senderName,
                                const std::optional<PeerCredentials> &pair);

} // namespace mv
