#pragma once

// Fonts and text drawing for the shared text styles. Text is always laid out as
// plain text: outside strings with markup show literally.

#include "app/core/theme.h"

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QStaticText>
#include <QString>
#include <QStringList>

class QPainter;

namespace mv {

// Registers the embedded fonts once; answers the files that failed to load (none
// when all is well).
QStringList ensureAppFonts();

// The one text scale every style is drawn at (the system's, limited by the app root):
// textFont, appFont, lineHeight and measureText all read it. 1 until set.
void setTextScale(double factor);
double textScale();
// A style's size in pixels at the current text scale.
double scaledSize(const TextStyle &style);

// The font of a style for painting. Qt rounds every font request to whole pixels
// (a point size too, once turned into pixels), so a fractional size such as 11.5 is
// drawn from a font `scale` times larger (23 px) under a painter scaled by 1/scale.
// Hinting is off, so glyphs scale linearly.
struct TextFont {
    QFont font;
    double scale = 1;
    double pixelSize() const { return font.pixelSize() / scale; }
};
TextFont textFont(const TextStyle &style);
// The nearest whole-pixel font of a style, for stock Qt widgets that take a QFont.
QFont appFont(const TextStyle &style);
// The icon font at a whole pixel size.
QFont iconFont(double px);

namespace Icons {
inline constexpr char16_t chevronRight = 0xe5cc, playArrow = 0xe037, check = 0xe5ca, brokenImage = 0xe3ad,
                          photoLibrary = 0xe413, cloudUpload = 0xe2c3, folder = 0xe2c7, settings = 0xe8b8,
                          wifi = 0xe63e, bolt = 0xea0b, deleteIcon = 0xe872, inbox = 0xe156, sync = 0xe627,
                          schedule = 0xe8b5, camera = 0xe412, close = 0xe5cd, info = 0xe88e;
}
using IconGlyph = char16_t;

// Draws one glyph of the icon font centred in `box`.
void paintIcon(QPainter &p, const QRectF &box, IconGlyph icon, double px, const QColor &color);

// Height of one line of the style (its scaled size × line height).
double lineHeight(const TextStyle &style);
// Size of `text` laid out in `width` (no limit when width ≤ 0) over at most
// `maxLines` lines (0: no limit).
QSizeF measureText(const QString &text, const TextStyle &style, double width = 0, int maxLines = 1);
// Draws `text` in `box`, breaking lines with QTextLayout and cutting the last
// shown line with an ellipsis. Vertical placement: top of the box.
void drawText(QPainter &p, const QRectF &box, const QString &text, const TextStyle &style, const QColor &color,
              int maxLines = 1, Qt::Alignment align = Qt::AlignLeft);

// What drawText works out before it paints: the lines and where each starts. A view
// that paints the same text often keeps it and skips the shaping.
struct LaidText {
    TextFont font;
    QStringList lines;
    QList<QPointF> origins;   // baseline starts, in the font's scaled coordinates
    QList<QStaticText> shaped; // the lines shaped once, when kept for many paints
};
LaidText layText(const QRectF &box, const QString &text, const TextStyle &style, int maxLines = 1,
                 Qt::Alignment align = Qt::AlignLeft);
// Shapes the lines once, for a text that is drawn again and again.
void keepShaped(LaidText &laid);
void drawLaidText(QPainter &p, const LaidText &laid, const QColor &color);

} // namespace mv
