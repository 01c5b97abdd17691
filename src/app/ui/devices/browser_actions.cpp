/*
 * Provides the bar that tells what is selected in a device's browser, and the button that chooses
 * where to copy it. A click builds a menu from the current sources, and choose() takes the picked
 * row to a destination: at once for a share, after a folder picker, or after a password where a
 * peer needs one. Each way ends in the onPick callback with a CopyDestination; the copying itself
 * is not started here. The picker and the password are awaited in coroutines the button may not
 * outlive, so they check for it before they report.
 */
#include "app/ui/devices/browser_actions.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/services/platform/mac_system.h"
#include "app/state/common/app_providers.h"
#include "app/state/devices/copy_to_peer.h"
#include "app/state/devices/saved_devices.h"
#include "app/state/devices/source_registry.h"
#include "app/state/settings/settings_controller.h"
#include "app/ui/devices/device_browser.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/button_icon.h"
#include "app/ui/widgets/device_icons.h"
#include "app/ui/widgets/kit.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace mv {
namespace {

const QString kTag = QStringLiteral("devices");

// Nearby rows leave the switch for the share icon. Dividers do too, but openMenu turns those into
// separators and never makes a row view of them.
KitIcon rowIcon(const CopyMenuRow &row) {
    switch (row.kind) {
    case CopyRowKind::folder:
        return AppIcons::folder;
    case CopyRowKind::drive:
        return row.card ? AppIcons::sdCard : AppIcons::deviceHdd;
    case CopyRowKind::peer:
    case CopyRowKind::phone:
        return AppIcons::phone;
    case CopyRowKind::nearby:
    case CopyRowKind::divider:
        break;
    }
    return AppIcons::share;
}

// One row of the copy menu: an icon, a title and an optional second line. The menu
// moves its highlight over the rows with the arrows and runs the row with Return; a
// click runs it too.
class CopyMenuRowView : public QWidget {
public:
    CopyMenuRowView(QMenu *menu, QAction *action, CopyMenuRow row) : m_menu(menu), m_action(action), m_row(std::move(row)) {
        setMouseTracking(true);
        setEnabled(m_row.enabled);
        // Must agree with paintEvent: 12 above and below, and the second line with its gap of 2
        // only when there is a detail. In width the text starts at 48 and ends 12 before the edge,
        // so it needs 60 besides itself; 76 is set aside.
        const double height = 12 + lineHeight(AppText::body) + (m_row.detail.isEmpty() ? 0 : lineHeight(AppText::label) + 2) + 12;
        const double width = std::max(measureText(m_row.title, AppText::body.withWeight(600)).width(),
                                      measureText(m_row.detail, AppText::label).width());
        setMinimumSize(static_cast<int>(width) + 16 + 24 + 12 + 24, static_cast<int>(height));
        // The highlight is the menu's active action and not kept here. Each row repaints when it
        // changes, so the row that loses it is cleared too.
        QObject::connect(menu, &QMenu::hovered, this, [this] { update(); });
    }
    QString title() const { return m_row.title; }

protected:
    void paintEvent(QPaintEvent *) override {
        const AppPalette &c = AppColors::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (m_row.enabled && m_menu->activeAction() == m_action) {
            p.setPen(Qt::NoPen);
            p.setBrush(argb(c.highest));
            p.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 8, 8);
        }
        const QRectF icon(16, height() / 2.0 - 10, 20, 20);
        paintKitIcon(p, icon, rowIcon(m_row), 18, argb(m_row.enabled ? c.accent : c.faint));
        const double left = icon.right() + 12;
        const TextStyle title = AppText::body.withWeight(600);
        const double top = 12;
        drawText(p, QRectF(left, top, width() - left - 12, lineHeight(title)), m_row.title, title,
                 argb(m_row.enabled ? c.text : c.faint));
        if (!m_row.detail.isEmpty())
            drawText(p, QRectF(left, top + lineHeight(title) + 2, width() - left - 12, lineHeight(AppText::label)),
                     m_row.detail, AppText::label, argb(m_row.enabled ? c.muted : c.faint));
    }
    // The row's widget covers its place in the menu, so it passes the pointer on as the active
    // action; mouse and arrow keys then share one highlight.
    void mouseMoveEvent(QMouseEvent *) override {
        if (m_row.enabled && m_menu->activeAction() != m_action)
            m_menu->setActiveAction(m_action);
    }
    void mouseReleaseEvent(QMouseEvent *e) override {
        if (e->button() != Qt::LeftButton || !m_row.enabled)
            return;
        // Triggered before closing, because the menu owns the action and deletes itself once
        // closed.
        m_action->trigger();
        m_menu->close();
    }

private:
    QMenu *m_menu;
    QAction *m_action;
    CopyMenuRow m_row;
};

} // namespace

