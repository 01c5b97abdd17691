/*
 * Builds a card with an icon, a title with a sentence below it, and a "Manage" button that calls
 * the given handler. The public constructor makes the button first and passes it to the private
 * one, which places it in the card's content and also keeps the pointer for manageButton().
 */
#include "app/ui/albums/limited_access_banner.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {
namespace {

constexpr char16_t kCrossedEye = 0xe8f5;

QWidget *content(QPushButton *manage)
{
    auto *box = new QWidget;
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(new IconView(kCrossedEye, 20, &AppPalette::warning), 0, Qt::AlignTop);
    auto *text = new QVBoxLayout;
    text->setSpacing(4);
    text->addWidget(new TextLabel(QStringLiteral("Limited access"), AppText::labelStrong, &AppPalette::warning));
    auto *body = new TextLabel(QStringLiteral("Murnavelle can only see the photos you picked."), AppText::body,
                               &AppPalette::muted);
    body->setMaxLines(0);
    text->addWidget(body);
    // The stretch gives the text all spare width, which pushes the button to the right edge.
    row->addLayout(text, 1);
    row->addWidget(manage, 0, Qt::AlignVCenter);
    return box;
}

// With an empty handler the button can still be clicked, but nothing happens.
QPushButton *makeManageButton(std::function<void()> onManage)
{
    auto *button = new QPushButton(QStringLiteral("Manage"));
    button->setProperty("variant", QStringLiteral("text"));
    QObject::connect(button, &QPushButton::clicked, button, [onManage = std::move(onManage)] {
        if (onManage)
            onManage();
    });
    return button;
}

} // namespace

LimitedAccessBanner::LimitedAccessBanner(std::function<void()> onManage, QWidget *parent)
    : LimitedAccessBanner(nullptr, makeManageButton(std::move(onManage)), parent)
{
}

LimitedAccessBanner::LimitedAccessBanner(QWidget *, QPushButton *manage, QWidget *parent)
    : AppCard(content(manage), QMargins(16, 14, 12, 14), {}, false, false, parent), m_manage(manage)
{
}

} // namespace mv
