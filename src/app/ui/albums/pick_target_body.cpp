/*
 * Draws the send sheet's scrolling list and builds it anew whenever one of its four sources
 * changes. The constructor connects destinations, peers, network status and settings to rebuild(),
 * which reads their current states, decides whether cellular blocks sending, and lays out header,
 * warning, saved destinations, peers and the add row in that order. Taps leave through the Actions
 * callbacks; the body starts no transfer itself. The row lists and the warning pointer refer to
 * widgets inside the current content, so they hold only until the next rebuild.
 */
#include "app/ui/albums/pick_target_body.h"

#include "app/ui/targets/target_icon.h"
#include "app/ui/widgets/kit.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

namespace mv {
namespace {

constexpr char16_t kCellular = 0xe1b9, kLock = 0xe897, kPlus = 0xe145;

// The notice shown while sending is blocked on cellular.
class CellularWarning : public PaintedView {
public:
    explicit CellularWarning(const QString &text)
    {
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(10);
        row->addWidget(new IconView(kCellular, 18, &AppPalette::warning), 0, Qt::AlignTop);
        auto *col = new QVBoxLayout;
        col->setSpacing(4);
        col->addWidget(new TextLabel(QStringLiteral("On cellular"), AppText::labelStrong, &AppPalette::warning));
        auto *body = new TextLabel(text, AppText::small, &AppPalette::muted);
        body->setMaxLines(0);
        col->addWidget(body);
        row->addLayout(col, 1);
    }

protected:
    // Fills the background with the warning colour at a tenth of its opacity. The colour is looked
    // up on each paint, so it follows the palette in force at that moment.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(AppColors::of(this).warning, 0.1));
        p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

// Fades the row with everything in it, but does not stop clicks. rebuild() does that separately by
// giving a blocked row an empty tap handler, so the two have to go together.
void dim(QWidget *row)
{
    auto *effect = new QGraphicsOpacityEffect(row);
    effect->setOpacity(PickTargetBody::kDimmed);
    row->setGraphicsEffect(effect);
}

// Returns a layout that has no parent yet. The caller must add it to another layout, and only then
// does the view get its parent widget.
QVBoxLayout *inset(QWidget *view)
{
    auto *box = new QVBoxLayout;
    box->setContentsMargins(20, 4, 20, 8);
    box->addWidget(view);
    return box;
}

} // namespace

PickTargetBody::PickTargetBody(ProviderContainer &container, qsizetype count, Actions actions, QWidget *parent)
    : QScrollArea(parent), m_container(container), m_count(count), m_actions(std::move(actions))
{
    setFrameShape(QFrame::NoFrame);
    // The content is resized with the viewport. With the horizontal bar switched off, that is what
    // makes rows fit the width instead of running out of reach.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_targets = m_container.watch(targetsProvider);
    m_peers = m_container.watch(peersProvider);
    m_net = m_container.watch(netStatusProvider);
    m_settings = m_container.watch(settingsProvider);
    // The list's type is spelled out because the four pointers have different types, from which a
    // plain braced list could not deduce one.
    for (ProviderBase *source : std::initializer_list<ProviderBase *>{m_targets.get(), m_peers.get(), m_net.get(),
                                                                       m_settings.get()})
        connect(source, &ProviderBase::changed, this, &PickTargetBody::rebuild);
    rebuild();
}

QString PickTargetBody::cellularWarning()
{
    return QStringLiteral("You are on cellular and \"Allow cellular transfers\" is off. Turn it on in Settings, or "
                          "join Wi-Fi.");
}

QString PickTargetBody::kindTag(TargetKind kind)
{
    // There is no default case, so compilers can warn when a new kind is left out; such a kind
    // would get an empty tag.
    switch (kind) {
    case TargetKind::peer:
        return QStringLiteral("DEVICE");
    case TargetKind::computer:
        return QStringLiteral("COMPUTER");
    case TargetKind::ftp:
        return QStringLiteral("FTP");
    case TargetKind::sftp:
        return QStringLiteral("SFTP");
    case TargetKind::webdav:
        return QStringLiteral("WEBDAV");
    case TargetKind::s3:
        return QStringLiteral("S3");
    case TargetKind::dropbox:
        return QStringLiteral("DROPBOX");
    case TargetKind::drive:
        return QStringLiteral("DRIVE");
    case TargetKind::localFolder:
        return QStringLiteral("LOCAL");
    }
    return {};
}

QString PickTargetBody::countText() const
{
    // A count of 1 gives "1 item"; 0 and 3 give "0 items" and "3 items".
    return QStringLiteral("%1 %2").arg(m_count).arg(m_count == 1 ? QStringLiteral("item") : QStringLiteral("items"));
}

void PickTargetBody::rebuild()
{
    const AsyncValue<NetStatus> &net = m_net->state();
    // Until the stream has delivered a value, a default NetStatus stands in, and below an empty
    // list does the same for the peers. The sheet can thus be drawn at once and fills in as values
    // arrive.
    const NetStatus status = net.value.value_or(NetStatus{});
    const AsyncValue<QList<Peer>> &peerState = m_peers->state();
    const QList<Peer> peers = peerState.value.value_or(QList<Peer>());
    const QList<TransferTarget> targets = m_targets->state();
    const AppSettings &settings = m_settings->state();
    // Blocking takes both conditions: on cellular with the setting on, or on another kind of
    // network with it off, sending stays open.
    m_blocked = status.kind == NetKind::cellular && !settings.allowCellular();
    m_status = status.label();
    // These point into the content that is replaced at the end of this method. m_addRow needs no
    // reset because each rebuild assigns it again.
    m_targetRows.clear();
    m_peerRows.clear();
    m_warning = nullptr;

    auto *content = new QWidget;
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 24);
    col->setSpacing(0);

