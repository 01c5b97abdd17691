#pragma once

// The Routes tab: the saved destinations, the devices running Murnavelle nearby and
// the Apple devices connected here, each section rebuilt only when its own list
// changes (the nearby rows, which change often, are updated in place). Destinations are added, edited and removed from here; a nearby device
// becomes a new destination; a connected device opens in the Devices tab.

#include "app/services/explorer/camera_device.h"
#include "app/state/common/app_providers.h"
#include "app/ui/widgets/floating_button.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QScrollArea>
#include <QStringList>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QVBoxLayout;

namespace mv {

class IconButton;
class MacSystem;
class MonoLabel;
class SectionHeader;
class SwipeToDismissRow;
class TargetEditScreen;

class TargetsTab : public QWidget {
    Q_OBJECT
public:
    struct Deps {
        // Files sent to a destination; the app database's count when empty.
        std::function<QCoro::Task<std::int64_t>(QString)> countTransferred;
        // The cameras the host lists; none while not known. The default reads camerasProvider.
        std::function<std::optional<QList<CameraDevice>>()> cameras;
        // Answers the destination editor's folder pickers; the process's when none.
        MacSystem *system = nullptr;
    };

    // On the process's services.
    explicit TargetsTab(ProviderContainer &container);
    TargetsTab(ProviderContainer &container, Deps deps, QWidget *parent = nullptr);
    ~TargetsTab() override;

    bool showsEmptyState() const;
    FloatingButton *floatingButton() const { return m_fab; }
    IconButton *radarButton() const { return m_radar; }
    // The section views in list order ("saved", "nearby", "devices"), visible ones only.
    QStringList shownSections() const;
    // A section's count note ("2 routes", "1 device").
    QString sectionCount(const QString &section) const;
    QWidget *section(const QString &section) const;

    // What the rows and buttons do.
    void lookForDevices();
    void pushEditor(const std::function<TargetEditScreen *()> &make);
    void addDestination();
    void openTarget(const TransferTarget &target);
    void savePeer(const Peer &peer);
    void openAppleDevice(const AppleDevice &device);

private:
    void buildSaved();
    void buildNearby();
    void buildDevices();
    void updateBody();
    QWidget *targetRow(const TransferTarget &target);
    QWidget *peerRow(const Peer &peer);
    QWidget *appleDeviceRow(const AppleDevice &device);
    static QCoro::Task<> loadCount(QPointer<QWidget> label, std::function<QCoro::Task<std::int64_t>(QString)> count,
                                   QString targetId);
    static QCoro::Task<bool> confirmRemove(QPointer<TargetsTab> self, TransferTarget target);
    static QCoro::Task<> removeTarget(QPointer<TargetsTab> self, QString id);

    ProviderContainer &m_container;
    Deps m_deps;
    Watch<TargetsController> m_targets;
    Watch<StreamProvider<QList<Peer>>> m_peers;
    Watch<StreamProvider<QList<AppleDevice>>> m_devices;

    IconButton *m_radar;
    QWidget *m_empty;
    QWidget *m_list;
    QWidget *m_saved, *m_nearby, *m_connected;
    // A nearby device's row and the values it shows.
    struct NearbyRow {
        QPointer<QWidget> row;
        QStringList shown;
    };
    QHash<QString, NearbyRow> m_nearbyRows; // by peer id
    MonoLabel *m_nearbyCount = nullptr; // in the Nearby header, made with the first list
    QPointer<FloatingButton> m_fab;
    bool m_radarLogged = false;
};

} // namespace mv
