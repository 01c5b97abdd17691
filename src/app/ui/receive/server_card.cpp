/*
 * Draws the card that tells whether the receive server listens and how a browser reaches it.
 * ServerCard builds its widgets once, in the constructor; setShown then derives texts, colours and
 * visibility from one Shown value, so starting or stopping the server creates no widgets. UrlBox
 * is the framed address with its copy button, whose click goes back through the card, which hands
 * over the address held in m_shown. A toggle goes straight to the owner, and the card takes its
 * state from the owner's next setShown.
 */
#include "app/ui/receive/server_card.h"

#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/stock.h"
#include "app/ui/widgets/tinted_panel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace mv {

// ---- UrlBox ----

UrlBox::UrlBox(std::function<void()> onCopy, QWidget *parent) : PaintedView(parent)
{
    setObjectName(QStringLiteral("urlBox"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 8, 12);
    row->setSpacing(12);
    auto *col = new QVBoxLayout;
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    auto *label = new MonoLabel(QStringLiteral("Open in a browser"));
    label->role(&AppPalette::muted);
    col->addWidget(label);
    m_address = new TextLabel(QString(), AppText::mono.withSize(16).withWeight(700), &AppPalette::accent);
    m_address->setObjectName(QStringLiteral("address"));
    col->addWidget(m_address);
    m_user = new TextLabel(QString(), AppText::mono.withSize(11), &AppPalette::faint);
    m_user->setObjectName(QStringLiteral("signIn"));
    col->addWidget(m_user);
    // The stretch gives the text column the spare width, which keeps the copy button at the right
    // edge.
    row->addLayout(col, 1);
    m_copy = new IconButton(AppIcons::copy, QStringLiteral("Copy"), std::move(onCopy), 18, 36);
    m_copy->setObjectName(QStringLiteral("copyAddress"));
    row->addWidget(m_copy, 0, Qt::AlignVCenter);
}

void UrlBox::setAddress(const QString &address, const std::optional<QString> &user)
{
    m_address->setText(address);
    // Without a user the line is emptied as well as hidden, so no earlier name is left in it.
    m_user->setText(user ? QStringLiteral("Sign in as %1").arg(*user) : QString());
    m_user->setVisible(user.has_value());
}

QString UrlBox::address() const { return m_address->text(); }

// isHidden() reads the label's own hide flag. isVisible() would also be false while a parent is
// not shown yet, and the text would then read as empty.
QString UrlBox::signInText() const { return m_user->isHidden() ? QString() : m_user->text(); }

void UrlBox::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(argb(c.divider), 1));
    p.setBrush(argb(c.background));
    // The half pixel inset puts the 1 px pen on pixel centres: a box 100 wide is outlined from 0.5
    // to 99.5, so the stroke is sharp and not cut at the edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// ---- ServerCard ----

// The status dot: the success colour, glowing, while the server runs; faint otherwise.
class ServerCard::Dot : public PaintedView {
public:
    Dot() { setFixedSize(16, 16); }
    void setOn(bool on)
    {
        // setShown passes the state on each call, so an unchanged value must not cost a repaint.
        if (on != m_on) {
            m_on = on;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppPalette &c = colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintDot(p, QRectF(rect()).center(), argb(m_on ? c.success : c.faint), 8, m_on);
    }

private:
    bool m_on = false;
};

ServerCard::ServerCard(std::function<void(bool)> onToggle, std::function<void(QString)> onCopy, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("serverCard"));
    auto *content = new QWidget;
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(8);
    m_dot = new Dot;
    top->addWidget(m_dot, 0, Qt::AlignVCenter);
    m_status = new MonoLabel(QString());
    m_status->setObjectName(QStringLiteral("status"));
    m_status->strong(true);
    top->addWidget(m_status, 1, Qt::AlignVCenter);
    m_switch = new Switch(false);
    m_switch->setObjectName(QStringLiteral("serverSwitch"));
    m_switch->setOnToggled(std::move(onToggle));
    top->addWidget(m_switch, 0, Qt::AlignVCenter);
    col->addLayout(top);
    col->addSpacing(12);