CopyToButton::CopyToButton(ProviderContainer &container, ExplorerSource source, Deps deps,
                           std::function<void(CopyDestination)> onPick, QWidget *parent)
    : QPushButton(parent), m_container(container), m_source(std::move(source)), m_deps(std::move(deps)),
      m_onPick(std::move(onPick)) {
    setObjectName(QStringLiteral("copyTo"));
    setToolTip(QStringLiteral("Choose where to copy"));
    // Whatever the caller left out is filled in here. pickFolder and toPeer use the system, the
    // password prompt and the preferences without checking, so this has to stay ahead of any menu.
    if (!m_deps.system)
        m_deps.system = &MacSystem::instance();
    if (!m_deps.askPassword)
        m_deps.askPassword = [](QWidget *over, QString name) { return askPeerPassword(over, std::move(name)); };
    if (!m_deps.prefs)
        m_deps.prefs = PreferenceStore();
    // Asked now, so the answer is known by the time the menu opens.
    m_container.read(airDropAvailableProvider).state();
    connect(this, &QPushButton::clicked, this, [this] { openMenu(); });
}

void CopyToButton::setLabel(const QString &label) {
    if (label == m_label)
        return;
    // Kept without the arrow that is added to the shown text, so the comparison above works on the
    // plain label.
    m_label = label;
    setText(label + QStringLiteral("  \u25be"));
    setButtonIcon(this, AppIcons::download, &AppPalette::onAccent);
}

// Read afresh for each menu, so it shows the sources known at that moment. While the AirDrop
// answer is still out or has failed, it counts as not available.
QList<CopyMenuRow> CopyToButton::rows() const {
    const QList<ExplorerSource> live = m_container.read(explorerSourcesProvider).state();
    const QList<ExplorerSource> saved = m_container.read(savedSourcesProvider).state();
    const AsyncValue<bool> &airDrop = m_container.read(airDropAvailableProvider).state();
    return copyMenuRows(m_source.id, live, saved, airDrop.value.value_or(false));
}

QMenu *CopyToButton::openMenu() {
    // One menu at a time: an open one is closed before the next is built.
    if (m_menu)
        m_menu->close();
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("copyMenu"));
    for (const CopyMenuRow &row : rows()) {
        if (row.kind == CopyRowKind::divider) {
            menu->addSeparator();
            continue;
        }
        auto *action = new QWidgetAction(menu);
        action->setText(row.title);
        action->setEnabled(row.enabled);
        // The action takes over the row view and belongs to the menu, so all of it goes when the
        // menu is deleted on close.
        action->setDefaultWidget(new CopyMenuRowView(menu, action, row));
        // The row is captured by value: the list from rows() is gone after the loop, while the
        // action fires later.
        connect(action, &QAction::triggered, this, [this, row] { choose(row); });
        menu->addAction(action);
    }
    m_menu = menu;
    const QSize hint = menu->sizeHint();
    // Over the button, its right edges lined up, inside the screen when it fits.
    QPoint at = mapToGlobal(QPoint(width() - hint.width(), -hint.height() - 4));
    // With a button 160 wide and a menu of 300 by 200 the corner is at -140, -204 from the
    // button's, which leaves 4 between them. popup() returns at once, so the caller gets the menu
    // while it is open.
    menu->popup(at);
    return menu;
}

