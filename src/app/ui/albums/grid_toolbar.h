#pragma once

#include "app/ui/widgets/painted.h"

#include <functional>

class QPushButton;

namespace mv {

class AlbumPager;
class MonoLabel;
class SegmentedButton;
class SelectionController;
class TextLabel;

// The strip under the album grid's title: the album's total, the size of the whole
// selection, "All", "New", "Clear" and the density toggle. It follows the pager and
// the selection; the actions are the screen's.
class GridToolbar : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kHeight = 44;
    struct Actions {
        std::function<void()> all, fresh, clear;
        std::function<void(int density)> density;
    };
    GridToolbar(AlbumPager *pager, SelectionController *selection, int density, Actions actions,
                QWidget *parent = nullptr);

    void refresh();
    QString totalText() const;
    QString selectedText() const; // empty while nothing is selected
    QPushButton *allButton() const { return m_all; }
    QPushButton *newButton() const { return m_new; }
    QPushButton *clearButton() const { return m_clear; }
    TextLabel *totalLabel() const;
    TextLabel *itemsLabel() const { return m_items; }
    SegmentedButton *densityToggle() const { return m_density; }
    // The densities in the toggle's order.
    static constexpr int kDensities[] = {3, 4, 6};

protected:
    void paintEvent(QPaintEvent *) override;

private:
    AlbumPager *m_pager;
    SelectionController *m_selection;
    MonoLabel *m_total;
    TextLabel *m_items;
    QWidget *m_separator;
    TextLabel *m_selected;
    QPushButton *m_all, *m_new, *m_clear;
    SegmentedButton *m_density;
};

} // namespace mv
