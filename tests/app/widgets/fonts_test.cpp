/*
 * Checks that the embedded fonts load and that each text style gets its real family, weight and
 * fractional size, all without a window. textFont() returns a font together with a scale, and
 * measurements are divided by that scale to get back to the style's own units. The text tests
 * compare measured widths and heights at neighbouring sizes or with the line height.
 */
#include "app/ui/widgets/app_text.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace mv;

TEST(Fonts, EveryEmbeddedFileLoads)
{
    EXPECT_TRUE(ensureAppFonts().isEmpty()) << ensureAppFonts().join(", ").toStdString();
}

TEST(Fonts, EveryStyleResolvesToItsOwnFamilyAndWeight)
{
    const std::pair<const char *, TextStyle> styles[] = {
        {"display", AppText::display}, {"headline", AppText::headline}, {"title", AppText::title},
        {"rowTitle", AppText::rowTitle}, {"button", AppText::button},   {"body", AppText::body},
        {"small", AppText::small},       {"label", AppText::label},     {"labelStrong", AppText::labelStrong},
        {"mono", AppText::mono},         {"monoLarge", AppText::monoLarge}};
    for (const auto &[name, style] : styles) {
        SCOPED_TRACE(name);
        const TextFont tf = textFont(style);
        // QFontInfo reports the font that was actually matched, not the one asked for, so a silent
        // fallback shows up in the family.
        const QFontInfo info(tf.font);
        EXPECT_EQ(info.family(), AppText::realFamily(style.family));
        EXPECT_EQ(info.weight(), style.weight);
        EXPECT_FALSE(info.family().contains("DejaVu"));
        // Fractional sizes survive: 11.5 is drawn as 11.5 pixels.
        EXPECT_DOUBLE_EQ(info.pixelSize() / tf.scale, style.size);
        EXPECT_EQ(QFontInfo(appFont(style)).family(), info.family());
    }
    EXPECT_EQ(QFontInfo(textFont(AppText::mono.withWeight(700)).font).weight(), 700);
}

TEST(Fonts, FractionalSizeMeasuresBetweenWholeSizes)
{
    auto height = [](double size) {
        const TextFont tf = textFont(AppText::label.withSize(size));
        return QFontMetricsF(tf.font).height() / tf.scale;
    };
    // The glyph box grows with the size; 11.5 sits halfway between 11 and 12.
    const double h11 = height(11), h115 = height(11.5), h12 = height(12);
    // A size rounded to 11 or 12 would land on one of the ends instead of the middle.
    EXPECT_NEAR(h115, (h11 + h12) / 2, 0.05);
    EXPECT_LT(h11, h12);
    // And so does the drawn width, as measured through the painter's path.
    auto width = [](double size) { return measureText(QString("Hamburgefonts").repeated(4), AppText::label.withSize(size)).width(); };
    // The word is repeated four times so that half a pixel of size makes a clear difference in
    // width.
    EXPECT_NEAR(width(11.5), (width(11) + width(12)) / 2, 2.0);
    EXPECT_GT(width(11.5), width(11) + 2);
}

TEST(Fonts, IconFontLoads)
{
    const QFont f = iconFont(21);
    EXPECT_EQ(QFontInfo(f).family(), "Material Icons");
    // A loaded font may still lack a glyph, so two of the icons are looked up.
    EXPECT_TRUE(QFontMetricsF(f).inFont(QChar(Icons::chevronRight)));
    EXPECT_TRUE(QFontMetricsF(f).inFont(QChar(Icons::brokenImage)));
}

TEST(Fonts, TextHeightFollowsLineHeight)
{
    EXPECT_DOUBLE_EQ(lineHeight(AppText::body), 14 * 1.45);
    const QSizeF one = measureText("Short", AppText::body, 300, 3);
    const QSizeF many = measureText(QString("word ").repeated(80), AppText::body, 300, 3);
    // 14 × 1.45 = 20.3 for one line, so three lines are 60.9.
    EXPECT_DOUBLE_EQ(one.height(), 14 * 1.45);
    EXPECT_DOUBLE_EQ(many.height(), 3 * 14 * 1.45); // cut at three lines
    EXPECT_LE(many.width(), 300);
    // Markup is text: the tags count as characters.
    EXPECT_GT(measureText("<b>x</b>", AppText::body).width(), measureText("x", AppText::body).width() * 4);
}