void CopyToButton::choose(const CopyMenuRow &row) {
    if (!row.enabled)
        return;
    switch (row.kind) {
    case CopyRowKind::folder:
        // No start path here, so pickFolder begins at the last folder used; a drive begins at its
        // own path instead.
        launch(pickFolder(std::nullopt), kTag);
        break;
    case CopyRowKind::drive:
        launch(pickFolder(row.startPath), kTag);
        break;
    case CopyRowKind::peer:
        launch(toPeer(row.sourceId), kTag);
        break;
    case CopyRowKind::phone:
    case CopyRowKind::nearby: {
        // The destination may be used after the button is gone, so it captures the system pointer
        // and not this.
        MacSystem *system = m_deps.system;
        m_onPick(AirDropDestination{[system](QStringList paths) { return system->airDropSend(std::move(paths)); }});
        break;
    }
    case CopyRowKind::divider:
        break;
    }
}

// Everything needed later is copied into locals before the first co_await, since the button can be
// destroyed while the picker is open. After that point members must not be touched; only self is
// asked.
QCoro::Task<> CopyToButton::pickFolder(std::optional<QString> start) {
    QPointer<CopyToButton> self(this);
    const PreferenceStore prefs = *m_deps.prefs;
    MacSystem *system = m_deps.system;
    const QString title = QStringLiteral("Copy from ") + m_source.name + QStringLiteral(" to\u2026");
    std::function<void(CopyDestination)> onPick = m_onPick;
    if (!start) {
        try {
            QCoro::Task<std::optional<QString>> reading = prefs.getString(QString::fromLatin1(kLastDestinationKey));
            start = co_await std::move(reading);
        } catch (...) {
            // A start folder is only a convenience: without it the picker opens all the same.
            Log::w(kTag, QStringLiteral("last copy folder unreadable: %1").arg(describeError(std::current_exception())));
        }
    }
    std::optional<QString> path;
    try {
        QCoro::Task<std::optional<QString>> picking = system->pickFolder(title, start);
        path = co_await std::move(picking);
    } catch (...) {
        // The picker failed: no copy and no message.
        Log::w(kTag, QStringLiteral("folder picker failed: %1").arg(describeError(std::current_exception())));
        co_return;
    }
    // No path, or an empty one, means nothing was picked, and the remembered folder stays as it
    // was.
    if (!path || path->isEmpty())
        co_return;
    // Remembered before the copy is reported, for drives as well as folders. If storing fails, the
    // copy still goes ahead.
    try {
        QCoro::Task<> storing = prefs.setString(QString::fromLatin1(kLastDestinationKey), *path);
        co_await std::move(storing);
    } catch (...) {
        Log::w(kTag, QStringLiteral("last copy folder not kept: %1").arg(describeError(std::current_exception())));
    }
    // With the button gone, the folder has been remembered but no copy is reported.
    if (self)
        onPick(FolderDestination{*path});
}

