#pragma once

#include "app/data/models/transfer_target.h"
#include "app/services/discovery/peer.h"
#include "photolib/asset.h"

#include <QCoro/QCoroTask>

#include <functional>

class QWidget;

namespace mv {

class PeerDiscoveryApi;
class ProviderContainer;
class TransferEngine;

// What the send sheet works with; `system()` gives the process's.
struct SendSheetDeps {
    ProviderContainer *container = nullptr;
    TransferEngine *engine = nullptr;
    // Asked to probe for peers when the sheet opens; none while discovery is absent.
    std::function<PeerDiscoveryApi *()> discovery;
    // The destination editor's page, on a destination or (none) on a new route; empty
    // while this build has none.
    std::function<QWidget *(const std::optional<TransferTarget> &)> editor;
    static SendSheetDeps system();
};

// The destination a send to `peer` uses once, never saved.
TransferTarget peerTarget(const Peer &peer, const QString &password);

// Opens the draggable send sheet over `over`'s window for `assets` (nothing happens
// for none), after asking the network's devices to announce themselves. Picking a
// destination closes the sheet and starts the transfer unless one is running or
// paused; completes when the sheet has closed.
QCoro::Task<> showPickTargetSheet(QWidget *over, QString sourceName, QList<photolib::Asset> assets,
                                  SendSheetDeps deps = SendSheetDeps::system());

} // namespace mv
