#pragma once

// What the name-template editor offers and computes, apart from its widgets: the
// presets of each mode, the placeholders, the preview line and token insertion.

#include <QList>
#include <QString>

namespace mv {

struct TemplatePreset {
    QString label;
    QString pattern;
};
struct TemplatePlaceholder {
    QString token;
    QString description;
};

const QList<TemplatePreset> &templatePresets(bool folderMode);
const QList<TemplatePlaceholder> &templatePlaceholders();

// The preview line for the text as typed (blanks kept): a file name always shows an
// extension; a folder shows a sample file under it, or under "<remote folder>" when
// the template makes no folder.
QString templatePreview(const QString &text, bool folderMode);

// The text with what a file name cannot hold dropped ("/"), and where a caret at
// `caret` lands in it.
struct FilteredText {
    QString text;
    int caret;
};
FilteredText dropSlashes(const QString &text, int caret);

// `token` put in place of the selection [start, end); with no selection (a negative
// start or end) it goes at the end. The caret lands right after the token.
struct Insertion {
    QString text;
    int caret;
};
Insertion insertToken(const QString &text, int start, int end, const QString &token);

} // namespace mv