// Takes a peer to a destination, asking for a password only when peerSignIn says so. A peer that
// is gone ends it without a pick, and a list of peers not loaded yet counts as empty. The
// reference to the peers' state is used only before the co_await, as the state may change during
// it.
QCoro::Task<> CopyToButton::toPeer(QString sourceId) {
    QPointer<CopyToButton> self(this);
    ProviderContainer *container = &m_container;
    const AsyncValue<QList<Peer>> &peers = container->read(peersProvider).state();
    const PeerSignIn signIn =
        peerSignIn(sourceId, peers.value.value_or(QList<Peer>()), container->read(peerCredentialsProvider).state());
    std::optional<PeerCredentials> pair = signIn.pair;
    if (signIn.step == PeerSignIn::Step::gone)
        co_return;
    if (signIn.step == PeerSignIn::Step::ask) {
        QCoro::Task<std::optional<std::pair<QString, QString>>> asking = m_deps.askPassword(window(), signIn.peer.name);
        const std::optional<std::pair<QString, QString>> typed = co_await std::move(asking);
        // Ends when the prompt was dismissed or the button went away meanwhile; past this check
        // m_onPick can be used again.
        if (!typed || !self)
            co_return;
        // Stored under the peer's source key, so id abc is kept as peer:abc. The pair for this
        // copy also carries the host and port the peer has now.
        rememberPeerPassword(*container, QStringLiteral("peer:") + signIn.peer.id, typed->first, typed->second);
        pair = PeerCredentials{typed->first, typed->second, signIn.peer.host, signIn.peer.port};
    }
    const QString sender = container->read(settingsProvider).state().deviceName();
    m_onPick(peerDestination(signIn.peer, sender, pair));
}

// ---- The bar ----

ActionBar::ActionBar(CopyToButton *copy, std::function<void()> onIngest, QWidget *parent)
    : PaintedView(parent), m_copy(copy) {
    setObjectName(QStringLiteral("actionBar"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(10);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_headline = new TextLabel(QString(), AppText::body.withWeight(600), &AppPalette::muted);
    m_headline->setObjectName(QStringLiteral("selectionHeadline"));
    m_detail = new TextLabel(QString(), AppText::mono.withSize(10.5), &AppPalette::faint);
    m_detail->setObjectName(QStringLiteral("selectionDetail"));
    texts->addWidget(m_headline);
    texts->addWidget(m_detail);
    // The texts take all the spare width, which keeps the buttons at the right.
    row->addLayout(texts, 1);
    m_ingest = new QPushButton(QStringLiteral("Ingest\u2026"));
    m_ingest->setObjectName(QStringLiteral("ingest"));
    m_ingest->setProperty("variant", QStringLiteral("outlined"));
    setButtonIcon(m_ingest, AppIcons::boxArrowInDown, &AppPalette::text);
    connect(m_ingest, &QPushButton::clicked, this, [onIngest = std::move(onIngest)] {
        if (onIngest)
            onIngest();
    });
    row->addWidget(m_ingest);
    // The button is made by the caller, but joining this layout makes it a child of the bar, which
    // then deletes it.
    row->addWidget(m_copy);
}

// The wording comes from actionBarTexts, so headline, detail and button label always describe the
// same selection. The headline is muted while nothing is selected.
void ActionBar::set(qsizetype total, qsizetype selected, const QString &noun) {
    const ActionBarTexts t = actionBarTexts(total, selected, noun);
    m_headline->setText(t.headline);
    m_headline->setRole(selected == 0 ? &AppPalette::muted : &AppPalette::text);
    m_detail->setText(t.detail);
    m_copy->setLabel(t.copyLabel);
}

void ActionBar::setIngestEnabled(bool enabled) {
    m_ingest->setEnabled(enabled);
    // The icon's colour is fixed when it is set, so it has to be set again to fade with the
    // button.
    setButtonIcon(m_ingest, AppIcons::boxArrowInDown, enabled ? &AppPalette::text : &AppPalette::faint);
}

// Asks for as much width as there is, with the height its layout needs.
QSize ActionBar::sizeHint() const { return {QWIDGETSIZE_MAX, PaintedView::sizeHint().height()}; }

QString ActionBar::headline() const { return m_headline->text(); }

QString ActionBar::detail() const { return m_detail->text(); }

void ActionBar::paintEvent(QPaintEvent *) {
    const AppPalette &c = AppColors::of(this);
    QPainter p(this);
    p.fillRect(rect(), argb(c.background));
    // Drawn after the background, which would otherwise cover this line along the top edge.
    p.fillRect(QRect(0, 0, width(), 1), argb(c.divider));
}

} // namespace mv
