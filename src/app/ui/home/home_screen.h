#pragma once

// The Home tab: a greeting, the most relevant connected source with a way into
// Devices and the add-destination rows, the product's pitch with its scene, and four
// glance cards. It only reads state; it switches tabs and opens the destination
// editor, and changes nothing itself.

#include "app/state/common/app_providers.h"
#include "app/ui/widgets/painted.h"
#include "clock/clock.h"

#include <QList>

namespace mv {

class AppLogo;
class Aurora;
class DestinationRow;
class GlanceCards;
class Reveal;
class VelleScene;

class HomeScreen : public PaintedView {
    Q_OBJECT
public:
    // The greeting reads the local hour from `clock`.
    explicit HomeScreen(ProviderContainer &container, const Clock &clock = Clock::system(), QWidget *parent = nullptr);
    ~HomeScreen() override;

    QString greeting() const;
    // The content column (at most 1180 wide); the layout follows its width.
    QWidget *column() const;
    // Status and pitch side by side (column at least 900 wide), else stacked.
    bool sideBySide() const;
    QWidget *statusColumn() const;
    QWidget *pitchColumn() const;
    // The status column's title and second line as shown.
    QString statusTitle() const;
    QString statusLine() const;
    // The link line into Devices, its arrow (nudged), and its text.
    QWidget *link() const;
    QWidget *linkArrow() const;
    QString linkText() const;
    QList<Reveal *> statusEntrances() const;
    QList<DestinationRow *> destinationRows() const;
    QWidget *allActivity() const;
    GlanceCards *glanceCards() const;
    VelleScene *scene() const;
    AppLogo *logo() const;
    Aurora *aurora() const;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void changeEvent(QEvent *) override;

private:
    struct Parts;
    void refreshGreeting();
    void recolor();
    std::unique_ptr<Parts> m_ui;
};

} // namespace mv
