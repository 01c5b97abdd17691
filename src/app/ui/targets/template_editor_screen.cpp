/*
 * Edits a naming template in one text field and keeps a preview, the preset chips, a warning and
 * the confirm button in step with it through refresh. The text changes by typing, by a preset that
 * replaces it, or by a placeholder row that inserts a token at the last known caret or selection.
 * When the template is for a file name, slashes are kept out in two places: eventFilter handles
 * key presses and filterEdit handles other edits. The static open pushes the page on the navigator
 * and waits until it is popped, with the trimmed text or with nothing.
 */
#include "app/ui/targets/template_editor_screen.h"

#include "app/core/template_editing.h"
#include "app/ui/targets/editor_page.h"
#include "app/ui/widgets/app_theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace mv {

namespace {

QWidget *templateSectionLabel(const QString &text)
{
    auto *l = new MonoLabel(text.toUpper());
    l->strong(true).role(&AppPalette::muted);
    return l;
}

QWidget *placeholderRow(const TemplatePlaceholder &p, std::function<void()> onTap)
{
    auto *token = new TextLabel(p.token, AppText::mono.withSize(13).withWeight(700), &AppPalette::accent);
    // A fixed width for the tokens makes the descriptions start at the same x in all rows.
    token->setFixedWidth(78);
    auto *row = new AppRow(token, p.description, {}, nullptr, new IconView(AppIcons::plus, 16), std::move(onTap), true);
    row->setObjectName(QStringLiteral("placeholder:") + p.token);
    return row;
}

} // namespace

