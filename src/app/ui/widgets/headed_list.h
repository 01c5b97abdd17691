#pragma once

#include <QListView>
#include <QPointer>

namespace mv {

// A list painted row by row whose header (a card, a section header, anything above
// the first row) scrolls with the rows as one page, instead of standing still over
// them. The list stays the one scroller, so a long list still lays out and paints
// only what is on screen. The header is as wide as the rows and as tall as its width
// asks; it follows its own layout as it grows or shrinks. A control inside it that
// takes the keyboard's focus is scrolled into view.
class HeadedList : public QListView {
    Q_OBJECT
public:
    explicit HeadedList(QWidget *parent = nullptr);
    ~HeadedList() override;

    // Takes `header` to stand above the first row (the list owns it).
    void setHeader(QWidget *header);
    QWidget *header() const { return m_header; }
    int headerHeight() const { return m_headerHeight; }

    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;

protected:
    // The rows' contents lie below the header: the offset of the viewport's top in
    // the rows' own coordinates is the scroll less the header's height. The view maps
    // rows to the viewport (visualRect, indexAt, painting) through this offset.
    int verticalOffset() const override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeHeader();
    void reveal(QWidget *focused);

    QPointer<QWidget> m_header;
    int m_headerHeight = 0;
    bool m_placing = false;
};

} // namespace mv
