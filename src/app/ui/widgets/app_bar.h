#pragma once

#include "app/ui/widgets/kit.h"

#include <QList>

#include <functional>

class QHBoxLayout;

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
    // The action with this tooltip, or null.
    IconButton *action(const QString &tooltip) const;
    const QList<IconButton *> &actions() const { return m_actions; }

private:
    QHBoxLayout *m_row;
    TextLabel *m_title;
    IconButton *m_back = nullptr;
    QList<IconButton *> m_actions;
};

} // namespace mv
