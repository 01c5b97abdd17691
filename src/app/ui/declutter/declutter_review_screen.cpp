/*
 * Lets the user choose items of one clean-up category and then delete them or mark them as not
 * clutter. The control's changed signal drives refresh(), which copies the result, derives the
 * items and suggestions from it, prunes the choice and picks the body to show. The grid calls back
 * into toggle(), keepAll() and open(); edits of the choice end in updateChrome(), which brings
 * buttons, labels and tiles in line with it. Deleting and marking run as coroutines that may
 * outlast the page, so they check a guarded pointer before touching it again.
 */
#include "app/ui/declutter/declutter_review_screen.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/ui/declutter/review_grid.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/button_icon.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/navigator.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/stock.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace mv {
namespace {

using declutter::DeclutterCategory;
using declutter::DeclutterGroup;
using declutter::LibraryItem;

const QString kDeclutterReviewScreenTag = QStringLiteral("declutter");

// The bar along the bottom: the sidebar colour under a divider line.
class BottomBar : public PaintedView {
public:
    BottomBar()
    {
        setProperty(SnackBarHost::kKeepClearProperty, true);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), argb(colors().sidebar));
        p.fillRect(QRect(0, 0, width(), 1), argb(colors().divider));
    }
};

} // namespace

DeclutterReviewScreen::DeclutterReviewScreen(DeclutterCategory category, ProviderContainer &container,
                                             DeclutterDeps deps, QWidget *parent)
    : PaintedView(parent), m_category(category), m_deps(completeDeclutterDeps(container, std::move(deps))),
      m_bar(new AppBar(declutter::title(category))), m_stack(new QStackedWidget), m_blank(new QWidget)
{
    setProperty(Navigator::kOwnBar, true);
    // The way back stays while a scan blanks the body.
    m_bar->setOnBack([this] {
        if (Navigator *nav = rootNavigator(this))
            nav->pop();
    });
    m_select = m_bar->addTextAction(QStringLiteral("Select none"), [this] { selectAction(); });

    const bool isGrouped = declutter::grouped(category);
    ReviewGrid::Actions actions;
    actions.chosen = [this](const QString &id) { return m_choice && m_choice->contains(id); };
    actions.toggle = [this](const QString &id) { toggle(id); };
    actions.open = [this](int section, const QString &id) { open(section, id); };
    actions.keepAll = [this](int section) { keepAll(section); };
    m_grid = new ReviewGrid(isGrouped, isGrouped ? kGroupTile : kGridTile, m_deps.cache, std::move(actions));

    m_done = new EmptyState(AppIcons::check2Circle, QStringLiteral("Nothing left here"), review::doneBody(category),
                            nullptr, QStringLiteral("All done"));
    auto *doneHolder = new ContentWidth(m_done, ContentWidths::list);
    // The page order matters: refresh() selects the done page by index 1, since its holder is not
    // kept in a member.
    m_stack->addWidget(m_blank);
    m_stack->addWidget(doneHolder);
    m_stack->addWidget(m_grid);

    m_bottom = new BottomBar;
    auto *row = new QHBoxLayout(m_bottom);
    row->setContentsMargins(20, 12, 16, 12);
    row->setSpacing(10);
    m_selection = new TextLabel({}, AppText::body, &AppPalette::faint);
    row->addWidget(m_selection, 1);
    m_notClutter = new QPushButton(QStringLiteral("Not clutter"));
    m_notClutter->setProperty("variant", QStringLiteral("text"));
    connect(m_notClutter, &QPushButton::clicked, this, [this] { markNotClutter(); });
    row->addWidget(m_notClutter);
    m_delete = new QPushButton(QStringLiteral("Delete"));
    m_delete->setProperty("variant", QStringLiteral("danger"));
    // The icon in the colour of the button's own text on the danger fill.
    setButtonIcon(m_delete, AppIcons::trash, &AppPalette::background);
    connect(m_delete, &QPushButton::clicked, this, [this] { deleteChosen(); });
    row->addWidget(m_delete);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(m_bar);
    col->addWidget(m_stack, 1);
    col->addWidget(m_bottom);

    connect(m_deps.control.get(), &DeclutterControl::changed, this, &DeclutterReviewScreen::refresh);
    // refresh() writes to the labels and buttons made above, so it has to come last; it also shows
    // a result the control already has.
    refresh();
}

DeclutterReviewScreen::~DeclutterReviewScreen() = default;

