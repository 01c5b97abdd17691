/*
 * Backs the name-template editor with fixed lists to pick from and with pure text functions. The
 * editor passes its text and caret or selection in and gets a new text and caret back; nothing
 * here keeps state between calls except the constant lists, each built on first use. A folder mode
 * flag picks between file name and folder path templates, and NameTemplate does the actual
 * expansion for the preview.
 */
#include "app/core/template_editing.h"

#include "app/core/name_template.h"

#include <algorithm>

namespace mv {

// The reference stays valid for the life of the process, so callers need not copy the list. Folder
// patterns use "/" to separate levels; file patterns hold none, in line with dropSlashes.
const QList<TemplatePreset> &templatePresets(bool folderMode)
{
    static const QList<TemplatePreset> files{
        {QStringLiteral("Original name"), QStringLiteral("{name}")},
        {QStringLiteral("Date + original name"), QStringLiteral("{yyyy}{MM}{dd}_{name}")},
        {QStringLiteral("Full timestamp"), QStringLiteral("{yyyy}{MM}{dd}_{HH}{mm}{ss}")},
        {QStringLiteral("Timestamp + name"), QStringLiteral("{yyyy}{MM}{dd}_{HH}{mm}{ss}_{name}")},
        {QStringLiteral("Device + name"), QStringLiteral("{device}_{name}")},
    };
    static const QList<TemplatePreset> folders{
        {QStringLiteral("Year / Month"), QStringLiteral("{yyyy}/{MM}")},
        {QStringLiteral("Year / Month / Day"), QStringLiteral("{yyyy}/{MM}/{dd}")},
        {QStringLiteral("Album name"), QStringLiteral("{album}")},
        {QStringLiteral("Photos and Videos"), QStringLiteral("{type}")},
        {QStringLiteral("Device / Date"), QStringLiteral("{device}/{yyyy}-{MM}-{dd}")},
        {QStringLiteral("Album / Year"), QStringLiteral("{album}/{yyyy}")},
        {QStringLiteral("Flat (no subfolders)"), QString()},
    };
    return folderMode ? folders : files;
}

const QList<TemplatePlaceholder> &templatePlaceholders()
{
    static const QList<TemplatePlaceholder> all{
        {QStringLiteral("{yyyy}"), QStringLiteral("Year, 4 digits")},
        {QStringLiteral("{yy}"), QStringLiteral("Year, 2 digits")},
        {QStringLiteral("{MM}"), QStringLiteral("Month, 01–12")},
        {QStringLiteral("{MMM}"), QStringLiteral("Month, short name")},
        {QStringLiteral("{MMMM}"), QStringLiteral("Month, full name")},
        {QStringLiteral("{dd}"), QStringLiteral("Day of month")},
        {QStringLiteral("{HH}"), QStringLiteral("Hour, 00–23")},
        {QStringLiteral("{mm}"), QStringLiteral("Minute")},
        {QStringLiteral("{ss}"), QStringLiteral("Second")},
        {QStringLiteral("{album}"), QStringLiteral("Source album name")},
        {QStringLiteral("{type}"), QStringLiteral("Photos, RAW or Videos")},
        {QStringLiteral("{device}"), QStringLiteral("This device’s name")},
        {QStringLiteral("{name}"), QStringLiteral("Original file name without extension")},
        {QStringLiteral("{ext}"), QStringLiteral("File extension")},
        {QStringLiteral("{width}"), QStringLiteral("Pixel width")},
        {QStringLiteral("{height}"), QStringLiteral("Pixel height")},
        {QStringLiteral("{id}"), QStringLiteral("Asset identifier")},
        {QStringLiteral("{ymd}"), QStringLiteral("Date as 2026-04-17")},
        {QStringLiteral("{kind}"), QStringLiteral("RAW, JPG, HEIC, PNG or Video")},
        {QStringLiteral("{source}"), QStringLiteral("Where it came from (device or card)")},
        {QStringLiteral("{cam}"), QStringLiteral("Camera model, or its maker")},
        {QStringLiteral("{card}"), QStringLiteral("Card or drive name")},
    };
    return all;
}

QString templatePreview(const QString &text, bool folderMode)
{
    if (!folderMode) {
        const QString name = NameTemplate::previewFilename(text);
        // The sample extension is added only when the result has no dot, so a template that
        // already yields one does not end in two.
        if (name.contains(QLatin1Char('.')))
            return name;
        return name + QStringLiteral(".jpg");
    }
    const QString folder = NameTemplate::previewFolder(text);
    if (folder.isEmpty())
        return QStringLiteral("<remote folder>/IMG_4821.jpg");
    return folder + QStringLiteral("/IMG_4821.jpg");
}

// Walks the text once and notes how much has been kept when it reaches the caret. "a/b/c" with the
// caret at 4 gives "abc" with the caret at 2.
FilteredText dropSlashes(const QString &text, int caret)
{
    FilteredText out{QString(), 0};
    out.text.reserve(text.size());
    // An out-of-range caret is pulled to the nearest end, so one of the two assignments below is
    // sure to set it.
    const int at = std::clamp(caret, 0, static_cast<int>(text.size()));
    for (int i = 0; i < text.size(); ++i) {
        // Taken before the character is appended: a caret in front of a dropped slash stays where
        // that slash was.
        if (i == at)
            out.caret = static_cast<int>(out.text.size());
        if (text[i] != QLatin1Char('/'))
            out.text.append(text[i]);
    }
    // The loop stops before the index equal to the size, so a caret at the end, or in an empty
    // text, is placed here.
    if (at == text.size())
        out.caret = static_cast<int>(out.text.size());
    return out;
}

// With "{yyyy}_x", selection 7 to 8 and "{name}", the result is "{yyyy}_{name}" with the caret at
// 7 + 6 = 13. Equal start and end replace nothing and just insert.
Insertion insertToken(const QString &text, int start, int end, const QString &token)
{
    if (start < 0 || end < 0)
        return {text + token, static_cast<int>(text.size() + token.size())};
    // Accepts a selection given backwards or reaching past the text: both ends are ordered and
    // capped at the size, so the length passed to replace is not negative.
    const int from = std::min({start, end, static_cast<int>(text.size())});
    const int to = std::min(std::max(start, end), static_cast<int>(text.size()));
    QString out = text;
    out.replace(from, to - from, token);
    return {out, static_cast<int>(from + token.size())};
}

} // namespace mv
