/*
 * Shows three sections in one scrolling list, or an empty state in its place when all three are
 * hidden. Each watched provider has its own build method, which fills its section and sets its
 * visibility; updateBody then reads those visibilities, so it has to run after the build. Saved
 * and connected rows are remade in full, while nearby rows are kept by peer id. Row actions open
 * the editor through pushEditor, or select a source and switch tabs. Work that waits runs in
 * static coroutines, which hold guarded pointers because the tab or a row can be gone when they
 * resume.
 */
#include "app/ui/targets/targets_tab.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/data/db/app_database.h"
#include "app/services/service_interfaces.h"
#include "app/state/devices/source_registry.h"
#include "app/state/targets/routes_view.h"
#include "app/state/targets/targets_controller.h"
#include "app/ui/targets/editor_page.h"
#include "app/ui/targets/target_edit_screen.h"
#include "app/ui/targets/target_icon.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/floating_button.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/stock.h"
#include "app/ui/widgets/swipe_to_dismiss.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {
namespace {

const QString kTargetsTabTag = QStringLiteral("routes");
constexpr char16_t kRadar = 0xf04e, kAddRoute = 0xe145, kTablet = 0xe331, kPhone = 0xe32c, kUsb = 0xe1e0;

// The green dot of something alive nearby, glowing, ringed in the background colour.
class LiveDot : public PaintedView {
public:
    explicit LiveDot(double size, bool ring, QWidget *parent = nullptr) : PaintedView(parent), m_size(size), m_ring(ring)
    {
        // A widget cannot paint outside its own rectangle, so the view is 8 px larger than the dot
        // to leave room for the ring and glow: a dot of size 8 gets a 16 px square.
        setFixedSize(static_cast<int>(size + 8), static_cast<int>(size + 8));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppPalette &c = colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        // The ring is a larger disc in the background colour, so it has to be painted first;
        // painted second, it would cover the dot.
        if (m_ring)
            paintDot(p, centre, argb(c.background), m_size + 4, false);
        paintDot(p, centre, argb(c.success), m_size, true);
    }

private:
    double m_size;
    bool m_ring;
};

// A connected Apple device's tile, in the device kind's colour for the brightness shown.
class AppleDeviceTile : public IconTile {
public:
    // No fixed tint is handed to the base, because currentTint below looks the colour up whenever
    // it is asked.
    explicit AppleDeviceTile(bool tablet) : IconTile(tablet ? kTablet : kPhone, std::optional<Argb>(), 42) {}
    std::optional<Argb> currentTint() const override { return targetKindColorAt(TargetKind::peer, this); }
};

// A peer's tile: the device icon with the live dot on its lower right corner.
QWidget *peerIcon()
{
    auto *holder = new QWidget;
    holder->setFixedSize(42, 42);
    auto *tile = new TargetIcon(TargetKind::peer, 42, holder);
    tile->setGeometry(0, 0, 42, 42);
    auto *dot = new LiveDot(8, true, holder);
    // For the 16 px dot view this gives 42 - 16 + 3 = 29, so it reaches to 45 and the holder clips
    // its outer 3 px. That is within the margin around the dot.
    dot->move(42 - dot->width() + 3, 42 - dot->height() + 3);
    dot->raise();
    return holder;
}

// Out of its section at once; deleted later, as it may be the row whose action runs now.
void retireRow(QWidget *w)
{
    // Null is accepted: a layout item may hold no widget, and a nearby peer seen for the first
    // time has no earlier row.
    if (!w)
        return;
    w->hide();
    // Leaving the parent now matters as well as the later deletion. sectionCount searches the
    // section's children by name, and an old header still in there could answer with its outdated
    // "count" label. The row is hidden first because a widget without a parent is a window of its
    // own.
    w->setParent(nullptr);
    w->deleteLater();
}

QVBoxLayout *clearedColumn(QWidget *section)
{
    // The cast relies on the section coming from sectionHolder, which gives it a QVBoxLayout.
    auto *col = static_cast<QVBoxLayout *>(section->layout());
    while (QLayoutItem *item = col->takeAt(0)) {
        retireRow(item->widget());
        // takeAt hands the item over to the caller, and deleting the item does not delete its
        // widget, which retireRow has already dealt with.
        delete item;
    }
    return col;
}

QWidget *sectionHolder()
{
    auto *w = new QWidget;
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 12);
    col->setSpacing(0);
    return w;
}

} // namespace

TargetsTab::TargetsTab(ProviderContainer &container) : TargetsTab(container, Deps()) {}