    m_title = new TextLabel(QString(), AppText::headline, &AppPalette::text);
    m_title->setObjectName(QStringLiteral("title"));
    col->addWidget(m_title);
    col->addSpacing(6);
    m_body = new TextLabel(QString(), AppText::body, &AppPalette::muted);
    m_body->setObjectName(QStringLiteral("body"));
    m_body->setMaxLines(0);
    col->addWidget(m_body);

    // The address is read from m_shown at the click, not captured here, so the button copies what
    // the last setShown gave. m_onCopy is filled near the end of the constructor, early enough for
    // a click; it must hold a callable, since calling an empty std::function throws.
    m_url = new UrlBox([this] {
        if (m_shown.address)
            m_onCopy(*m_shown.address);
    });
    m_url->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The wrapper carries the 14 px gap above the boxes, so hiding it in setShown takes the gap
    // away too.
    m_boxes = new QWidget;
    auto *boxes = new QVBoxLayout(m_boxes);
    boxes->setContentsMargins(0, 14, 0, 0);
    boxes->setSpacing(0);
    boxes->addWidget(m_url);
    m_noAddress = new TintedPanel(QStringLiteral("No address"), &AppPalette::warning);
    m_noAddress->setObjectName(QStringLiteral("noAddress"));
    m_noAddressText = new TextLabel(QString(), AppText::small, &AppPalette::text);
    m_noAddressText->setMaxLines(0);
    m_noAddress->column()->addWidget(m_noAddressText);
    boxes->addWidget(m_noAddress);
    col->addWidget(m_boxes);

    m_card = new AppCard(content, QMargins(18, 16, 18, 18));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_onCopy = std::move(onCopy);
    // Starts in the off state: the labels made empty above get their texts here, and both boxes
    // are hidden.
    setShown(Shown{});
}

void ServerCard::setShown(const Shown &shown)
{
    m_shown = shown;
    const bool running = shown.running;
    m_card->setSelected(running);
    m_dot->setOn(running);
    m_status->setText(running ? QStringLiteral("Listening") : QStringLiteral("Offline"));
    m_status->role(running ? &AppPalette::accent : &AppPalette::faint);
    m_switch->setOn(running);
    m_title->setText(running ? QStringLiteral("Ready to receive") : QStringLiteral("Receiving is off"));
    m_body->setText(running ? QStringLiteral("Other phones running Murnavelle find this device on their own. On a "
                                             "computer, open the address below in any browser.")
                            : QStringLiteral("Turn this on to let another phone send photos here, or to browse this "
                                             "device from a computer."));
    // A hidden box keeps its old address, which is replaced here before the box can show again.
    if (running && shown.address)
        m_url->setAddress(*shown.address, shown.user);
    // While running, exactly one of the two boxes shows, chosen by whether there is an address.
    // `running` is part of both tests although m_boxes is hidden as well, because urlBox() and
    // noAddressBox() look at each box's own flag and not at its parent's.
    m_url->setVisible(running && shown.address.has_value());
    m_noAddressText->setText(QStringLiteral("Listening on port %1, but there is no Wi-Fi address. Join a Wi-Fi network "
                                            "to get a URL.")
                                 .arg(shown.port));
    m_noAddress->setVisible(running && !shown.address);
    m_boxes->setVisible(running);
    // The card's height is fixed to its size hint, which the new texts and boxes may have changed,
    // so the parent layout is told to ask again.
    updateGeometry();
}

// m_shown stays as it was: after a refused request the owner has to call setShown again, even with
// an unchanged value, to bring the switch back.
void ServerCard::showSwitch(bool on) { m_switch->setOn(on); }

QString ServerCard::statusText() const { return m_status->text(); }

QString ServerCard::title() const { return m_title->text(); }

QString ServerCard::body() const { return m_body->text(); }

UrlBox *ServerCard::urlBox() const { return m_url->isHidden() ? nullptr : m_url; }

TintedPanel *ServerCard::noAddressBox() const { return m_noAddress->isHidden() ? nullptr : m_noAddress; }

} // namespace mv
