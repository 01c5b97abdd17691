// The template editor's text rules: the preview line, the "/" filter of file names
// and token insertion.

#include "app/core/template_editing.h"

#include <gtest/gtest.h>

using namespace mv;

TEST(TemplateEditing, PreviewLine) {
    struct Case {
        QString text;
        bool folder;
        QString preview;
    };
    const Case cases[] = {
        {QString(), true, QStringLiteral("<remote folder>/IMG_4821.jpg")},
        {QStringLiteral("{yyyy}/{MM}"), true, QStringLiteral("2026/04/IMG_4821.jpg")},
        {QString(), false, QStringLiteral(".jpg")},
        {QStringLiteral("{name}"), false, QStringLiteral("IMG_4821.jpg")},
        {QStringLiteral("{name}.{ext}"), false, QStringLiteral("IMG_4821.jpg")},
        {QStringLiteral("{name}.{ext}.zip"), false, QStringLiteral("IMG_4821.jpg.zip")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(templatePreview(c.text, c.folder), c.preview) << c.text.toStdString();
}

TEST(TemplateEditing, SlashesDroppedCaretKept) {
    struct Case {
        QString text;
        int caret;
        QString out;
        int outCaret;
    };
    // The caret moves back by the number of slashes in front of it. In "x//y/z" at 6 all three lie
    // before it, so 6 becomes 3; in "/a" at 0 the slash lies after it, so it stays at 0.
    const Case cases[] = {
        {QStringLiteral("a/b"), 2, QStringLiteral("ab"), 1},      // typed "/" after "a"
        {QStringLiteral("x//y/z"), 6, QStringLiteral("xyz"), 3},  // pasted at the end
        {QStringLiteral("{name}"), 3, QStringLiteral("{name}"), 3},
        {QStringLiteral("/a"), 0, QStringLiteral("a"), 0},
    };
    for (const Case &c : cases) {
        const FilteredText f = dropSlashes(c.text, c.caret);
        EXPECT_EQ(f.text, c.out) << c.text.toStdString();
        EXPECT_EQ(f.caret, c.outCaret) << c.text.toStdString();
    }
}

TEST(TemplateEditing, InsertReplacesSelectionOrAppends) {
    // Positions 7 to 11 cover "{MM}", and the caret ends behind the new token: 7 + 4 = 11.
    const Insertion replaced = insertToken(QStringLiteral("{yyyy}/{MM}"), 7, 11, QStringLiteral("{dd}"));
    EXPECT_EQ(replaced.text, "{yyyy}/{dd}");
    EXPECT_EQ(replaced.caret, 11);
    const Insertion atCaret = insertToken(QStringLiteral("ab"), 1, 1, QStringLiteral("{HH}"));
    EXPECT_EQ(atCaret.text, "a{HH}b");
    EXPECT_EQ(atCaret.caret, 5);
    // A start and end of -1 mean no caret: the token goes to the end, 2 + 4 = 6.
    const Insertion noCaret = insertToken(QStringLiteral("ab"), -1, -1, QStringLiteral("{id}"));
    EXPECT_EQ(noCaret.text, "ab{id}");
    EXPECT_EQ(noCaret.caret, 6);
}

TEST(TemplateEditing, OffersTheModesPresetsAndAllPlaceholders) {
    // Adding or removing a preset or placeholder has to be matched here.
    EXPECT_EQ(templatePresets(false).size(), 5);
    EXPECT_EQ(templatePresets(true).size(), 7);
    EXPECT_TRUE(templatePresets(true).last().pattern.isEmpty());
    EXPECT_EQ(templatePlaceholders().size(), 22);
    for (const TemplatePlaceholder &p : templatePlaceholders())
        EXPECT_FALSE(p.token.contains(QLatin1Char('/'))) << "insertion would bypass the file-name filter";
}