TargetsTab::TargetsTab(ProviderContainer &container, Deps deps, QWidget *parent)
    : QWidget(parent), m_container(container), m_deps(std::move(deps))
{
    // Missing dependencies are filled in before anything is built, because buildSaved at the end
    // of this constructor already calls countTransferred for its rows.
    if (!m_deps.countTransferred)
        m_deps.countTransferred = [](QString id) { return AppDatabase::instance().countTransferred(std::move(id)); };
    if (!m_deps.cameras) {
        // The cameras the registry already follows; none while their first list is out.
        m_deps.cameras = [&container] { return container.read(camerasProvider).state().value; };
    }

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto *bar = new AppBar(QStringLiteral("Routes"));
    m_radar = bar->addAction(kRadar, QStringLiteral("Look for devices"), [this] { lookForDevices(); });
    m_radar->setObjectName(QStringLiteral("lookForDevices"));
    col->addWidget(bar);

    auto *add = new QPushButton(QStringLiteral("Add a destination"));
    add->setObjectName(QStringLiteral("addDestination"));
    setButtonIcon(add, AppIcons::plus, &AppPalette::onAccent);
    connect(add, &QPushButton::clicked, this, [this] { addDestination(); });
    m_empty = new ContentWidth(
        new EmptyState(AppIcons::serverRack, QStringLiteral("Nowhere to send yet"),
                       QStringLiteral("Add a NAS, a cloud account or a folder \u2014 or open Murnavelle on another phone "
                                      "and it will show up here on its own."),
                       add, QStringLiteral("No routes")),
        ContentWidths::list);
    // The empty state and the list both sit in this column with the same stretch; updateBody shows
    // one and hides the other, so whichever is shown fills the space under the bar.
    col->addWidget(m_empty, 1);

    auto *column = new QWidget;
    auto *list = new QVBoxLayout(column);
    list->setContentsMargins(0, 8, 0, 0);
    list->setSpacing(0);
    m_saved = sectionHolder();
    m_saved->setObjectName(QStringLiteral("saved"));
    m_nearby = sectionHolder();
    m_nearby->setObjectName(QStringLiteral("nearby"));
    m_connected = sectionHolder();
    m_connected->setObjectName(QStringLiteral("devices"));
    list->addWidget(m_saved);
    list->addWidget(m_nearby);
    list->addWidget(m_connected);
    m_list = FloatingButton::scrollingList(column);
    col->addWidget(m_list, 1);

    // The watches come after the section holders, since the handlers and the first builds fill
    // those holders, and before the builds, which read their state through the watches.
    m_targets = m_container.watch(targetsProvider);
    m_peers = m_container.watch(peersProvider);
    m_devices = m_container.watch(appleDevicesProvider);
    connect(m_targets.get(), &ProviderBase::changed, this, [this] {
        buildSaved();
        updateBody();
    });
    connect(m_peers.get(), &ProviderBase::changed, this, [this] {
        buildNearby();
        updateBody();
    });
    connect(m_devices.get(), &ProviderBase::changed, this, [this] {
        buildDevices();
        updateBody();
    });
    // The signals report later changes, so what the providers hold already has to be built by hand
    // once. updateBody comes last because it judges by the visibility the three builds have set.
    buildSaved();
    buildNearby();
    buildDevices();
    updateBody();
}

TargetsTab::~TargetsTab() = default;

// isHidden reports the widget's own flag. isVisible would also be false while the tab or its
// window is not on screen, and the answer would then depend on where the tab is.
bool TargetsTab::showsEmptyState() const { return !m_empty->isHidden(); }

QStringList TargetsTab::shownSections() const
{
    QStringList out;
    if (showsEmptyState())
        return out;
    for (QWidget *s : {m_saved, m_nearby, m_connected})
        if (!s->isHidden())
            out << s->objectName();
    return out;
}

// Hidden sections are found as well, unlike in shownSections. An unknown name gives null, which
// sectionCount turns into an empty string.
QWidget *TargetsTab::section(const QString &name) const
{
    for (QWidget *s : {m_saved, m_nearby, m_connected})
        if (s->objectName() == name)
            return s;
    return nullptr;
}

QString TargetsTab::sectionCount(const QString &name) const
{
    QWidget *s = section(name);
    // An emptied "saved" or "devices" section has no count label left and gives an empty string,
    // whereas "nearby" keeps its header, and so its text, while hidden.
    auto *count = s ? s->findChild<TextLabel *>(QStringLiteral("count")) : nullptr;
    return count ? count->text() : QString();
}

