#pragma once

#include "app/state/declutter/declutter_review.h"
#include "app/ui/declutter/declutter_deps.h"
#include "app/ui/widgets/painted.h"

#include <QPointer>

#include <optional>

class QPushButton;
class QStackedWidget;

namespace mv {

class AppBar;
class EmptyState;
class ReviewGrid;
class TextLabel;

// The review of one declutter category: groups (duplicates, similar shots) with their
// best marked "Keep" and the extras chosen, or one grid with nothing chosen. The
// chosen items can be deleted after a confirmation, or marked as not clutter; any
// item opens in the viewer. The lists follow the controller's result.
class DeclutterReviewScreen : public PaintedView {
    Q_OBJECT
public:
    DeclutterReviewScreen(declutter::DeclutterCategory category, ProviderContainer &container, DeclutterDeps deps,
                          QWidget *parent = nullptr);
    ~DeclutterReviewScreen() override;

    static constexpr int kGroupTile = 112, kGridTile = 130;

    enum class Body { blank, done, groups, grid };
    Body body() const { return m_body; }
    declutter::DeclutterCategory category() const { return m_category; }
    // The current choice; empty until there was a result.
    ReviewChoice choice() const { return m_choice.value_or(ReviewChoice()); }
    bool busy() const { return m_busy; }

    AppBar *bar() const { return m_bar; }
    // "Select none", "Select suggested" or "Select all"; hidden without items.
    QPushButton *selectButton() const { return m_select; }
    QWidget *bottomBar() const { return m_bottom; }
    TextLabel *selectionLabel() const { return m_selection; }
    QPushButton *notClutterButton() const { return m_notClutter; }
    QPushButton *deleteButton() const { return m_delete; }
    ReviewGrid *grid() const { return m_grid; }
    EmptyState *doneView() const { return m_done; }

    void toggle(const QString &id);
    // Takes every item of the group out of the choice.
    void keepAll(int group);
    // The viewer over the group's items (or the category's) at `id`.
    void open(int section, const QString &id);
    // Asks, then deletes the choice as it was when asked.
    void deleteChosen();
    void markNotClutter();

private:
    void refresh();
    void rebuildTiles();
    void updateChrome();
    void selectAction();
    QCoro::Task<> deleteTask();
    QCoro::Task<> notClutterTask();

    declutter::DeclutterCategory m_category;
    DeclutterDeps m_deps;
    std::optional<declutter::DeclutterResult> m_result;
    std::optional<ReviewChoice> m_choice;
    QList<declutter::LibraryItem> m_items;
    QStringList m_suggested;
    bool m_busy = false;
    Body m_body = Body::blank;

    AppBar *m_bar;
    QPushButton *m_select;
    QStackedWidget *m_stack;
    QWidget *m_blank;
    EmptyState *m_done;
    ReviewGrid *m_grid;
    QWidget *m_bottom;
    TextLabel *m_selection;
    QPushButton *m_notClutter;
    QPushButton *m_delete;
};

} // namespace mv