// Runs on each change of the control and once from the constructor. Without a result it returns
// early but leaves m_result and m_choice alone, so a choice made before a rescan is still there
// when the next result arrives.
void DeclutterReviewScreen::refresh()
{
    const DeclutterState &state = m_deps.control->state();
    if (!state.result) {
        // A scan runs: nothing to choose from until its result is back.
        m_body = Body::blank;
        m_stack->setCurrentWidget(m_blank);
        m_select->hide();
        m_bottom->hide();
        return;
    }
    const bool changed = !m_result || !(*m_result == *state.result);
    if (changed) {
        m_result = state.result;
        m_items = declutter::items(m_category, *m_result);
        m_suggested = review::suggested(m_category, *m_result);
    }
    // The starting choice is made once. Later results merely prune it, so extras found by a rescan
    // are suggested but not chosen on their own.
    if (!m_choice)
        m_choice = review::startChoice(m_category, *m_result);
    // This has to precede updateChrome(), which counts the choice and would otherwise include
    // items that are gone.
    m_choice->prune(m_items);
    if (changed)
        rebuildTiles();
    if (m_items.isEmpty()) {
        m_body = Body::done;
        m_stack->setCurrentIndex(1);
    } else {
        m_body = declutter::grouped(m_category) ? Body::groups : Body::grid;
        m_stack->setCurrentWidget(m_grid);
    }
    updateChrome();
}

// Turns the result into sections for the grid. A grouped category gets one section per group in
// the order of groups(), so a section number from the grid is also an index into that list, as
// keepAll() and open() assume. Other categories get a single section without a heading.
void DeclutterReviewScreen::rebuildTiles()
{
    QList<ReviewSection> sections;
    if (declutter::grouped(m_category)) {
        for (const DeclutterGroup &group : declutter::groups(m_category, *m_result)) {
            ReviewSection section;
            section.heading = review::groupHeading(m_category, group);
            section.date = review::groupDate(group.best().takenAt());
            for (const LibraryItem &item : group.items())
                section.tiles.append({item.id(), item.id() == group.best().id(), review::caption(m_category, item),
                                      item.pairing()});
            sections.append(section);
        }
    } else {
        ReviewSection section;
        section.tiles.reserve(m_items.size());
        for (const LibraryItem &item : std::as_const(m_items))
            section.tiles.append({item.id(), false, review::caption(m_category, item), item.pairing()});
        sections.append(section);
    }
    m_grid->setSections(std::move(sections));
}

// Brings the controls in line with m_items, m_choice and m_busy. With no items it hides them and
// leaves their texts as they are.
void DeclutterReviewScreen::updateChrome()
{
    const bool any = !m_items.isEmpty();
    m_select->setVisible(any && m_body != Body::blank);
    m_bottom->setVisible(any && m_body != Body::blank);
    if (!any || !m_choice)
        return;
    m_select->setText(review::selectLabel(m_category, review::allSuggestedChosen(m_suggested, *m_choice)));
    const qsizetype count = m_choice->size();
    const std::int64_t bytes = review::chosenBytes(m_items, *m_choice);
    m_selection->setText(review::selectionText(count, bytes));
    m_selection->setRole(count == 0 ? &AppPalette::faint : &AppPalette::text);
    const bool enabled = count > 0 && !m_busy;
    m_notClutter->setEnabled(enabled);
    m_delete->setEnabled(enabled);
    m_delete->setText(review::deleteLabel(count, bytes));
    setButtonBusy(m_delete, m_busy);
    if (auto *spinner = m_delete->findChild<Spinner *>(QStringLiteral("buttonSpinner")))
        spinner->setColor(0xFFFFFFFFu);
    m_grid->refresh();
}

void DeclutterReviewScreen::selectAction()
{
    if (!m_choice)
        return;
    // With a and b suggested and a and x chosen, the first press adds b and keeps x; now both
    // suggestions are in, so the second press empties the whole choice, x included.
    if (review::allSuggestedChosen(m_suggested, *m_choice))
        m_choice->clear();
    else
        for (const QString &id : std::as_const(m_suggested))
            m_choice->add(id);
    updateChrome();
}

void DeclutterReviewScreen::toggle(const QString &id)
{
    if (!m_choice)
        return;
    m_choice->toggle(id);
    updateChrome();
}

void DeclutterReviewScreen::keepAll(int group)
{
    if (!m_choice || !m_result)
        return;
    const QList<DeclutterGroup> &groups = declutter::groups(m_category, *m_result);
    if (group < 0 || group >= groups.size())
        return;
    // The best item is removed too, in case the user had chosen it by hand.
    for (const LibraryItem &item : groups[group].items())
        m_choice->remove(item.id());
    updateChrome();
}