void TargetsTab::updateBody()
{
    // Each section's flag was set by its build method from whether its list is empty, so the three
    // together say whether there is anything to list.
    const bool empty = m_saved->isHidden() && m_nearby->isHidden() && m_connected->isHidden();
    m_empty->setVisible(empty);
    m_list->setVisible(!empty);
    if (empty && m_fab) {
        m_fab->hide();
        m_fab->deleteLater();
        // Cleared at once, as the deletion comes later: if a list fills again before then, the
        // branch below must see no button and make a new one.
        m_fab = nullptr;
    } else if (!empty && !m_fab) {
        m_fab = new FloatingButton(kAddRoute, QStringLiteral("Add route"), [this] { addDestination(); }, this);
        m_fab->setObjectName(QStringLiteral("addRoute"));
    }
}

void TargetsTab::buildSaved()
{
    // The old rows go before the emptiness check, so a list that has become empty leaves no stale
    // rows or count in the hidden section.
    QVBoxLayout *col = clearedColumn(m_saved);
    const QList<TransferTarget> &targets = m_targets->state();
    m_saved->setVisible(!targets.isEmpty());
    if (targets.isEmpty())
        return;
    auto *count = new MonoLabel(routeCountText(targets.size()));
    count->setObjectName(QStringLiteral("count"));
    col->addWidget(new SectionHeader(QStringLiteral("Saved"), {}, count));
    for (const TransferTarget &target : targets)
        col->addWidget(targetRow(target));
}

void TargetsTab::buildNearby()
{
    // This section must not go through clearedColumn: that would delete the header, and
    // m_nearbyCount would go on pointing at its label.
    auto *col = static_cast<QVBoxLayout *>(m_nearby->layout());
    // No value yet and an empty list are treated alike: both hide the section and retire any rows
    // left from before.
    const QList<Peer> peers = peersByName(m_peers->state().value.value_or(QList<Peer>()));
    m_nearby->setVisible(!peers.isEmpty());
    // Publications come often (every announce of every peer): rows whose shown values
    // are unchanged stay as they are, new ones are made, gone ones leave.
    if (!m_nearbyCount) {
        // The header is made on the first run even when there are no peers. From then on it is
        // item 0 of the column, which the i + 1 positions below depend on.
        auto *trailing = new QWidget;
        auto *line = new QHBoxLayout(trailing);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(4);
        line->addWidget(new LiveDot(6, false), 0, Qt::AlignVCenter);
        m_nearbyCount = new MonoLabel(QString());
        m_nearbyCount->accent(true).strong(true);
        m_nearbyCount->setObjectName(QStringLiteral("count"));
        line->addWidget(m_nearbyCount, 0, Qt::AlignVCenter);
        col->insertWidget(0, new SectionHeader(QStringLiteral("Nearby"), {}, trailing));
    }
    m_nearbyCount->setText(deviceCountText(peers.size()));
    // The old rows move into a local map and are taken out of it as their peers turn up, so what
    // remains at the end belongs to peers that have left. With rows a and b and a new list b, c: b
    // is taken and kept, c is made, and a remains and is retired.
    QHash<QString, NearbyRow> before = std::exchange(m_nearbyRows, {});
    for (qsizetype i = 0; i < peers.size(); ++i) {
        const Peer &peer = peers[i];
        // These are the values peerRow displays. A field newly shown there has to be added here
        // too, or a change in it alone would leave the old row standing.
        const QStringList shown{peer.name, peer.platform, peer.host, QString::number(peer.port)};
        // An id without an earlier row yields a default NearbyRow whose row is null, which leads
        // to a new row below.
        NearbyRow kept = before.take(peer.id);
        if (!kept.row || kept.shown != shown) {
            retireRow(kept.row);
            kept = NearbyRow{peerRow(peer), shown};
        }
        // The header is the first item; the rows follow in the list's order.
        if (col->indexOf(kept.row) != i + 1) {
            col->removeWidget(kept.row);
            col->insertWidget(int(i + 1), kept.row);
        }
        m_nearbyRows.insert(peer.id, kept);
    }
    for (const NearbyRow &gone : std::as_const(before))
        retireRow(gone.row);
}

void TargetsTab::buildDevices()
{
    // Rebuilt in full like the saved section, header included, so the count label is made anew
    // with the rows and needs no member to hold it.
    QVBoxLayout *col = clearedColumn(m_connected);
    const QList<AppleDevice> devices = m_devices->state().value.value_or(QList<AppleDevice>());
    m_connected->setVisible(!devices.isEmpty());
    if (devices.isEmpty())
        return;
    auto *count = new MonoLabel(deviceCountText(devices.size()));
    count->setObjectName(QStringLiteral("count"));
    col->addWidget(new SectionHeader(platform_texts::kConnectedHere.toString(), {}, count));
    for (const AppleDevice &device : devices)
        col->addWidget(appleDeviceRow(device));
}

