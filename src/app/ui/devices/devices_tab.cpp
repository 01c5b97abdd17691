/*
 * Shows the sources that can be browsed in a list, with the selected one beside it when the tab is
 * wide or pushed as its own page when narrow. The watched providers drive it: changes to the
 * source lists go through syncSoon, which limits how often sync runs, while a new selection syncs
 * at once. sync refreshes the list, the pushed pages and the side pane from the same records.
 * m_openSelected remembers a selection made elsewhere until a narrow tab is visible and can push
 * it. Copy progress takes a separate path through syncCopy, and ejecting runs as a coroutine that
 * may outlast the window.
 */
#include "app/ui/devices/devices_tab.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/platform/mac_system.h"
#include "app/state/devices/eject_rule.h"
#include "app/state/devices/saved_devices.h"
#include "app/state/devices/source_registry.h"
#include "app/ui/devices/copy_bar.h"
#include "app/ui/devices/source_list.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/device_icons.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/module_notice.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/stock.h"
#include "app/ui/widgets/ui_clock.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

namespace mv {
namespace {

const QString kDevicesTabTag = QStringLiteral("devices");

// The widget has no parent yet; pushPage either passes it to the navigator or deletes it.
QWidget *notAvailable() {
    return new EmptyState(AppIcons::camera, QStringLiteral("Devices"), QStringLiteral("Not available in this build yet"),
                          nullptr, QStringLiteral("Murnavelle"));
}

// No state at all counts as not running, as does a copy that has finished but whose state is still
// held.
bool copyRunning(const std::optional<CopyState> &state) { return state && !state->finished; }

} // namespace

// One set of hooks for the process, made on first use and returned by reference so that it can be
// filled in from elsewhere. A tab copies it when constructed, so later changes do not reach a tab
// that already exists.
DevicesHooks &devicesSlot() {
    static DevicesHooks hooks;
    return hooks;
}

// The source is taken by value because the coroutine still needs its id and name after the
// suspension, when the caller's object may be gone.
QCoro::Task<> ejectSource(QWidget *context, ProviderContainer &container, MacSystem &system, ExplorerSource source) {
    // Guarded because the window can be destroyed while the reply is awaited; context itself is
    // not used after that point.
    QPointer<QWidget> window(context->window());
    const bool copying = copyRunning(container.read(explorerCopyProvider).state());
    // Checked before anything is sent, so a refused eject never reaches the system channel.
    if (!ejectAllowed(source.id, readIngestHold(container), copying)) {
        SnackBarHost::of(window)->show(QString::fromUtf16(kEjectRefused));
        co_return;
    }
    const EjectCall call = ejectCallFor(source);
    QString failure;
    try {
        QCoro::Task<MethodReply> asking =
            system.channel().invokeMethod(call.method, Value(ValueMap{{call.key, call.value}}));
        const MethodReply reply = co_await std::move(asking);
        if (reply.isError())
            failure = reply.message.isEmpty() ? reply.code : reply.message;
        else if (reply.isNotImplemented())
            failure = QStringLiteral("not supported here");
    } catch (...) {
        // An exception becomes failure text like an error reply, so both are logged and shown by
        // the same lines below.
        failure = describeError(std::current_exception());
    }
    if (failure.isEmpty())
        Log::i(kDevicesTabTag, QStringLiteral("ejected %1").arg(source.id));
    else
        Log::w(kDevicesTabTag, QStringLiteral("eject of %1 failed: %2").arg(source.id, failure));
    // The outcome has been logged by now; without a window there is just nowhere to show it.
    if (!window)
        co_return;
    if (failure.isEmpty())
        SnackBarHost::of(window)->show(source.name + QStringLiteral(" ejected"));
    else
        SnackBarHost::of(window)->show(QStringLiteral("Couldn\u2019t eject ") + source.name + QStringLiteral(": ") +
                                       failure);
}

DevicesTab::DevicesTab(ProviderContainer &container) : DevicesTab(container, Deps()) {}

DevicesTab::DevicesTab(ProviderContainer &container, Deps deps, QWidget *parent)
    : PaintedView(parent), m_container(container), m_deps(std::move(deps)),
      m_system(m_deps.system ? m_deps.system : &MacSystem::instance()) {
    setObjectName(QStringLiteral("devicesTab"));
    const DevicesHooks &h = m_deps.hooks;
    // The shared hooks are used only when none of the four was given. Passing even one keeps the
    // caller's set as it is, with the others empty.
    if (!h.ingestPanel && !h.history && !h.report && !h.ingestSheet)
        m_deps.hooks = devicesSlot();
    if (!m_deps.refresh)
        m_deps.refresh = [container = &m_container] { return refreshDevices(*container); };
    // This has to follow the choice of hooks above, since it copies whichever ingest sheet that
    // settled on.
    if (!m_deps.browser.ingestSheet)
        m_deps.browser.ingestSheet = m_deps.hooks.ingestSheet;
    if (!m_deps.browser.copy.system)
        m_deps.browser.copy.system = m_system;

    // Watched before the widgets are built, since the copy actions, the connections and the first
    // sync below all read these members.
    m_sources = m_container.watch(explorerSourcesProvider);
    m_saved = m_container.watch(savedSourcesProvider);
    m_selected = m_container.watch(selectedSourceProvider);
    m_copier = m_container.watch(explorerCopyProvider);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    m_bar = new AppBar(QStringLiteral("Devices"));
    m_bar->addAction(AppIcons::inbox, QStringLiteral("Ingest reports"), [this] { openHistory(); });
    col->addWidget(m_bar);
    // Without the device module no camera, card or phone is listed: said here, with the reason.
    col->addWidget(new ModuleNotice(m_container, deviceModuleNoticeProvider));

    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    SourceList::Actions actions;
    actions.onSelect = [this](const ExplorerSource &s) { select(s); };
    actions.onForget = [this](const ExplorerSource &s) { forget(s); };
    actions.onEject = [this](const ExplorerSource &s) { eject(s); };
    actions.refresh = m_deps.refresh;
    m_list = new SourceList(std::move(actions));
    row->addWidget(m_list);
    m_divider = new DividerLine(Qt::Vertical);
    row->addWidget(m_divider);
    m_side = new QWidget;
    auto *side = new QVBoxLayout(m_side);
    side->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_side, 1);
    col->addWidget(content, 1);

