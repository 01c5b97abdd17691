/*
 * Builds a fixed-height row with an optional back button, a stretching title, and actions appended
 * at the end. Icon and text actions share that one row, so they appear in the order of the calls
 * that added them, whatever their kind; two separate lists keep track of them.
 */
#include "app/ui/widgets/app_bar.h"

#include "app/ui/widgets/button_icon.h"
#include "app/ui/widgets/icon_button.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace mv {

AppBar::AppBar(const QString &title, QWidget *parent)
    : PaintedView(parent), m_row(new QHBoxLayout(this)), m_title(new TextLabel(title, AppText::headline))
{
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_row->setContentsMargins(20, 0, 12, 0);
    m_row->setSpacing(6);
    // The stretch of 1 gives the title the spare width and so pushes later widgets to the trailing
    // edge.
    m_row->addWidget(m_title, 1, Qt::AlignVCenter);
}

void AppBar::setTitle(const QString &title) { m_title->setText(title); }

QString AppBar::title() const { return m_title->text(); }

void AppBar::setOnBack(std::function<void()> onBack)
{
    if (!onBack) {
        delete m_back;
        // Cleared after the delete so that backButton() reports none.
        m_back = nullptr;
        m_row->setContentsMargins(20, 0, 12, 0);
        return;
    }
    // A later call with a button in place only swaps its handler.
    if (!m_back) {
        m_back = new IconButton(AppIcons::arrowLeft, QStringLiteral("Back"), {}, 20, 40);
        m_row->insertWidget(0, m_back, 0, Qt::AlignVCenter);
        m_row->insertSpacing(1, 6);
        m_row->setContentsMargins(8, 0, 12, 0);
    }
    m_back->setOnTap(std::move(onBack));
}

IconButton *AppBar::addAction(KitIcon icon, const QString &tooltip, std::function<void()> onTap)
{
    auto *button = new IconButton(std::move(icon), tooltip, std::move(onTap), 20, 40);
    m_row->addWidget(button, 0, Qt::AlignVCenter);
    m_actions.append(button);
    return button;
}

QPushButton *AppBar::addTextAction(const QString &label, std::function<void()> onTap)
{
    return addTextAction(label, std::nullopt, std::move(onTap));
}

QPushButton *AppBar::addTextAction(const QString &label, std::optional<KitIcon> icon, std::function<void()> onTap)
{
    auto *button = new QPushButton(label);
    button->setProperty("variant", QStringLiteral("text"));
    if (icon)
        setButtonIcon(button, *icon, &AppPalette::accent);
    // An empty function is not connected, as calling one would throw std::bad_function_call.
    if (onTap)
        connect(button, &QPushButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    m_row->addWidget(button, 0, Qt::AlignVCenter);
    m_textActions.append(button);
    return button;
}

IconButton *AppBar::action(const QString &tooltip) const
{
    // With equal tooltips the first one added wins; text actions are not searched.
    for (IconButton *b : m_actions)
        if (b->tooltip() == tooltip)
            return b;
    return nullptr;
}

} // namespace mv
