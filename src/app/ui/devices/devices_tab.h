#pragma once

#include "app/services/explorer/copy_state.h"
#include "app/services/explorer/explorer_copier.h"
#include "app/services/explorer/explorer_entry.h"
#include "app/services/explorer/explorer_source.h"
#include "clock/clock.h"
#include "app/state/common/app_providers.h"
#include "app/ui/devices/device_browser.h"
#include "app/ui/widgets/painted.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace mv {

class AppBar;
class Appear;
class CopyBar;
class EmptyState;
class MacSystem;
class SourceList;

// Screens of later parts that the Devices tab shows; each is left out while empty.
struct DevicesHooks {
    // The panel of a running or finished ingest under the content; it asks for a
    // source to be ejected by its id.
    std::function<QWidget *(std::function<void(const QString &sourceId)> onEject)> ingestPanel;
    // Pages pushed on the root navigator: the ingest history, and one report.
    std::function<QWidget *()> history;
    std::function<QWidget *(const QString &jobId)> report;
    // "Ingest…" over a browser: the entries chosen and their source.
    std::function<void(QWidget *over, QList<ExplorerEntry> entries, ExplorerSource source)> ingestSheet;
};
DevicesHooks &devicesSlot();

// Asks the host to eject `source` unless something still reads from it; tells the
// user the outcome as a message over `context`'s window.
QCoro::Task<> ejectSource(QWidget *context, ProviderContainer &container, MacSystem &system, ExplorerSource source);

// The Devices tab: every source that can be read now and the remembered ones, the
// browser of the one chosen (beside the list from 720 wide, else as a page of its
// own), the bar of the device copy and the ingest panel.
class DevicesTab : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kWideFrom = 720;
    static constexpr int kListWidth = 232;

    struct Deps {
        MacSystem *system = nullptr; // the process's when null
        DevicesHooks hooks;          // the slot's when all empty
        DeviceBrowser::Deps browser;
        // The list's refresh; refreshDevices on the container when empty.
        std::function<QCoro::Task<>()> refresh;
    };

    explicit DevicesTab(ProviderContainer &container);
    DevicesTab(ProviderContainer &container, Deps deps, QWidget *parent = nullptr);
    ~DevicesTab() override;

    AppBar *bar() const { return m_bar; }
    SourceList *sourceList() const { return m_list; }
    bool wide() const { return m_wide; }
    // The browser beside the list (wide layout), else null.
    DeviceBrowser *browser() const { return m_browser; }
    // "Pick a device" beside the list while nothing is selected (wide layout).
    EmptyState *pickState() const;
    // Browsers pushed as pages (narrow layout) that are still open.
    QList<DeviceBrowser *> pushedBrowsers() const;
    // The copy bar while a copy state exists, else null.
    CopyBar *copyBar() const;
    bool copyBarShown() const;

    void select(const ExplorerSource &source);
    void forget(const ExplorerSource &source);
    void eject(const ExplorerSource &source);
    void ejectById(const QString &sourceId);
    void openHistory();
    void openReport(const QString &jobId);

protected:
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    // A crowded network changes the sources many times a second: the list follows
    // at most kSyncBurst changes at once and then one per kSyncInterval, the latest each time.
    static constexpr int kSyncBurst = 3;
    static constexpr std::chrono::milliseconds kSyncInterval{250};
    void syncSoon();
    void sync();
    void syncCopy();
    void applyLayout();
    void pushBrowser(const ExplorerSource &source);
    void pushPage(QWidget *page, const QString &title);
    QList<ExplorerSource> liveSources() const;
    QList<ExplorerSource> savedSources() const;
    std::optional<ExplorerSource> findSource(const QString &id) const;

    ProviderContainer &m_container;
    Deps m_deps;
    MacSystem *m_system;
    Watch<ComputedProvider<QList<ExplorerSource>>> m_sources;
    Watch<ComputedProvider<QList<ExplorerSource>>> m_saved;
    Watch<StateProvider<std::optional<QString>>> m_selected;
    Watch<ExplorerCopier> m_copier;
    AppBar *m_bar;
    SourceList *m_list;
    QWidget *m_divider;
    QWidget *m_side;
    QPointer<DeviceBrowser> m_browser;
    QPointer<EmptyState> m_pick;
    Appear *m_copyAppear;
    QPointer<CopyBar> m_copyBar;
    std::function<CopyBar *()> m_makeCopyBar;
    QList<QPointer<DeviceBrowser>> m_pushed;
    bool m_wide = true;
    // An id selected from outside (Home) that the narrow layout opens when next shown.
    bool m_openSelected = false;
    bool m_selecting = false;
    double m_syncTokens = kSyncBurst;
    std::int64_t m_syncRefilledMs = 0;
    std::shared_ptr<TimerHandle> m_syncTimer;
};

} // namespace mv
