#pragma once

// Icons drawn from embedded SVGs, in an outlined and a solid form each. The icon
// font (IconGlyph) has solid forms only; views that take an icon take either.

#include "app/ui/widgets/app_text.h"

#include <QColor>
#include <QImage>
#include <QRectF>

#include <cstring>
#include <variant>

class QPainter;

namespace mv {

// One embedded SVG, named by its file name without ".svg".
struct AppIcon {
    const char *name = nullptr;
    friend bool operator==(const AppIcon &a, const AppIcon &b)
    {
        return a.name == b.name || (a.name && b.name && std::strcmp(a.name, b.name) == 0);
    }
};

namespace AppIcons {
inline constexpr AppIcon grid{"grid-1x2"}, gridFill{"grid-1x2-fill"}, camera{"camera"}, cameraFill{"camera-fill"},
                         hddStack{"hdd-stack"}, hddStackFill{"hdd-stack-fill"}, send{"send"}, sendFill{"send-fill"},
                         inbox{"inbox"}, inboxFill{"inbox-fill"}, gear{"gear"}, gearFill{"gear-fill"},
                         playFill{"play-fill"}, pauseFill{"pause-fill"}, close{"x-lg"},
                         warningFill{"exclamation-triangle-fill"}, sdCard{"sd-card"}, deviceHdd{"device-hdd"},
                         cloud{"cloud"}, phone{"phone"}, arrowLeft{"arrow-left"}, arrowRight{"arrow-right"},
                         laptop{"laptop"}, serverRack{"hdd-rack"}, shield{"shield"}, storageBox{"box-seam"},
                         folder{"folder"}, folderFill{"folder-fill"}, drivePlus{"folder-plus"},
                         swap{"arrow-left-right"}, arrowUp{"arrow-up"}, checkCircleFill{"check-circle-fill"},
                         errorFill{"exclamation-circle-fill"}, copy{"clipboard"}, plus{"plus-lg"},
                         networkCheck{"broadcast"};
} // namespace AppIcons

// An outlined icon and its solid twin.
struct AppIconPair {
    AppIcon outlined, solid;
};

// The icon a kit view shows: a glyph of the icon font or an embedded SVG.
using KitIcon = std::variant<IconGlyph, AppIcon>;

// The icon rendered `px` logical pixels square in `color` at `dpr`, transparent
// around it; made once per name, size and colour. A null image for an unknown name.
QImage appIconImage(AppIcon icon, double px, const QColor &color, double dpr = 1);
// Draws the icon centred in `box`. An SVG is drawn at the size the icon font's
// glyphs take in their em box, so both kinds look alike at one `px`.
void paintAppIcon(QPainter &p, const QRectF &box, AppIcon icon, double px, const QColor &color);
void paintKitIcon(QPainter &p, const QRectF &box, const KitIcon &icon, double px, const QColor &color);

} // namespace mv
