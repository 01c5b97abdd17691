#pragma once

#include "app/ui/widgets/kit.h"

#include <QList>

#include <functional>
#include <optional>

class QHBoxLayout;
class QPushButton;

namespace mv {

class IconButton;

// The bar across the top of a tab, or of a pushed page that draws its own bar: an
// optional back button, the title, then icon actions at the trailing end, each
// with a tooltip. An action is hidden and shown as a widget; the bar keeps its
// height either way.
class AppBar : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kHeight = 60;

    explicit AppBar(const QString &title, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const;
    // A back button before the title, calling `onBack`; none by default.
    void setOnBack(std::function<void()> onBack);
    IconButton *backButton() const { return m_back; }
    // Appends an icon action after those added before.
    IconButton *addAction(KitIcon icon, const QString &tooltip, std::function<void()> onTap);
    // Appends a text button (a label, with an icon before it when given) after the
    // actions added before.
    QPushButton *addTextAction(const QString &label, std::function<void()> onTap);
    QPushButton *addTextAction(const QString &label, std::optional<KitIcon> icon, std::function<void()> onTap);
    const QList<QPushButton *> &textActions() const { return m_textActions; }
    // The action with this tooltip, or null.
    IconButton *action(const QString &tooltip) const;
    const QList<IconButton *> &actions() const { return m_actions; }

private:
    QHBoxLayout *m_row;
    TextLabel *m_title;
    IconButton *m_back = nullptr;
    QList<IconButton *> m_actions;
    QList<QPushButton *> m_textActions;
};

} // namespace mv