    CopyBar::Actions copy;
    ExplorerCopier *copier = m_copier.get();
    copy.cancel = [copier] { copier->cancel(); };
    copy.dismiss = [copier] { copier->dismiss(); };
    copy.reveal = [system = m_system](const QString &folder) {
        // The lambda is a temporary, and a coroutine does not keep its lambda's captures alive.
        // System and folder are therefore parameters, which are copied into the coroutine's frame
        // and survive the wait.
        launch([](MacSystem *system, QString folder) -> QCoro::Task<> {
            QCoro::Task<MethodReply> asking =
                system->channel().invokeMethod(QStringLiteral("file.reveal"), Value(ValueMap{{"path", folder}}));
            const MethodReply reply = co_await std::move(asking);
            if (reply.isError())
                Log::w(QStringLiteral("devices"), QStringLiteral("reveal failed: %1").arg(reply.message));
        }(system, folder),
               kDevicesTabTag);
    };
    // Kept as a factory because each appearance of the copy bar gets a new widget with the same
    // actions.
    m_makeCopyBar = [copy] { return new CopyBar(copy); };
    m_copyAppear = new Appear;
    col->addWidget(m_copyAppear);

    // The hook may return null, in which case no panel is added.
    if (m_deps.hooks.ingestPanel)
        if (QWidget *panel = m_deps.hooks.ingestPanel([this](const QString &id) { ejectById(id); }))
            col->addWidget(panel);

    connect(m_sources.get(), &ProviderBase::changed, this, &DevicesTab::syncSoon);
    connect(m_saved.get(), &ProviderBase::changed, this, &DevicesTab::syncSoon);
    connect(m_selected.get(), &ProviderBase::changed, this, [this] {
        // select() raises m_selecting around its own change, so only a choice made elsewhere is
        // marked to be opened here.
        if (!m_selecting && m_selected->state())
            m_openSelected = true;
        sync();
        // A visible narrow tab will get no show event for this change, so the handler is called
        // directly; it ignores its argument, which makes null acceptable.
        if (m_openSelected && !m_wide && isVisible())
            showEvent(nullptr);
    });
    connect(copier, &ProviderBase::changed, this, &DevicesTab::syncCopy);
    // An id chosen before the tab was made (Home's link) opens when it is first shown.
    m_openSelected = m_selected->state().has_value();
    // applyLayout runs before sync, so that the pane's visibility and the list's width are settled
    // before sync fills them.
    applyLayout();
    sync();
    syncCopy();
}

DevicesTab::~DevicesTab() = default;

CopyBar *DevicesTab::copyBar() const { return copyBarShown() ? m_copyBar.data() : nullptr; }

EmptyState *DevicesTab::pickState() const { return m_pick; }