QWidget *TargetsTab::targetRow(const TransferTarget &target)
{
    auto *meta = new QWidget;
    auto *line = new QHBoxLayout(meta);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    line->addWidget(new KindCode(target.kind()));
    // Filled in once the count is read, and only when something was sent.
    auto *sent = new TextLabel(QString(), AppText::mono.withSize(9.5), &AppPalette::faint);
    sent->setObjectName(QStringLiteral("sent"));
    line->addWidget(sent);
    line->addStretch(1);
    // The row is shown without waiting for the count. The label is passed as a guarded pointer
    // because the next rebuild can delete this row while the count is still being read.
    launch(loadCount(QPointer<QWidget>(sent), m_deps.countTransferred, target.id()), kTargetsTabTag);

    auto *row = new AppRow(new TargetIcon(target.kind(), 42), target.name(), target.subtitle(), meta, new RowChevron,
                           [this, target] { openTarget(target); });
    // The swipe callbacks hold a guarded pointer and copies of the target's data, because a
    // confirmation or removal can still be under way when the tab is destroyed or the list
    // replaced.
    QPointer<TargetsTab> self(this);
    auto *swipe = new SwipeToDismissRow(
        row, QStringLiteral("Remove"), [self, id = target.id()] { launch(removeTarget(self, id), kTargetsTabTag); },
        [self, target] { return confirmRemove(self, target); });
    swipe->setObjectName(QStringLiteral("target:") + target.id());
    return swipe;
}

// Static, with its arguments taken by value: they live in the coroutine's own frame, so nothing
// here reaches into the tab after the wait.
QCoro::Task<> TargetsTab::loadCount(QPointer<QWidget> label, std::function<QCoro::Task<std::int64_t>(QString)> count,
                                    QString targetId)
{
    std::int64_t sent = 0;
    try {
        QCoro::Task<std::int64_t> counting = count(std::move(targetId));
        sent = co_await std::move(counting);
    } catch (...) {
        // Without a count the row shows its tag alone.
        Log::w(kTargetsTabTag, QStringLiteral("sent count unreadable: %1").arg(describeError(std::current_exception())));
    }
    // Null when the row was deleted during the wait. A failed read leaves sent at 0, so the label
    // stays blank just as it does for a destination that has received nothing.
    auto *text = qobject_cast<TextLabel *>(label.data());
    if (text && sent > 0)
        text->setText(sentMetaText(QString(), sent));
}

QCoro::Task<bool> TargetsTab::confirmRemove(QPointer<TargetsTab> self, TransferTarget target)
{
    if (!self)
        co_return false;
    Dialog *dialog = Dialog::open(self, QStringLiteral("Remove %1?").arg(target.name()),
                                  QStringLiteral("The destination and its record of already-transferred files are "
                                                 "deleted from this device. Nothing is removed from the server."),
                                  {QStringLiteral("Cancel"), QStringLiteral("Remove")}, Dialog::Last::danger);
    QCoro::Task<std::optional<QVariant>> answering = dialog->result();
    const std::optional<QVariant> answer = co_await std::move(answering);
    // The answer is compared with the position in the button list above: Cancel is 0 and Remove is
    // 1. A dialog closed without an answer also counts as no, so reordering the buttons means
    // changing this number.
    co_return answer && answer->toInt() == 1;
}

// Touches no row itself; the saved rows change through buildSaved when the targets provider
// reports a change. The caller has already asked for confirmation through confirmRemove.
QCoro::Task<> TargetsTab::removeTarget(QPointer<TargetsTab> self, QString id)
{
    if (!self)
        co_return;
    std::optional<QString> error;
    try {
        QCoro::Task<> removing = self->m_targets->remove(id);
        co_await std::move(removing);
    } catch (...) {
        error = describeError(std::current_exception());
    }
    if (!error)
        co_return;
    Log::w(kTargetsTabTag, QStringLiteral("could not remove the destination: %1").arg(*error));
    // Checked again because the tab may have been destroyed during the wait; the failure has been
    // logged by then in either case.
    if (self)
        SnackBarHost::of(self)->show(QStringLiteral("Could not remove the destination: %1").arg(*error));
}