    // Header: what goes, and over which network.
    auto *head = new QVBoxLayout;
    head->setContentsMargins(20, 0, 20, 12);
    head->setSpacing(6);
    head->addWidget(new MonoLabel(QStringLiteral("Send to")));
    auto *figures = new QHBoxLayout;
    figures->setSpacing(8);
    figures->addWidget(new MonoValue(QString::number(m_count), std::nullopt, 30, 700), 0, Qt::AlignBaseline);
    figures->addWidget(new TextLabel(m_count == 1 ? QStringLiteral("item") : QStringLiteral("items"), AppText::body,
                                     &AppPalette::muted),
                       0, Qt::AlignBaseline);
    figures->addStretch(1);
    // Roles, read when drawn: the body is made before the sheet puts it in the window.
    const ColorRole pillColor = m_blocked ? &AppPalette::warning : &AppPalette::muted;
    figures->addWidget(new StatusPill(m_status, pillColor, std::nullopt, true), 0, Qt::AlignVCenter);
    head->addLayout(figures);
    col->addLayout(head);

    if (m_blocked) {
        m_warning = new CellularWarning(cellularWarning());
        col->addLayout(inset(m_warning));
    }

    if (targets.isEmpty()) {
        auto *none = new TextLabel(QStringLiteral("No destinations saved yet. Add one to get started."), AppText::body,
                                   &AppPalette::muted);
        none->setMaxLines(0);
        auto *box = inset(none);
        // Replaces the margins set by inset(), giving the text 12 above and below instead of 4 and
        // 8.
        box->setContentsMargins(20, 12, 20, 12);
        col->addLayout(box);
    } else {
        col->addWidget(new SectionHeader(QStringLiteral("Saved routes"), {}, new MonoLabel(QString::number(targets.size()))));
        for (const TransferTarget &target : targets) {
            // In the kind's colour, read at paint time like the icon's tint.
            auto *tag = new KindCode(target.kind());
            tag->setText(kindTag(target.kind()));
            // Stays empty while sending is blocked, and that is what makes the row do nothing.
            // Otherwise the handler holds copies of the callback and the destination, since the
            // list being walked is a local that is gone by the time of a tap.
            std::function<void()> onTap;
            if (!m_blocked)
                onTap = [send = m_actions.send, target] {
                    if (send)
                        send(target);
                };
            auto *row = new AppRow(new TargetIcon(target.kind(), 42), target.name(),
                                   target.subtitle(), tag, new RowChevron, std::move(onTap));
            if (m_blocked)
                dim(row);
            m_targetRows.append(row);
            col->addWidget(row);
        }
    }

    if (!peers.isEmpty()) {
        auto *count = new MonoLabel(QString::number(peers.size()));
        count->strong(true).accent(true);
        auto *trailing = new QWidget;
        auto *mark = new QHBoxLayout(trailing);
        mark->setContentsMargins(0, 0, 0, 0);
        mark->setSpacing(4);
        mark->addWidget(new StatusDot(&AppPalette::success, 6, true), 0, Qt::AlignVCenter);
        mark->addWidget(count);
        col->addWidget(new SectionHeader(QStringLiteral("On this network"), {}, trailing));
        for (const Peer &peer : peers) {
            auto *meta = new MonoLabel(peer.platform + QStringLiteral(" \u00B7 ") + peer.host);
            meta->role(&AppPalette::faint).size(11);
            QWidget *end = nullptr;
            // Only the icon differs: a locked peer's tap makes the same call as any other, and
            // asking for the password is left to the receiver of sendToPeer.
            if (peer.passwordRequired)
                end = new IconView(kLock, 18, &AppPalette::muted);
            else
                end = new RowChevron;
            std::function<void()> onTap;
            if (!m_blocked)
                onTap = [sendToPeer = m_actions.sendToPeer, peer] {
                    if (sendToPeer)
                        sendToPeer(peer);
                };
            auto *row = new AppRow(new TargetIcon(TargetKind::peer, 42), peer.name, {},
                                   meta, end, std::move(onTap));
            if (m_blocked)
                dim(row);
            m_peerRows.append(row);
            col->addWidget(row);
        }
    }

    col->addWidget(new SectionHeader(QStringLiteral("Or")));
    // Not dimmed or disabled while sending is blocked, because adding a destination sends nothing.
    m_addRow = new AppRow(new IconTile(kPlus, &AppPalette::accent, 42), QStringLiteral("Add a destination"),
                          QStringLiteral("NAS, cloud storage, FTP, a folder on this device"), nullptr, new RowChevron,
                          [add = m_actions.addDestination] {
                              if (add)
                                  add();
                          });
    col->addWidget(m_addRow);
    col->addStretch(1);
    // Read before setWidget() replaces the content. On the first build there is no widget yet, and
    // the list starts at the top.
    const int scrolled = widget() ? verticalScrollBar()->value() : 0;
    setWidget(content); // the old content goes with it
    // Puts the user back where they were, so a peer turning up does not make the list jump. The
    // bar limits the value to its range: 300 kept from a long list becomes 120 if the new maximum
    // is 120.
    verticalScrollBar()->setValue(scrolled);
}

} // namespace mv
