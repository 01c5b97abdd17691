/*
 * Turns text styles into fonts, measured sizes and painted lines. A style's size may be
 * fractional, so its font is made up to four times larger, the text is laid out in those enlarged
 * coordinates, and the painter is shrunk by the same factor when drawing. Measuring and drawing
 * break lines through the same helper, so they agree on them. All styled sizes depend on one
 * shared text scale read at the time of the call: a layout kept from before a change of scale
 * keeps its old size until it is laid out again.
 */
#include "app/ui/widgets/app_text.h"

#include <QDir>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

// Stands outside the namespace because Q_INIT_RESOURCE declares an external function, which would
// otherwise be looked up inside mv and not be found by the linker.
static void initFontResources()
{
    Q_INIT_RESOURCE(mv_fonts);
}

namespace mv {


QStringList ensureAppFonts()
{
    // The initialiser runs on the first call only; later calls answer the same list, and a font
    // that failed is not tried again.
    static QStringList failed = [] {
        initFontResources();
        QStringList bad;
        const QDir dir(QStringLiteral(":/mv/fonts"));
        const QStringList files = dir.entryList(QDir::Files);
        if (files.isEmpty())
            bad << QStringLiteral(":/mv/fonts (no fonts embedded)");
        for (const QString &f : files)
            if (QFontDatabase::addApplicationFont(dir.filePath(f)) < 0)
                bad << f;
        return bad;
    }();
    return failed;
}

namespace {
double g_textScale = 1.0;
} // namespace

void setTextScale(double factor)
{
    g_textScale = clampTextScale(factor);
}

double textScale()
{
    return g_textScale;
}

double scaledSize(const TextStyle &style)
{
    // A size that is zero, negative or not finite counts as 1, so the rounding and line heights
    // that follow get a usable number.
    const double size = std::isfinite(style.size) && style.size > 0 ? style.size : 1;
    return size * g_textScale;
}

namespace {
QFont baseFont(const TextStyle &style, int pixelSize, double scale)
{
    // The families must be registered before a font names them, or Qt would pick a substitute.
    ensureAppFonts();
    QFont f;
    f.setFamilies({AppText::realFamily(style.family)});
    f.setPixelSize(std::max(1, pixelSize));
    f.setWeight(static_cast<QFont::Weight>(style.weight));
    // Spacing is in pixels of the enlarged font, so it grows with it: 0.5 at text scale 1 and font
    // scale 2 is set as 1, and the painter shrinks it back to 0.5.
    if (style.letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, style.letterSpacing * g_textScale * scale);
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}
} // namespace

TextFont textFont(const TextStyle &style)
{
    const double size = scaledSize(style);
    // The smallest scale that makes the size whole; quarters at worst.
    double scale = 4;
    // 11.5 fails at 1 but gives 23 at 2, so the scale is 2. A size of 12.075 fits none: it keeps
    // 4, and 48.3 rounds to 48 px, drawn as 12. The tolerance absorbs floating-point error from
    // the text scale.
    for (double k : {1.0, 2.0, 4.0}) {
        if (std::abs(size * k - std::round(size * k)) < 1e-6) {
            scale = k;
            break;
        }
    }
    return {baseFont(style, static_cast<int>(std::lround(size * scale)), scale), scale};
}

QFont appFont(const TextStyle &style)
{
    return baseFont(style, static_cast<int>(std::lround(scaledSize(style))), 1);
}

QFont iconFont(double px)
{
    ensureAppFonts();
    QFont f;
    f.setFamilies({QStringLiteral("Material Icons")});
    // Icon sizes are taken as given; the text scale does not apply here.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
    return f;
}

void paintIcon(QPainter &p, const QRectF &box, IconGlyph icon, double px, const QColor &color)
{
    p.save();
    p.setFont(iconFont(px));
    p.setPen(color);
    p.drawText(box, Qt::AlignCenter, QString(QChar(icon)));
    p.restore();
}

double lineHeight(const TextStyle &style)
{
    return scaledSize(style) * style.lineHeight;
}

namespace {

struct Laid {
    QStringList lines;
    double width = 0;
};

Laid layOut(const QString &text, const QFont &font, double width, int maxLines)
{
    Laid out;
    // QTextLayout breaks at a line separator, not at a newline. Each replacement swaps one
    // character for one, so the layout's positions still index this string.
    QString plain = text;
    // One line wanted: line breaks in outside text must not make more lines.
    if (maxLines == 1)
        plain.replace(QLatin1Char('\n'), QLatin1Char(' '));
    else
        plain.replace(QLatin1Char('\n'), QChar::LineSeparator);
    const QFontMetricsF fm(font);
    if (maxLines == 1 || width <= 0) {
        // A text that measures no wider than the box is shown whole: the eliding asks
        // for some room beyond the text's advance and would cut a text that fits.
        const QString shown =
            width > 0 && fm.horizontalAdvance(plain) > width ? fm.elidedText(plain, Qt::ElideRight, width) : plain;
        out.lines << shown;
        out.width = fm.horizontalAdvance(shown);
        return out;
    }
    QTextLayout layout(plain, font);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width decides how much text the line takes, so its length is read only after this.
        line.setLineWidth(width);
        if (maxLines > 0 && out.lines.size() == maxLines - 1) {
            // The last allowed line takes the rest of the text, cut with an ellipsis.
            QString rest = plain.mid(line.textStart()).replace(QChar::LineSeparator, QLatin1Char(' '));
            out.lines << fm.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        // Trimming drops the break character and the spaces at the ends, which would otherwise
        // count in the width and shift centred or right-aligned lines.
        out.lines << plain.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    for (const QString &l : out.lines)
        out.width = std::max(out.width, fm.horizontalAdvance(l));
    return out;
}

} // namespace

QSizeF measureText(const QString &text, const TextStyle &style, double width, int maxLines)
{
    const TextFont tf = textFont(style);
    const Laid l = layOut(text, tf.font, width * tf.scale, maxLines);
    // Rounded up so that a box of this width is not narrower than the text: 45 at scale 2 is 22.5
    // and answers 23.
    return {std::ceil(l.width / tf.scale), lineHeight(style) * std::max<qsizetype>(1, l.lines.size())};
}

void drawText(QPainter &p, const QRectF &box, const QString &text, const TextStyle &style, const QColor &color,
              int maxLines, Qt::Alignment align)
{
    drawLaidText(p, layText(box, text, style, maxLines, align), color);
}

LaidText layText(const QRectF &box, const QString &text, const TextStyle &style, int maxLines, Qt::Alignment align)
{
    LaidText out;
    out.font = textFont(style);
    const double k = out.font.scale;
    const Laid l = layOut(text, out.font.font, box.width() * k, maxLines);
    const QFontMetricsF fm(out.font.font);
    const double lh = lineHeight(style) * k;
    const QRectF scaledBox(box.topLeft() * k, box.size() * k);
    // Text taller than the box starts at the top whatever the alignment, and runs past the foot.
    double y = scaledBox.top();
    // Lines shorter than the box stand in its middle or at its foot when asked.
    const double spare = scaledBox.height() - lh * double(l.lines.size());
    if (spare > 0 && (align & Qt::AlignVCenter))
        y += spare / 2;
    else if (spare > 0 && (align & Qt::AlignBottom))
        y += spare;
    // With a line height of 20, an ascent of 12 and a descent of 4, the baseline lies 2 + 12 = 14
    // below the line's top.
    for (const QString &line : l.lines) {
        // Centre the glyphs' own height inside the style's line height.
        const double baseline = y + (lh - (fm.ascent() + fm.descent())) / 2 + fm.ascent();
        double x = scaledBox.left();
        const double w = fm.horizontalAdvance(line);
        if (align & Qt::AlignHCenter)
            x += (scaledBox.width() - w) / 2;
        else if (align & Qt::AlignRight)
            x += scaledBox.width() - w;
        out.lines << line;
        out.origins << QPointF(x, baseline);
        y += lh;
    }
    return out;
}

void keepShaped(LaidText &laid)
{
    const double k = laid.font.scale;
    // Cleared first, since a second call would otherwise double the list and drawLaidText uses it
    // only when the counts match.
    laid.shaped.clear();
    for (const QString &line : laid.lines) {
        QStaticText shaped(line);
        shaped.setTextFormat(Qt::PlainText);
        // Prepared with the scale and font drawLaidText sets, so that painting can reuse the
        // shaping.
        shaped.prepare(QTransform::fromScale(1 / k, 1 / k), laid.font.font);
        laid.shaped << shaped;
    }
}

void drawLaidText(QPainter &p, const LaidText &laid, const QColor &color)
{
    const double k = laid.font.scale;
    p.save();
    p.scale(1 / k, 1 / k);
    p.setFont(laid.font.font);
    p.setPen(color);
    // Only the counts are compared: after a change of lines or font, keepShaped must run again or
    // the old shapes are drawn.
    if (laid.shaped.size() == laid.lines.size()) {
        // A shaped line is placed by its top, the ascent above its baseline.
        const double ascent = QFontMetricsF(laid.font.font).ascent();
        for (qsizetype i = 0; i < laid.lines.size(); ++i)
            p.drawStaticText(laid.origins[i] - QPointF(0, ascent), laid.shaped[i]);
    } else {
        for (qsizetype i = 0; i < laid.lines.size(); ++i)
            p.drawText(laid.origins[i], laid.lines[i]);
    }
    p.restore();
}

} // namespace mv
