#pragma once

#include "app/state/common/app_providers.h"
#include "app/ui/widgets/painted.h"

#include <QList>

#include <functional>

class QPushButton;

namespace mv {

class AppCard;

// The four step cards in a wrap: four columns from 560 of width, two below it, 12
// apart; each card (width − (columns − 1) × 12) / columns wide.
class StepGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGap = 12, kFourColumnsFrom = 560;
    explicit StepGrid(QWidget *parent = nullptr);
    static int columnsFor(int width) { return width >= kFourColumnsFrom ? 4 : 2; }
    const QList<AppCard *> &cards() const { return m_cards; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    // Places the cards for `width`; answers the height they take.
    int place(int width, bool apply) const;
    QList<AppCard *> m_cards;
    QList<QWidget *> m_lifts;
};

// The Activity tab before any run: the scene, what the tab will show, four steps and
// the ways to Devices and, while the shell shows that tab, Library.
class NothingYet : public PaintedView {
    Q_OBJECT
public:
    explicit NothingYet(std::function<void(ShellTab)> goToTab, QWidget *parent = nullptr);
    StepGrid *steps() const { return m_steps; }
    QPushButton *openDevices() const { return m_devices; }
    QPushButton *openLibrary() const { return m_library; }
    // Whether "Open Library" is offered: only while the shell shows the Library tab.
    bool offersLibrary() const;

private:
    StepGrid *m_steps;
    QPushButton *m_devices, *m_library;
};

} // namespace mv