QWidget *TargetsTab::peerRow(const Peer &peer)
{
    auto *meta = new TextLabel(QStringLiteral("%1 \u00B7 %2:%3").arg(peer.platform, peer.host).arg(peer.port),
                               AppText::mono.withSize(11.5), &AppPalette::faint);
    auto *save = new QPushButton(QStringLiteral("SAVE"));
    save->setObjectName(QStringLiteral("save"));
    save->setProperty("variant", QStringLiteral("outlined"));
    // Small beside the row's text: the theme's buttons are tall.
    save->setStyleSheet(QStringLiteral("QPushButton { min-height: 30px; max-height: 30px; padding: 0 14px; "
                                       "border-radius: 8px; font-size: 12px; }"));
    // The peer is captured by value, since the list it came from is replaced by later publications
    // while the row lives on. The button and the row itself lead to the same action.
    connect(save, &QPushButton::clicked, this, [this, peer] { savePeer(peer); });
    auto *row = new AppRow(peerIcon(), peer.name, {}, meta, save, [this, peer] { savePeer(peer); });
    row->setObjectName(QStringLiteral("peer:") + peer.id);
    return row;
}

QWidget *TargetsTab::appleDeviceRow(const AppleDevice &device)
{
    auto *tile = new AppleDeviceTile(device.isIPad());
    tile->setObjectName(device.isIPad() ? QStringLiteral("tablet") : QStringLiteral("phone"));
    // Stays null when the device has no detail, so the row is given no meta widget instead of an
    // empty label.
    QWidget *meta = nullptr;
    const QString detail = device.detail();
    if (!detail.isEmpty())
        meta = new TextLabel(detail, AppText::mono.withSize(11.5), &AppPalette::faint);
    auto *trailing = new QWidget;
    auto *line = new QHBoxLayout(trailing);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    // The links are shown in this fixed order, USB before Wi-Fi, whatever order the device holds
    // them in.
    for (AppleLink link : {AppleLink::usb, AppleLink::wifi}) {
        if (!device.links.contains(link))
            continue;
        // The extra gap separates one link from the next, so it is skipped while the line is
        // empty. With both links there is one gap, with a single link none.
        if (line->count() > 0)
            line->addSpacing(8);
        auto *icon = new IconView(link == AppleLink::usb ? kUsb : Icons::wifi, 14, &AppPalette::faint);
        icon->setObjectName(QStringLiteral("link:") + appleLinkLabel(link));
        line->addWidget(icon);
        auto *label = new MonoLabel(appleLinkLabel(link));
        label->role(&AppPalette::faint);
        line->addWidget(label);
    }
    line->addSpacing(6);
    line->addWidget(new RowChevron);
    auto *row = new AppRow(tile, device.displayName(), {}, meta, trailing, [this, device] { openAppleDevice(device); });
    row->setObjectName(QStringLiteral("apple:") + device.udid);
    return row;
}

void TargetsTab::lookForDevices()
{
    if (PeerDiscoveryApi *discovery = peerDiscoverySlot()) {
        discovery->probe();
        return;
    }
    // Without a discovery service the button does nothing but log, and the flag limits that to one
    // line for the life of this tab however often it is pressed.
    if (!m_radarLogged) {
        m_radarLogged = true;
        Log::i(kTargetsTabTag, QStringLiteral("PeerDiscovery not available"));
    }
}

// Builds the editor only when there is a navigator to push it on.
void TargetsTab::pushEditor(const std::function<TargetEditScreen *()> &make)
{
    Navigator *navigator = rootNavigator(this);
    if (!navigator)
        return;
    // make runs before this method returns, which is why openTarget and savePeer can capture their
    // arguments by reference. Storing it for later would leave those references dangling.
    TargetEditScreen *editor = make();
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(editor, editor->pageTitle());
    // The editor's answer is not waited for. Whatever it saves reaches this tab through the watch
    // on the targets provider.
    Q_UNUSED(pushed);
}

void TargetsTab::addDestination()
{
    pushEditor([this] { return new TargetEditScreen(m_container, std::nullopt, m_deps.system); });
}

void TargetsTab::openTarget(const TransferTarget &target)
{
    pushEditor([this, &target] { return new TargetEditScreen(m_container, target, m_deps.system); });
}

void TargetsTab::savePeer(const Peer &peer)
{
    pushEditor([this, &peer] {
        // The target built from the peer is passed with Opening::create, so the editor starts a
        // new destination with these values filled in, where openTarget edits an existing one.
        return new TargetEditScreen(m_container, peerTarget(peer), TargetEditScreen::Opening::create, m_deps.system);
    });
}

void TargetsTab::openAppleDevice(const AppleDevice &device)
{
    // The source is selected before the tab switch, so the Devices tab comes up with this device
    // already chosen. The camera list may be absent and is passed on as it is.
    m_container.read(selectedSourceProvider).set(appleDeviceSourceId(device, m_deps.cameras()));
    goToTab(m_container, ShellTab::devices);
}

} // namespace mv
