#pragma once

#include "app/data/models/transfer_target.h"
#include "app/services/discovery/peer.h"
#include "app/state/common/app_providers.h"

#include <QScrollArea>

#include <functional>

namespace mv {

class AppRow;

// The send sheet's list: how many items go and over which network, a warning when
// cellular sending is off, the saved destinations, the devices found on the network
// and "Add a destination". It follows the destinations, peers, network status and
// settings; while sending is blocked, the destination and peer rows are dimmed and
// do nothing.
class PickTargetBody : public QScrollArea {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const TransferTarget &)> send;
        std::function<void(const Peer &)> sendToPeer;
        std::function<void()> addDestination;
    };
    PickTargetBody(ProviderContainer &container, qsizetype count, Actions actions, QWidget *parent = nullptr);

    static constexpr double kDimmed = 0.45;
    static QString cellularWarning();
    // The kind's tag on a destination row ("SFTP", "LOCAL", ...).
    static QString kindTag(TargetKind kind);

    bool blocked() const { return m_blocked; }
    QString countText() const;
    QString statusText() const { return m_status; }
    bool warningShown() const { return m_warning != nullptr; }
    const QList<AppRow *> &targetRows() const { return m_targetRows; }
    const QList<AppRow *> &peerRows() const { return m_peerRows; }
    AppRow *addRow() const { return m_addRow; }

private:
    void rebuild();

    ProviderContainer &m_container;
    qsizetype m_count;
    Actions m_actions;
    Watch<TargetsController> m_targets;
    Watch<StreamProvider<QList<Peer>>> m_peers;
    Watch<StreamProvider<NetStatus>> m_net;
    Watch<SettingsController> m_settings;
    bool m_blocked = false;
    QString m_status;
    QWidget *m_warning = nullptr;
    QList<AppRow *> m_targetRows, m_peerRows;
    AppRow *m_addRow = nullptr;
};

} // namespace mv
