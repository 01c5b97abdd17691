/*
 * Turns a destination's kind into an icon and a colour for two small widgets, an icon tile and a
 * text code. Both remember the kind rather than a colour and look the colour up through the same
 * helper when asked, so they agree under the same brightness.
 */
#include "app/ui/targets/target_icon.h"

#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/target_kind_style.h"

#include <QPainter>

namespace mv {

AppIcon targetKindIcon(TargetKind kind)
{
    switch (kind) {
    case TargetKind::peer: return AppIcons::phone;
    case TargetKind::computer: return AppIcons::laptop;
    case TargetKind::ftp: return AppIcons::serverRack;
    case TargetKind::sftp: return AppIcons::shield;
    case TargetKind::webdav: return AppIcons::cloud;
    case TargetKind::s3: return AppIcons::storageBox;
    case TargetKind::dropbox: return AppIcons::inbox;
    case TargetKind::drive: return AppIcons::drivePlus;
    // Leaves the switch for the folder icon below, which also answers a value outside the
    // enumerators.
    case TargetKind::localFolder: break;
    }
    return AppIcons::folder;
}

Argb targetKindColorAt(TargetKind kind, const QWidget *widget)
{
    // A widget for which no brightness is found gets the dark variant.
    return targetKindColor(kind, AppColors::brightnessOf(widget).value_or(Brightness::dark));
}

// The tint is passed empty because currentTint() works it out from m_kind.
TargetIcon::TargetIcon(TargetKind kind, double size, QWidget *parent)
    : IconTile(targetKindIcon(kind), std::optional<Argb>(), size, parent), m_kind(kind)
{
}

std::optional<Argb> TargetIcon::currentTint() const { return targetKindColorAt(m_kind, this); }

KindCode::KindCode(TargetKind kind, QWidget *parent) : MonoLabel(targetKindCode(kind), parent), m_kind(kind)
{
    strong(true).size(9.5);
}

Argb KindCode::shownColor() const { return targetKindColorAt(m_kind, this); }

void KindCode::paintEvent(QPaintEvent *)
{
    // The colour is read here, so a change of brightness recolours the code.
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    drawText(p, QRectF(rect()), text(), style(), argb(shownColor()), 1, Qt::AlignLeft);
}

} // namespace mv