QList<ExplorerSource> DevicesTab::liveSources() const { return m_sources->state(); }

QList<ExplorerSource> DevicesTab::savedSources() const { return m_saved->state(); }

// Live sources are searched first, so when an id is in both lists the live record wins over the
// saved one.
std::optional<ExplorerSource> DevicesTab::findSource(const QString &id) const {
    for (const ExplorerSource &s : liveSources())
        if (s.id == id)
            return s;
    for (const ExplorerSource &s : savedSources())
        if (s.id == id)
            return s;
    return std::nullopt;
}

QList<DeviceBrowser *> DevicesTab::pushedBrowsers() const {
    QList<DeviceBrowser *> out;
    for (const QPointer<DeviceBrowser> &b : m_pushed)
        if (b)
            out << b.data();
    return out;
}

// Both tests are needed: the bar must still exist and must still be what the Appear holds, so a
// bar on its way out does not count.
bool DevicesTab::copyBarShown() const { return m_copyBar && m_copyAppear->child() == m_copyBar; }

void DevicesTab::select(const ExplorerSource &source) {
    // The flag must cover the set call, because the change handler reads it to tell this choice
    // from one made elsewhere.
    m_selecting = true;
    m_selected->set(source.id);
    m_selecting = false;
    // Clears an older choice still waiting to be opened, which would otherwise push a second page.
    m_openSelected = false;
    if (!m_wide)
        pushBrowser(source);
}

void DevicesTab::forget(const ExplorerSource &source) {
    if (!source.isSaved())
        return;
    SavedDevicesController &saved = m_container.read(savedDevicesProvider);
    // The controller is given the id without its first six characters; the test above limits this
    // to saved sources.
    launch(saved.forget(source.id.mid(6)), kDevicesTabTag);
}

void DevicesTab::eject(const ExplorerSource &source) { launch(ejectSource(this, m_container, *m_system, source), kDevicesTabTag); }

void DevicesTab::ejectById(const QString &sourceId) {
    // Only live sources are searched, so an id that is merely saved, or is no longer present, does
    // nothing.
    for (const ExplorerSource &s : liveSources())
        if (s.id == sourceId) {
            eject(s);
            return;
        }
}

void DevicesTab::pushPage(QWidget *page, const QString &title) {
    Navigator *navigator = rootNavigator(this);
    // Without a navigator nobody would take the page over, so it is deleted here. Callers must not
    // use the page after this call unless they know a navigator exists.
    if (!navigator) {
        delete page;
        return;
    }
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(page, title);
    Q_UNUSED(pushed);
}

void DevicesTab::openHistory() {
    QWidget *page = m_deps.hooks.history ? m_deps.hooks.history() : nullptr;
    pushPage(page ? page : notAvailable(), QStringLiteral("Ingest reports"));
}

void DevicesTab::openReport(const QString &jobId) {
    QWidget *page = m_deps.hooks.report ? m_deps.hooks.report(jobId) : nullptr;
    pushPage(page ? page : notAvailable(), QStringLiteral("Ingest report"));
}

void DevicesTab::pushBrowser(const ExplorerSource &source) {
    // Tested before the browser is built, so pushPage does not have to delete it and m_pushed gets
    // no entry for a page that was never shown.
    if (!rootNavigator(this))
        return;
    auto *browser = new DeviceBrowser(m_container, source, m_deps.browser);
    // Entries whose page has been destroyed are dropped at each push, which keeps the list from
    // growing with every page opened.
    m_pushed.removeIf([](const QPointer<DeviceBrowser> &b) { return b.isNull(); });
    m_pushed << browser;
    pushPage(browser, source.name);
}

void DevicesTab::showEvent(QShowEvent *) {
    if (!m_openSelected || m_wide)
        return;
    // Cleared before the push, so one choice opens at most one page however often the tab is shown
    // again.
    m_openSelected = false;
    if (const std::optional<QString> &id = m_selected->state())
        if (const std::optional<ExplorerSource> source = findSource(*id))
            pushBrowser(*source);
}

void DevicesTab::resizeEvent(QResizeEvent *) {
    const bool wide = width() >= kWideFrom;
    // Work is done only when the width crosses kWideFrom; resizing within one layout leaves the
    // browser alone.
    if (wide == m_wide)
        return;
    m_wide = wide;
    applyLayout();
    sync();
}

