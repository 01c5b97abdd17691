#pragma once

// The page on which one name template of a destination is edited: the folder
// template or the file-name template, with a live preview, presets and placeholders.

#include "app/ui/widgets/stock.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>

#include <optional>

class QPushButton;

namespace mv {

class TemplateEditorScreen : public QWidget {
    Q_OBJECT
public:
    TemplateEditorScreen(const QString &initial, bool folderMode, QWidget *parent = nullptr);

    // Pushes the page on the root navigator above `from`; answers the trimmed text
    // on "Use this template", none when the page is left by back.
    static QCoro::Task<std::optional<QString>> open(QWidget *from, QString title, QString initial, bool folderMode);

    QString text() const;
    QString previewText() const;
    TextField *field() const { return m_field; }
    QPushButton *useButton() const { return m_use; }
    const QList<Chip *> &presetChips() const { return m_chips; }
    QString helpText() const;
    // Puts a placeholder in place of the selection (at the end without a caret), as a tap on its row does.
    void insert(const QString &token);

Q_SIGNALS:
    void finished(const QString &trimmed);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // A press that nothing took (on the page around the field) takes the focus from it.
    void mousePressEvent(QMouseEvent *event) override;

private:
    void refresh();
    void filterEdit(const QString &edited);
    bool m_folderMode;
    TextField *m_field;
    TextLabel *m_preview;
    TextLabel *m_help;
    QList<Chip *> m_chips;
    QPushButton *m_use;
    int m_lastStart = 0, m_lastEnd = 0; // the field's selection when it last lost the focus
};

} // namespace mv