// Collects the assets to page through and opens the viewer at the tapped one. A section that names
// a group limits the list to that group; otherwise it covers the whole category.
void DeclutterReviewScreen::open(int section, const QString &id)
{
    if (!m_result)
        return;
    QList<LibraryItem> items = m_items;
    const QList<DeclutterGroup> &groups = declutter::groups(m_category, *m_result);
    if (declutter::grouped(m_category) && section >= 0 && section < groups.size())
        items = groups[section].items();
    auto assets = std::make_shared<photolib::AssetList>();
    qsizetype start = 0;
    for (const LibraryItem &item : items) {
        const photolib::AssetPtr *asset = m_result->assets().find(item.id());
        if (!asset)
            continue;
        // Counted in assets and not in items, because skipped items shift the positions: if the
        // first of a, b, c has no asset, opening c starts at 1. An id without an asset leaves the
        // start at 0.
        if (item.id() == id)
            start = assets->size();
        assets->append(*asset);
    }
    Navigator *navigator = rootNavigator(this);
    // An empty list has to stop here, as the title is read from the asset at start.
    if (assets->isEmpty() || !navigator)
        return;
    QCoro::Task<std::optional<QVariant>> pushed =
        navigator->push(new AssetViewerScreen(assets, start, m_deps.viewer), (*assets)[start]->title);
    Q_UNUSED(pushed);
}

void DeclutterReviewScreen::deleteChosen()
{
    // deleteTask() dereferences m_choice and m_result. A choice is created only after a result was
    // stored, and neither is reset, so testing m_choice covers both.
    if (!m_choice || m_choice->isEmpty() || m_busy)
        return;
    launch(deleteTask(), kDeclutterReviewScreenTag);
}

QCoro::Task<> DeclutterReviewScreen::deleteTask()
{
    // Turns null if the page is destroyed while the coroutine is suspended; each await below is
    // followed by a test of it before members are used.
    QPointer<DeclutterReviewScreen> self(this);
    // The result and the choice as they are now: later changes do not alter what goes.
    const declutter::DeclutterResult before = *m_result;
    const review::DeletePlan plan = review::planDelete(m_category, before, *m_choice);
    Dialog *dialog = Dialog::open(this, review::deleteTitle(plan), review::deleteBody(plan),
                                  {QStringLiteral("Cancel"), QStringLiteral("Delete")}, Dialog::Last::danger);
    QCoro::Task<std::optional<QVariant>> asking = dialog->result();
    const std::optional<QVariant> answer = co_await std::move(asking);
    // Buttons are numbered from 0 in the order given, so 1 is Delete; Cancel or no answer ends
    // here with the choice untouched.
    if (!self || !answer || answer->toInt() != 1)
        co_return;
    m_busy = true;
    updateChrome();
    // The control outlives the page for as long as the deletion runs.
    const std::shared_ptr<DeclutterControl> control = m_deps.control;
    QString message;
    try {
        QCoro::Task<QStringList> deleting = control->deleteAssets(plan.ids);
        const QStringList went = co_await std::move(deleting);
        // Uses the copy taken before, since m_result may already have been replaced by a refresh()
        // during the deletion.
        message = review::deletedMessage(went, before);
    } catch (...) {
        // The failure becomes a message, so both outcomes reach the code below that ends the busy
        // state.
        const QString error = describeError(std::current_exception());
        Log::w(kDeclutterReviewScreenTag, QStringLiteral("delete failed: %1").arg(error));
        message = review::deleteFailedMessage(error);
    }
    if (!self)
        co_return;
    SnackBarHost::of(this)->show(message);
    m_busy = false;
    updateChrome();
}

void DeclutterReviewScreen::markNotClutter()
{
    if (!m_choice || m_choice->isEmpty() || m_busy)
        return;
    launch(notClutterTask(), kDeclutterReviewScreenTag);
}

QCoro::Task<> DeclutterReviewScreen::notClutterTask()
{
    QPointer<DeclutterReviewScreen> self(this);
    // A local set, so the number reported below is the number sent even if the choice changes
    // during the await.
    const QSet<QString> ids = m_choice->set();
    const std::shared_ptr<DeclutterControl> control = m_deps.control;
    QString error;
    try {
        QCoro::Task<> marking = control->notClutter(ids);
        co_await std::move(marking);
    } catch (...) {
        error = describeError(std::current_exception());
    }
    // A failed mark changes nothing: the choice stays for another try.
    if (!error.isEmpty())
        Log::w(kDeclutterReviewScreenTag, QStringLiteral("not clutter failed: %1").arg(error));
    if (!self)
        co_return;
    QString message = review::notClutterMessage(ids.size());
    if (!error.isEmpty())
        message = review::notClutterFailedMessage(error);
    SnackBarHost::of(this)->show(message);
}

} // namespace mv