void DevicesTab::applyLayout() {
    m_divider->setVisible(m_wide);
    m_side->setVisible(m_wide);
    if (m_wide) {
        m_list->setFixedWidth(kListWidth);
    } else {
        // setFixedWidth set both the minimum and the maximum, so both must be released for the
        // list to fill the narrow tab.
        m_list->setMinimumWidth(0);
        m_list->setMaximumWidth(QWIDGETSIZE_MAX);
        if (m_browser) {
            // A narrow tab has no side pane, so its browser is let go; sync builds a new one when
            // the tab is wide again.
            m_browser->deleteLater();
            m_browser = nullptr;
        }
    }
}

// Limits syncs with a store of tokens: each sync costs one, one comes back per kSyncInterval, and
// at most kSyncBurst are kept. A few changes after a quiet time are thus shown at once, while a
// steady stream is thinned out to one sync per interval.
void DevicesTab::syncSoon() {
    if (m_syncTimer && m_syncTimer->pending())
        return; // the sync due takes the latest lists
    UiClock &clock = UiClock::current();
    const std::int64_t now = clock.nowMs();
    // Part of an interval gives part of a token: if the interval were 200 ms, 50 ms would add
    // 0.25. The cap stops a long quiet time from storing up an unlimited burst.
    m_syncTokens = std::min<double>(kSyncBurst, m_syncTokens + double(now - m_syncRefilledMs) / double(kSyncInterval.count()));
    m_syncRefilledMs = now;
    if (m_syncTokens >= 1) {
        m_syncTokens -= 1;
        sync();
        return;
    }
    // Waits for the missing fraction, rounded up so that the timer does not fire early: with 0.25
    // tokens and an interval of 200 ms that is 150 ms. The callback comes back through syncSoon,
    // so the refill is counted and the token is still paid for.
    const auto wait = std::chrono::milliseconds(std::int64_t(std::ceil((1 - m_syncTokens) * double(kSyncInterval.count()))));
    m_syncTimer = clock.singleShot(wait, this, [this] { syncSoon(); });
}

void DevicesTab::sync() {
    const std::optional<QString> &id = m_selected->state();
    const std::optional<ExplorerSource> selected = id ? findSource(*id) : std::nullopt;
    // The list marks a selection only in the wide layout, where the browser for it is in view
    // alongside.
    m_list->set(liveSources(), savedSources(), m_wide && selected ? std::optional<QString>(selected->id) : std::nullopt);

    // A pushed page follows the live record of its source; one whose source went keeps what it had.
    for (const QPointer<DeviceBrowser> &b : std::as_const(m_pushed))
        if (b)
            if (const std::optional<ExplorerSource> now = findSource(b->state().source().id))
                b->setSource(*now);

    if (!m_wide)
        return;
    QLayout *side = m_side->layout();
    if (selected) {
        // The same source keeps its browser and merely receives the newer record; building another
        // would discard the browser's present state on each list change.
        if (m_browser && m_browser->state().source().id == selected->id) {
            m_browser->setSource(*selected);
            return;
        }
        if (m_browser)
            m_browser->deleteLater();
        if (m_pick)
            m_pick->deleteLater();
        m_browser = new DeviceBrowser(m_container, *selected, m_deps.browser);
        side->addWidget(m_browser);
        return;
    }
    if (m_browser) {
        // deleteLater acts only once control is back in the event loop, so the browser is hidden
        // now to leave the pane to the placeholder.
        m_browser->hide();
        m_browser->deleteLater();
        m_browser = nullptr;
    }
    if (!m_pick) {
        m_pick = new EmptyState(AppIcons::camera, QStringLiteral("Pick a device"),
                                QStringLiteral("Plug in an iPhone, a camera or a card reader, or open Murnavelle on a "
                                               "phone on this network. Everything it can read shows up on the left."),
                                nullptr, QStringLiteral("Devices"));
        m_pick->setObjectName(QStringLiteral("pickDevice"));
        side->addWidget(m_pick);
    }
}

void DevicesTab::syncCopy() {
    const std::optional<CopyState> &state = m_copier->state();
    if (state) {
        // Progress updates reuse the bar that is shown; a new one is made only when none is,
        // including while an earlier one is still shrinking away.
        if (!copyBarShown()) {
            m_copyBar = m_makeCopyBar();
            m_copyAppear->setChild(m_copyBar);
        }
        m_copyBar->setState(*state);
    } else if (copyBarShown()) {
        // The Appear lets the old bar go once it has shrunk away.
        m_copyAppear->setChild(nullptr);
        // Forgotten at once although the widget may still be animating, so that the next copy
        // state starts with a bar of its own.
        m_copyBar = nullptr;
    }
}

} // namespace mv