TemplateEditorScreen::TemplateEditorScreen(const QString &initial, bool folderMode, QWidget *parent)
    : QWidget(parent), m_folderMode(folderMode)
{
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(20, 16, 20, 24);
    col->setSpacing(0);

    m_field = new TextField(QStringLiteral("TEMPLATE"),
                            folderMode ? QStringLiteral("{yyyy}/{MM}") : QStringLiteral("{name}"));
    m_field->edit()->setClearButtonEnabled(true);
    m_field->setTextStyle(AppText::mono.withSize(15).withWeight(700));
    m_field->setText(initial);
    // Until the field first loses focus there is no remembered caret, so a token tapped before
    // that goes at the end of the initial text.
    m_lastStart = m_lastEnd = static_cast<int>(initial.size());
    col->addWidget(m_field);
    m_help = new TextLabel(QString(), AppText::small, &AppPalette::warning);
    m_help->setMaxLines(0);
    col->addWidget(m_help);
    col->addSpacing(16);

    auto *previewBox = new QWidget;
    auto *pcol = new QVBoxLayout(previewBox);
    pcol->setContentsMargins(0, 0, 0, 0);
    pcol->setSpacing(6);
    auto *previewLabel = new MonoLabel(QStringLiteral("Preview"));
    previewLabel->strong(true).accent(true);
    pcol->addWidget(previewLabel);
    m_preview = new TextLabel(QString(), AppText::mono.withSize(14), &AppPalette::text);
    m_preview->setMaxLines(0);
    pcol->addWidget(m_preview);
    col->addWidget(new AppCard(previewBox, QMargins(16, 14, 16, 14), {}, false, true));

    col->addSpacing(28);
    col->addWidget(templateSectionLabel(QStringLiteral("Presets")));
    col->addSpacing(10);
    auto *chips = new QWidget;
    auto *flow = new FlowLayout(chips, 8, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    for (const TemplatePreset &preset : templatePresets(folderMode)) {
        const QString pattern = preset.pattern;
        auto *chip = new Chip(preset.label, false, [this, pattern] {
            m_field->setText(pattern);
            // The remembered positions belonged to the text just replaced and could lie beyond the
            // end of a shorter pattern, so they move to the end of the new one.
            m_lastStart = m_lastEnd = static_cast<int>(pattern.size());
            refresh();
        });
        chip->setObjectName(QStringLiteral("preset:") + preset.label);
        chip->setStrongSelection(true);
        // The chips are appended in the order of templatePresets, and refresh pairs the two by
        // index, so no preset may be skipped here.
        m_chips.append(chip);
        flow->addWidget(chip);
    }
    col->addWidget(chips);

    col->addSpacing(28);
    col->addWidget(templateSectionLabel(QStringLiteral("Placeholders")));
    col->addSpacing(10);
    auto *list = new QWidget;
    auto *lcol = new QVBoxLayout(list);
    lcol->setContentsMargins(0, 4, 0, 4);
    lcol->setSpacing(0);
    for (const TemplatePlaceholder &p : templatePlaceholders()) {
        const QString token = p.token;
        lcol->addWidget(placeholderRow(p, [this, token] { insert(token); }));
    }
    col->addWidget(new AppCard(list, QMargins(0, 0, 0, 0)));
    col->addStretch(1);

    QHBoxLayout *bar = layOutEditorPage(this, body);
    m_use = new QPushButton(QStringLiteral("Use this template"));
    m_use->setMinimumHeight(44);
    connect(m_use, &QPushButton::clicked, this, [this] { Q_EMIT finished(text().trimmed()); });
    bar->addWidget(m_use);

    m_field->edit()->installEventFilter(this);
    // textEdited is emitted for edits made in the field but not for setText, while textChanged
    // covers both. So filtering follows edits and refreshing follows any change.
    connect(m_field->edit(), &QLineEdit::textEdited, this, &TemplateEditorScreen::filterEdit);
    connect(m_field->edit(), &QLineEdit::textChanged, this, [this] { refresh(); });
    refresh();
    // The focus is set from the event loop, after the constructor has returned and the caller has
    // had the chance to put the page on screen. The pointer guards against the page being deleted
    // before that.
    QTimer::singleShot(0, m_field->edit(), [e = QPointer<QLineEdit>(m_field->edit())] {
        if (e)
            e->setFocus(Qt::OtherFocusReason);
    });
}

QCoro::Task<std::optional<QString>> TemplateEditorScreen::open(QWidget *from, QString title, QString initial,
                                                              bool folderMode)
{
    // A missing navigator and a page closed without a choice both give nullopt, so a caller should
    // take that as "keep the old template". An empty string is a real answer, possible for
    // folders.
    Navigator *nav = rootNavigator(from);
    if (!nav)
        co_return std::nullopt;
    auto *page = new TemplateEditorScreen(initial, folderMode);
    QPointer<Navigator> guard(nav);
    connect(page, &TemplateEditorScreen::finished, nav, [guard](const QString &trimmed) {
        // Popping with a value is what ends the wait on push below, and that value becomes the
        // answer.
        if (guard)
            guard->pop(QVariant(trimmed));
    });
    QCoro::Task<std::optional<QVariant>> pushing = nav->push(page, title);
    const std::optional<QVariant> answer = co_await std::move(pushing);
    if (!answer)
        co_return std::nullopt;
    co_return answer->toString();
}

QString TemplateEditorScreen::text() const { return m_field->text(); }

QString TemplateEditorScreen::previewText() const { return m_preview->text(); }

QString TemplateEditorScreen::helpText() const { return m_help->text(); }

namespace {

// Makes the field hold `text` by replacing only the part that differs, through the
// field's own editing, so the change is one step of its undo history (setText would
// clear that history).
void replaceThroughCursor(QLineEdit *e, const QString &text, int caret)
{
    const QString old = e->text();
    qsizetype head = 0;
    while (head < old.size() && head < text.size() && old[head] == text[head])
        ++head;
    // The tail may not reach into the head already matched, hence the limit. For "aa" to "a", head
    // is 1 and tail must stay 0, so one letter is removed; without the limit the same letter would
    // count twice.
    qsizetype tail = 0;
    while (tail < old.size() - head && tail < text.size() - head &&
           old[old.size() - 1 - tail] == text[text.size() - 1 - tail])
        ++tail;
    const QString replacement = text.mid(head, text.size() - head - tail);
    // For "a/b" to "ab", head and tail are both 1: the slash is selected and inserting an empty
    // string deletes it. For a pure insertion nothing is selected, so the cursor is placed at head
    // instead.
    if (old.size() - head - tail > 0)
        e->setSelection(int(head), int(old.size() - head - tail));
    else
        e->setCursorPosition(int(head));
    e->insert(replacement);
    // Set last, because insert leaves the cursor behind the inserted part, which need not be where
    // the caller wants it.
    e->setCursorPosition(caret);
}

} // namespace

void TemplateEditorScreen::insert(const QString &token)
{
    QLineEdit *e = m_field->edit();
    // A line edit always has a caret (at the end until placed), so the token goes at it.
    // A tap on a row takes the focus first, and the edit drops its selection then: the
    // one it had is kept from that moment.
    int start = m_lastStart, end = m_lastEnd;
    // While the field has focus its live caret or selection counts; the remembered one may be out
    // of date by then.
    if (e->hasFocus()) {
        start = end = e->cursorPosition();
        if (e->hasSelectedText()) {
            start = e->selectionStart();
            end = e->selectionEnd();
        }
    }
    const Insertion ins = insertToken(e->text(), start, end, token);
    replaceThroughCursor(e, ins.text, ins.caret);
    // The field may stay unfocused between taps, so no focus change would update these positions.
    // Moving them past the token makes a second tap insert after the first and not before it.
    m_lastStart = m_lastEnd = ins.caret;
    refresh();
}

bool TemplateEditorScreen::eventFilter(QObject *watched, QEvent *event)
{
    QLineEdit *e = m_field->edit();
    // A file name cannot hold "/": a typed one never reaches the field, and a pasted
    // text goes in without it, as one edit that Ctrl+Z takes back.
    if (watched == e && !m_folderMode && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // The paste is done here and the event swallowed, even for a read-only field, so the line
        // edit does not paste again with the slashes in. A paste from the context menu is no key
        // press and is cleaned by filterEdit.
        if (key->matches(QKeySequence::Paste)) {
            QString pasted = QGuiApplication::clipboard()->text();
            pasted.remove(QLatin1Char('/'));
            if (!e->isReadOnly())
                e->insert(pasted);
            return true;
        }
        if (key->text().contains(QLatin1Char('/'))) {
            QString typed = key->text();
            typed.remove(QLatin1Char('/'));
            if (!typed.isEmpty())
                e->insert(typed);
            return true;
        }
    }
    // The filter runs before the line edit handles the event, so the selection it is about to drop
    // can still be read. Without a selection both positions are the caret.
    if (watched == e && event->type() == QEvent::FocusOut) {
        m_lastStart = m_lastEnd = e->cursorPosition();
        if (e->hasSelectedText()) {
            m_lastStart = e->selectionStart();
            m_lastEnd = e->selectionEnd();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TemplateEditorScreen::mousePressEvent(QMouseEvent *event)
{
    // A press on the page outside the field ends editing. Clearing the focus sends the FocusOut
    // that makes eventFilter store the caret or selection.
    if (m_field->edit()->hasFocus())
        m_field->edit()->clearFocus();
    QWidget::mousePressEvent(event);
}

void TemplateEditorScreen::filterEdit(const QString &edited)
{
    if (m_folderMode || !edited.contains(QLatin1Char('/')))
        return;
    // A file name cannot hold "/": drop it from what was typed or pasted, caret kept in place.
    QLineEdit *e = m_field->edit();
    const FilteredText f = dropSlashes(edited, e->cursorPosition());
    // Replacing the text would emit textEdited again and re-enter this method, so the field's
    // signals are blocked. That silences textChanged as well, which is why refresh is called by
    // hand.
    const QSignalBlocker quiet(e);
    replaceThroughCursor(e, f.text, f.caret);
    refresh();
}

void TemplateEditorScreen::refresh()
{
    const QString current = text();
    m_preview->setText(templatePreview(current, m_folderMode));
    // The comparison is exact, so a chip is selected only while the field holds its pattern
    // character for character; one more typed letter deselects it.
    for (int i = 0; i < m_chips.size(); ++i)
        m_chips[i]->setSelected(templatePresets(m_folderMode)[i].pattern == current);
    // One fixed name for every file would make each copy replace or rename the last.
    const bool blankName = !m_folderMode && current.trimmed().isEmpty();
    m_use->setEnabled(!blankName);
    m_help->setText(blankName ? QStringLiteral("Every file would get the same name") : QString());
    m_help->setVisible(blankName);
}

} // namespace mv
