// The Activity tab's job view through the real engine on scripted services, its rows
// painted by the delegate, thumbnails for rows on screen only, and the introduction.

#include "app/ui/transfers/history_list.h"
#include "app/ui/transfers/item_row.h"
#include "app/ui/transfers/job_view.h"
#include "app/ui/transfers/nothing_yet.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/headed_list.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/kit.h"

#include "activity_rig.h"
#include "app/ui/widgets/focus_order.h"
#include "mv_test/scene_checks.h"
#include "mv_test/screen_checks.h"

#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>


namespace mv {
namespace {

using test::ActivityRig;
using transfer::ItemState;

// Keeps the order of view->buttons(), so comparing the result with a list checks the order of the
// buttons as well as their texts.
QStringList buttonTexts(JobView *view)
{
    QStringList out;
    for (QPushButton *b : view->buttons())
        out << b->text();
    return out;
}

// The first button with that exact text, or nullptr. Several tests click the result straight away,
// so the job must already be in a state that offers the button. The tests look a button up again
// after a state change, because the set of buttons changes with the state.
QPushButton *button(JobView *view, const QString &text)
{
    for (QPushButton *b : view->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Builds the engine on top of the rig and keeps a log of the states it publishes, so a test can
// count how often a state was entered and not just see where the job ended up. A test then calls
// makeTab() itself, some with their own size and theme.
class ActivityTab : public ActivityRig {
protected:
    void SetUp() override
    {
        ActivityRig::SetUp();
        makeEngine();
        // The engine is also the context object, so the connection goes when the engine does. An
        // announcement that repeats the last state is dropped: running, running, paused, running
        // is logged as running, paused, running. That way progress updates do not count as states.
        // A null job is skipped, so clearing leaves no entry.
        QObject::connect(engine.get(), &TransferEngine::jobChanged, engine.get(),
                         [this](std::shared_ptr<const TransferJob> job) {
                             if (job && (states.empty() || states.back() != job->state()))
                                 states.push_back(job->state());
                         });
    }
    // Counts over the whole test: the log is not reset when a job is cleared or another one
    // starts.
    int published(JobState s) const { return int(std::count(states.begin(), states.end(), s)); }
    // Dereferences the current job, so there must be one. Waits that may run without a job test
    // engine->current() first.
    JobState engineState() const { return engine->current()->state(); }
    std::vector<JobState> states;
};

// What the tab should show for one job state. The fields from label to selected, and the buttons,
// are read from the job view; clear is read from the tab, since that action sits in the bar.
struct ShownState {
    const char *label;
    ColorRole role;
    bool glow, selected, clear;
    QStringList buttons;
};

// The assertion on the view leaves only this function, not the calling test. The other checks go
// on after a failure, and the trace names the state they belong to.
void expectShown(TransfersTab *tab, const ShownState &want)
{
    SCOPED_TRACE(want.label);
    JobView *view = tab->jobView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->stateLabel(), QString::fromLatin1(want.label));
    EXPECT_EQ(view->stateRole(), want.role);
    EXPECT_EQ(view->dotGlows(), want.glow);
    EXPECT_EQ(view->cardSelected(), want.selected);
    EXPECT_EQ(tab->clearShown(), want.clear);
    EXPECT_EQ(buttonTexts(view), want.buttons);
}

TEST_F(ActivityTab, JobViewFollowsTheEngineAndEachButtonReachesItOnce)
{
    // Only a running job has a glowing dot and a selected card. The three ways to end share the
    // same face apart from label and colour: a lone "Done" button, and "Clear" in the bar.
    const QStringList pauseStop{QStringLiteral("Pause"), QStringLiteral("Stop")};
    const QStringList resumeStop{QStringLiteral("Resume"), QStringLiteral("Stop")};
    const QStringList done{QStringLiteral("Done")};
    const ShownState running{"Running", &AppPalette::accent, true, true, false, pauseStop};
    const ShownState paused{"Paused", &AppPalette::warning, false, false, false, resumeStop};
    const ShownState stopped{"Stopped", &AppPalette::faint, false, false, true, done};
    const ShownState complete{"Complete", &AppPalette::accent, false, false, true, done};
    const ShownState failed{"Failed", &AppPalette::danger, false, false, true, done};

    makeTab();
    EXPECT_NE(tab->history(), nullptr); // no job yet
    EXPECT_FALSE(tab->clearShown());

    // Running, paused, running again, stopped: each press is one call, one state published.
    auto door = hold({QStringLiteral("IMG_0000.JPG"), QStringLiteral("IMG_0001.JPG"), QStringLiteral("IMG_0002.JPG")});
    test::runSync(engine->start(request(test::photos(3))));
    // Three photos and three held names: once three are in flight the job cannot finish by itself,
    // so the pause, resume and stop below act on a job that is still under way.
    ASSERT_TRUE(waitFor([&] { return transports->state->inFlight == 3; }));
    expectShown(tab, running);

    button(tab->jobView(), QStringLiteral("Pause"))->click();
    settle();
    EXPECT_EQ(engineState(), JobState::paused);
    // The log and the engine are both checked: the state alone would look the same if one press
    // had paused the job, resumed it and paused it again.
    EXPECT_EQ(published(JobState::paused), 1);
    expectShown(tab, paused);

    button(tab->jobView(), QStringLiteral("Resume"))->click();
    settle();
    // Two, because the log holds the start as well as the resume.
    EXPECT_EQ(published(JobState::running), 2);
    expectShown(tab, running);

    button(tab->jobView(), QStringLiteral("Stop"))->click();
    // The door is still shut here, so the job has to reach cancelled without waiting for the held
    // uploads to go through.
    ASSERT_TRUE(waitFor([&] { return engineState() == JobState::cancelled; }));
    EXPECT_EQ(published(JobState::cancelled), 1);
    expectShown(tab, stopped);
    door->open();

    // "Done" clears the job and reads the history again.
    const int reads = historyReads;
    button(tab->jobView(), QStringLiteral("Done"))->click();
    // Waits for both sides: the engine has dropped its job, and the tab has put the history back
    // in place of the job view.
    ASSERT_TRUE(waitFor([&] { return engine->current() == nullptr && tab->history() != nullptr; }));
    // Compared with the count taken just before the click, so reads made when the tab opened do
    // not satisfy it. The exact number of reads is left open.
    EXPECT_GT(historyReads, reads);
    EXPECT_FALSE(tab->clearShown());

    // Completed, then "Clear" in the bar.
    transports->state->scripts.clear();
    test::runSync(engine->start(request(test::photos(2, QStringLiteral("b")))));
    // The current job is tested first because engineState() dereferences it.
    ASSERT_TRUE(waitFor([&] { return engine->current() && engineState() == JobState::completed; }));
    expectShown(tab, complete);
    EXPECT_EQ(tab->jobView()->percentText(), QStringLiteral("100%"));
    EXPECT_EQ(tab->jobView()->countText(), QStringLiteral("2 / 2"));
    const int beforeClear = historyReads;
    tab->bar()->action(QStringLiteral("Clear"))->click();
    ASSERT_TRUE(waitFor([&] { return tab->history() != nullptr; }));
    EXPECT_GT(historyReads, beforeClear);

    // Failed, with the job's error in the panel.
    transports->state->connectResult = Err{QStringLiteral("Host <b>nas</b> unreachable")};
    test::runSync(engine->start(request(test::photos(2, QStringLiteral("c")))));
    ASSERT_TRUE(waitFor([&] { return engine->current() && engineState() == JobState::failed; }));
    expectShown(tab, failed);
    // The tags must come through as typed. The check uses contains(), so the panel may put other
    // words around the error.
    EXPECT_TRUE(tab->jobView()->errorText().contains(QStringLiteral("Host <b>nas</b> unreachable")));
}

// A job built directly, without the engine, so a test can put its items in states that would be
// hard to hold still in a real run. The id matters to the entrance test, which tells one job from
// another by it.
std::shared_ptr<const TransferJob> handMadeJob(const QString &id, std::vector<TransferItem> items,
                                               JobState state = JobState::running)
{
    return std::make_shared<const TransferJob>(id, QStringLiteral("t"), QStringLiteral("NAS"), std::move(items), state,
                                               Timestamp::fromMs(0));
}

// Puts one item per case in a hand-made job, grabs the painted view once, and looks for the
// expected colours inside the boxes where the delegate draws the icon and the ring.
TEST_F(ActivityTab, RowsPaintEachStateAndTheRingOnlyWhileUploading)
{
    auto asset = [](const QString &id, const QString &title) { return test::makeAsset(id, title); };
    struct Row {
        TransferItem item;
        QString title, status;
        ItemState state;
    };
    // Some states appear twice, because their text depends on other fields: a done item shows its
    // remote path or else "Sent", a failed one its error or else "Failed". An empty title falls
    // back to the asset id. In the uploading row 1536 bytes are 1536 / 1024 = 1.5 KB, and 3686 /
    // 1024 is 3.5996, shown as 3.6 KB.
    const std::vector<Row> rows{
        {TransferItem(asset("q", "queued.jpg")), "queued.jpg", "Waiting", ItemState::queued},
        {TransferItem(asset("p", "prep.jpg")).copyWith({.state = ItemState::preparing}), "prep.jpg", "Preparing",
         ItemState::preparing},
        {TransferItem(asset("u", "up.jpg"))
             .copyWith({.state = ItemState::uploading, .progress = 0.42, .bytesSent = 1536, .bytesTotal = 3686}),
         "up.jpg", QStringLiteral("42% \u00B7 1.5 KB of 3.6 KB"), ItemState::uploading},
        {TransferItem(asset("d", "done.jpg")).copyWith({.state = ItemState::done, .remotePath = "2024/done.jpg"}),
         "done.jpg", "2024/done.jpg", ItemState::done},
        {TransferItem(asset("s", "sent.jpg")).copyWith({.state = ItemState::done}), "sent.jpg", "Sent",
         ItemState::done},
        {TransferItem(asset("f", "f.jpg")).copyWith({.state = ItemState::failed, .error = "Disk <i>full</i>"}),
         "f.jpg", "Disk <i>full</i>", ItemState::failed},
        {TransferItem(asset("g", "g.jpg")).copyWith({.state = ItemState::failed}), "g.jpg", "Failed",
         ItemState::failed},
        {TransferItem(asset("k", "k.jpg")).copyWith({.state = ItemState::skipped}), "k.jpg", "Already sent",
         ItemState::skipped},
        {TransferItem(asset("untitled-id", "")), "untitled-id", "Waiting", ItemState::queued},
    };
    std::vector<TransferItem> items;
    for (const Row &r : rows)
        items.push_back(r.item);

    // Declared before the view, so it is destroyed after the view that points to it.
    JobItemsModel model;
    model.setJob(handMadeJob(QStringLiteral("j"), items));
    JobView view(&model, {});
    AppTheme::dark(AppLook::darkroom).apply(&view);
    // Tall enough for the nine rows under the header: a row outside the viewport would be missing
    // from the picture, and its icon would not be found.
    view.resize(700, 1200);
    view.show();
    QApplication::processEvents(); // the first paint starts the entrances
    // Lets the entrances run out, so the colours are read from rows that have come to rest.
    advance(1000);
    const AppPalette &c = AppColors::of(&view);
    QListView *list = view.list();
    // The whole view, so the rows are seen over the background they are drawn for.
    const QImage shot = grab(view);
    // visualRect() answers in viewport coordinates, while the picture covers the whole view. This
    // offset takes one to the other.
    const QPoint at = list->viewport()->mapTo(&view, QPoint(0, 0));
    for (int i = 0; i < int(rows.size()); ++i) {
        SCOPED_TRACE(i);
        const QModelIndex index = model.index(i);
        EXPECT_EQ(index.data().toString(), rows[i].title);
        EXPECT_EQ(index.data(JobItemsModel::StatusTextRole).toString(), rows[i].status);
        const QRect r = list->visualRect(index).translated(at);
        ASSERT_TRUE(r.isValid());
        // The status icon in the state's colour: some pixel of its box has it.
        const QColor want = argb(ItemRowDelegate::stateColor(c, int(rows[i].state)));
        // Left edge of the status icon: 20 px of margin, the thumbnail, then a 14 px gap. The loop
        // below searches 12 columns from here over the full height of the row, so the icon's
        // vertical place is not pinned down.
        const int x0 = r.left() + 20 + ItemRowDelegate::kThumb + 14;
        bool iconSeen = false, ringSeen = false;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = x0; x < x0 + 12; ++x)
                iconSeen = iconSeen || test::near(shot.pixelColor(x, y), want, 24);
            // The ring's box ends 20 px inside the right edge and is kRing wide.
            for (int x = r.right() - 20 - ItemRowDelegate::kRing; x < r.right() - 20; ++x)
                ringSeen = ringSeen || test::near(shot.pixelColor(x, y), argb(c.accent), 24);
        }
        EXPECT_TRUE(iconSeen);
        // Checked both ways: the uploading row must have accent pixels in this box, and every
        // other row must have none.
        EXPECT_EQ(ringSeen, rows[i].state == ItemState::uploading);
    }

    // Stats above 0: skipped in the text colour, failed in danger.
    EXPECT_EQ(view.stat(0)->value(), QStringLiteral("2"));
    // The one skipped row is "k". The failed count below is 2, from "f" and "g".
    EXPECT_EQ(view.stat(1)->value(), QStringLiteral("1"));
    EXPECT_EQ(view.stat(1)->valueColor(), c.text);
    EXPECT_EQ(view.stat(2)->value(), QStringLiteral("2"));
    EXPECT_EQ(view.stat(2)->valueColor(), c.danger);
    // The note counts every item of the job, whatever its state: nine rows give "9 queued" though
    // just two of them are in the queued state.
    EXPECT_EQ(view.filesNote(), QStringLiteral("9 queued"));

    // A job without items: 0 %, 0 / 0, 0 queued, skipped and failed faint.
    model.setJob(handMadeJob(QStringLiteral("empty"), {}, JobState::completed));
    // The job was swapped under a view that already exists, so the header is brought up to date
    // before its texts are read.
    view.refresh();
    // With no items there is nothing to divide by, and the figure must still read as a plain zero.
    EXPECT_EQ(view.percentText(), QStringLiteral("0%"));
    EXPECT_EQ(view.countText(), QStringLiteral("0 / 0"));
    EXPECT_EQ(view.filesNote(), QStringLiteral("0 queued"));
    EXPECT_EQ(view.stat(1)->valueColor(), c.faint);
    EXPECT_EQ(view.stat(2)->valueColor(), c.faint);
    EXPECT_EQ(view.stat(3)->value(), QStringLiteral("0 B"));
}

// Counts what the cache asks of it; answers only when told.
class CountingSource : public ThumbnailSource {
public:
    // Holds a bare pointer to its source, so the source must outlive the requests. The test
    // declares the source first, which makes it the last to be destroyed.
    struct Request : ThumbnailRequest {
        CountingSource *source;
        QString id;
        void cancel() override { source->cancelled << id; }
    };
    // Both lists keep order and repeats, so a second request or a second cancel for the same row
    // would show.
    QStringList asked, cancelled;
    std::shared_ptr<ThumbnailRequest> requestThumbnail(const QString &assetId, int,
                                                       std::function<void(QImage)>) override
    {
        // The callback is not kept, so no picture ever arrives and each request stays pending
        // until it is cancelled. This lets the test compare the pending count with the rows on
        // screen.
        asked << assetId;
        auto r = std::make_shared<Request>();
        r->source = this;
        r->id = assetId;
        return r;
    }
};

// Rows whose rectangle meets the viewport.
QStringList onScreen(QListView *list, const JobItemsModel &model)
{
    QStringList ids;
    // Goes through every row of the model and not just those the list says are visible. A row cut
    // by the edge of the viewport counts as on screen.
    for (int i = 0; i < model.rowCount(); ++i)
        if (list->visualRect(model.index(i)).intersects(list->viewport()->rect()))
            ids << model.index(i).data(JobItemsModel::AssetIdRole).toString();
    return ids;
}

TEST_F(ActivityTab, ThumbnailsOnlyForRowsOnScreenAndAScrolledAwayRowCancels)
{
    // Source, cache, model and view are declared in the order they depend on each other, so they
    // are torn down the other way round, the view first.
    CountingSource source;
    ThumbnailCache cache;
    cache.setSource(&source);
    std::vector<TransferItem> items;
    // Far more rows than fit the window, so asking for every thumbnail would stand out at once.
    for (const photolib::AssetPtr &a : test::photos(2000))
        items.emplace_back(a);
    JobItemsModel model;
    model.setJob(handMadeJob(QStringLiteral("big"), items));
    JobView view(&model, {}, &cache);
    view.resize(700, 900);
    view.show();
    QApplication::processEvents();
    advance(1000);
    QApplication::processEvents();

    QStringList first = onScreen(view.list(), model);
    ASSERT_FALSE(first.isEmpty());
    // Guards the test itself: if the list were laid out at full height, every row would be on
    // screen and the comparison below would prove nothing.
    ASSERT_LT(first.size(), 40);
    // Repeats are taken out of this copy, so the check is on which rows were asked for and not how
    // often.
    QStringList asked = source.asked;
    asked.removeDuplicates();
    // Sorted on both sides, because the order of the requests is not part of the rule.
    std::sort(asked.begin(), asked.end());
    std::sort(first.begin(), first.end());
    EXPECT_EQ(asked, first);
    EXPECT_TRUE(source.cancelled.isEmpty());

    // Scrolled to the end: the first screenful gives its requests up; only the rows now
    // on screen are asked for.
    view.list()->verticalScrollBar()->setValue(view.list()->verticalScrollBar()->maximum());
    advance(16);
    QApplication::processEvents();
    QStringList cancelled = source.cancelled;
    std::sort(cancelled.begin(), cancelled.end());
    // The cancelled list keeps its repeats, so each row of the first screenful must have been
    // cancelled exactly once.
    EXPECT_EQ(cancelled, first);
    QStringList last = onScreen(view.list(), model);
    // Skips the requests of the first screenful. The count comes from the list without repeats, so
    // the cut falls in the right place only if that screenful asked once per row.
    QStringList askedNow = source.asked.mid(asked.size());
    std::sort(askedNow.begin(), askedNow.end());
    std::sort(last.begin(), last.end());
    EXPECT_EQ(askedNow, last);
    // Nothing has been answered, so the pending requests are those of the rows now on screen. A
    // larger number would mean that cancelled ones are still held.
    EXPECT_EQ(view.rows()->pendingThumbnails(), last.size());
}

TEST_F(ActivityTab, RowsEnterOncePerJobAndUpdatesDoNotReplay)
{
    std::vector<TransferItem> items;
    for (const photolib::AssetPtr &a : test::photos(20))
        items.emplace_back(a);
    JobItemsModel model;
    auto job = handMadeJob(QStringLiteral("one"), items);
    model.setJob(job);
    JobView view(&model, {});
    view.resize(700, 900);
    view.show();
    QApplication::processEvents();
    ItemRowDelegate *rows = view.rows();
    // The first paint has started the entrance, but the clock has not been moved yet, so row 0 is
    // still short of its end value 1.
    EXPECT_LT(rows->entrance(0), 1);
    advance(100);
    // Staggered: a later row is further behind.
    EXPECT_GT(rows->entrance(0), rows->entrance(5));
    // 700 in total since the first paint, enough for row 5 to finish despite its later start.
    advance(600);
    QApplication::processEvents();
    EXPECT_EQ(rows->entrance(0), 1);
    EXPECT_EQ(rows->entrance(5), 1);

    // An update of the same job: no replay.
    model.setJob(std::make_shared<const TransferJob>(
        job->withItem(0, items[0].copyWith({.state = ItemState::uploading, .progress = 0.5}))));
    // Painted at once and not on the next pass of the event loop: the entrances start from a
    // paint, so a replay would have begun by the time the next line looks.
    view.list()->viewport()->repaint();
    EXPECT_EQ(rows->entrance(0), 1);

    // Another job enters again.
    model.setJob(handMadeJob(QStringLiteral("two"), items));
    // The items are the same as before and only the job id differs, so it is the new job that sets
    // the entrance off and not a change in the rows.
    view.list()->viewport()->repaint();
    EXPECT_LT(rows->entrance(0), 1);
}

TEST_F(ActivityTab, IntroductionColumnsSwitchAt560AndButtonsAskForTheirTabs)
{
    makeTab(QSize(900, 800));
    ASSERT_NE(tab->history(), nullptr);
    // An empty body means that the history has been read and holds nothing. The introduction is
    // asked for only after that.
    ASSERT_TRUE(waitFor([&] { return tab->history()->body() == HistoryList::Body::empty; }));
    NothingYet *intro = tab->history()->introduction();
    ASSERT_NE(intro, nullptr);
    StepGrid *grid = intro->steps();
    struct Case {
        int width, columns, cardWidth;
    };
    // The two widths on either side of the switch, with 12 px between cards. At 559 two columns
    // give (559 - 12) / 2 = 273, rounded down; at 560 four columns give (560 - 36) / 4 = 131.
    for (const Case &k : {Case{559, 2, (559 - 12) / 2}, Case{560, 4, (560 - 3 * 12) / 4}}) {
        SCOPED_TRACE(k.width);
        // The grid is resized directly, so the width under test does not depend on the margins of
        // the tab around it.
        grid->resize(k.width, grid->heightForWidth(k.width));

        EXPECT_EQ(StepGrid::columnsFor(k.width), k.columns);
        // Cards in one row share a top edge, so the number of different tops is the number of
        // rows: 4 / 2 = 2 for two columns and 4 / 4 = 1 for four.
        QSet<int> tops;
        for (AppCard *card : grid->cards()) {
            EXPECT_EQ(card->width(), k.cardWidth);
            tops.insert(card->mapTo(grid, QPoint(0, 0)).y());
        }
        EXPECT_EQ(tops.size(), 4 / k.columns); // rows of cards
    }
    intro->openDevices()->click();
    // Compares the whole list, so one click must ask for exactly one tab.
    EXPECT_EQ(tabsAsked, QList<ShellTab>{ShellTab::devices});
}

// The shell leaves the Library tab out, so the introduction offers no way to it: one
// button shows, and the keyboard reaches no other.
TEST_F(ActivityTab, OpenLibraryIsOfferedOnlyWhileTheShellShowsLibrary)
{
    // The test rests on this: a negative position means the shell has no place for the tab. Should
    // Library be shown again, the test stops here and its expectations need to be turned round.
    ASSERT_LT(shellTabPosition(ShellTab::library), 0);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        makeContainer();
        makeTab(QSize(900, 800), dark);
        ASSERT_TRUE(waitFor([&] { return tab->history()->body() == HistoryList::Body::empty; }));
        NothingYet *intro = tab->history()->introduction();
        ASSERT_NE(intro, nullptr);
        advance(1000);
        settle();
        window->shoot(QStringLiteral("activity"), dark ? QStringLiteral("intro-buttons-dark")
                                                       : QStringLiteral("intro-buttons-light"));
        EXPECT_TRUE(intro->openDevices()->isVisible());
        EXPECT_FALSE(intro->offersLibrary());
        EXPECT_FALSE(intro->openLibrary()->isVisible());
        // Being hidden is not taken as proof: the walk goes through the tab by keyboard and
        // records which widgets really get the focus.
        const test::TabWalk walk = test::walkTab(tab);
        EXPECT_TRUE(walk.reached.contains(intro->openDevices()));
        EXPECT_FALSE(walk.reached.contains(intro->openLibrary()));
        closeTab();
    }
}

// Both of the tab's lists keep their header above the first row and scroll it away
// with the rows: the job's card and "Files", the history's "History". A control of
// the card reached by the keyboard is scrolled back into sight.
TEST_F(ActivityTab, HeadersScrollWithTheirLists)
{
    struct Case {
        const char *name;
        bool job;
    };
    for (const Case &k : {Case{"job", true}, Case{"history", false}}) {
        for (const bool dark : {false, true}) {
            const QString shot = QStringLiteral("%1-scrolled-%2").arg(QLatin1String(k.name),
                                                                      dark ? QStringLiteral("dark") : QStringLiteral("light"));
            SCOPED_TRACE(shot.toStdString());
            records->history.clear();
            // Thirty runs, newest first, an hour apart (3,600,000 ms) and a minute long each. They
            // are there to make the history longer than the window, which the check on the scroll
            // range below needs.
            for (int i = 0; i < 30; ++i)
                records->history << test::historyRow(QStringLiteral("h%1").arg(i), QStringLiteral("Run %1").arg(i),
                                                     1717236000000 - i * 3'600'000, 1717236000000 - i * 3'600'000 + 60'000,
                                                     10, 0, 0, 1'000'000, 0);
            makeContainer();
            makeTab(QSize(900, 700), dark);
            std::shared_ptr<test::Door> door;
            HeadedList *list = nullptr;
            QWidget *focusable = nullptr;
            if (k.job) {
                QStringList names;
                // The number is padded to four digits, so 7 gives IMG_0007.JPG.
                for (int i = 0; i < 40; ++i)
                    names << QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
                door = hold(names);
                test::runSync(engine->start(request(test::photos(40, dark ? QStringLiteral("d") : QStringLiteral("l")))));
                // Forty files are held, but three in flight are enough: the rest wait in the
                // queue, and the job stays running while its list is scrolled.
                ASSERT_TRUE(waitFor([&] { return transports->state->inFlight == 3; }));
                list = tab->jobView()->list();
                focusable = button(tab->jobView(), QStringLiteral("Pause"));
            } else {
                ASSERT_TRUE(waitFor([&] { return tab->history() && tab->history()->body() == HistoryList::Body::rows; }));
                list = tab->history()->list();
            }
            ASSERT_TRUE(list && list->header());
            QWidget *header = list->header();
            QWidget &win = window->window();
            const int headerHeight = list->headerHeight();
            // Rules out a missing or collapsed header, with which the position checks below would
            // hold without meaning anything.
            ASSERT_GT(headerHeight, 30);
            // The first row stands right under the header.
            EXPECT_EQ(list->visualRect(list->model()->index(0, 0)).top(), headerHeight);
            const QRect before = test::rectIn(header, &win);

            QScrollBar *bar = list->verticalScrollBar();
            // The bar must be able to travel further than the header is high, or the header could
            // not leave the viewport completely.
            ASSERT_GT(bar->maximum(), headerHeight);
            bar->setValue(headerHeight / 2);
            settle();
            EXPECT_EQ(test::rectIn(header, &win).top(), before.top() - headerHeight / 2);
            // Written as a difference because the division rounds down: with a header of 101 the
            // bar moves by 50 and the first row stands at 51, not 50.
            EXPECT_EQ(list->visualRect(list->model()->index(0, 0)).top(), headerHeight - headerHeight / 2);

            // Scrolled to the end: the header is gone above, the last row ends at the bottom.
            bar->setValue(bar->maximum());
            settle();
            advance(600);
            settle();
            window->shoot(QStringLiteral("activity"), shot);
            // The header moves with the content, so at the end its bottom edge lies at or above
            // the top of its parent.
            EXPECT_LE(header->geometry().bottom(), 0);
            const QRect last = list->visualRect(list->model()->index(list->model()->rowCount() - 1, 0));
            // QRect::bottom() is the last row of pixels inside the rectangle, hence height - 1.
            EXPECT_EQ(last.bottom(), list->viewport()->height() - 1);
            // A row, not the header, is painted where the header stood.
            EXPECT_TRUE(list->indexAt(QPoint(40, 2)).isValid());

            // Only the job's header has a control to reach here. The list still stands at its end,
            // so the button starts out of sight and taking the focus has to scroll it back.
            if (focusable) {
                focusByKeyboard(focusable);
                settle();
                // The button's rectangle in viewport coordinates. The whole of it must be inside,
                // not just an edge.
                const QRect seen(focusable->mapTo(list->viewport(), QPoint(0, 0)), focusable->size());
                EXPECT_TRUE(list->viewport()->rect().contains(seen));
            }
            if (door) {
                door->open();
                // Waits for the held uploads to run out before the job is cleared, so the next
                // round does not start on top of this one. It does not matter here how the job
                // ended.
                ASSERT_TRUE(waitFor([&] { return isFinal(engineState()); }));
                test::runSync(engine->clear());
            }
            closeTab();
        }
    }
}

// The buttons' icons keep the kit's gap to their text, as the picture shows it (the
// icon drawn at Qt's size with no room of its own left about 2 px).
TEST_F(ActivityTab, ButtonIconsKeepTheirGapToTheText)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        records->history.clear();
        makeContainer();
        makeTab(QSize(900, 800), dark);
        ASSERT_TRUE(waitFor([&] { return tab->history() && tab->history()->body() == HistoryList::Body::empty; }));
        advance(1000);
        settle();
        // Measures the gap in the picture and not from the button's layout figures, so it sees
        // what was really drawn. A missing button leaves only this helper, and the remaining
        // buttons are still checked.
        auto expectGap = [&](QPushButton *b, const QImage &shot) {
            ASSERT_TRUE(b);
            SCOPED_TRACE(b->text().toStdString());
            const int gap = test::iconTextGap(shot, test::rectIn(b, &window->window()));
            EXPECT_GE(gap, 8);
            EXPECT_LE(gap, 18);
        };
        expectGap(tab->history()->introduction()->openDevices(), window->grab());

        auto door = hold({QStringLiteral("IMG_0000.JPG")});
        // Two photos with one of them held: the job has to stay running for Pause and Stop to be
        // there to measure.
        test::runSync(engine->start(request(test::photos(2, dark ? QStringLiteral("d") : QStringLiteral("l")))));
        ASSERT_TRUE(waitFor([&] { return transports->state->inFlight == 1; }));
        advance(600);
        settle();
        const QImage running = window->shoot(QStringLiteral("activity"), dark ? QStringLiteral("pause-stop-dark")
                                                                              : QStringLiteral("pause-stop-light"));
        expectGap(button(tab->jobView(), QStringLiteral("Pause")), running);
        expectGap(button(tab->jobView(), QStringLiteral("Stop")), running);
        button(tab->jobView(), QStringLiteral("Stop"))->click();
        ASSERT_TRUE(waitFor([&] { return engineState() == JobState::cancelled; }));
        door->open();
        advance(600);
        settle();
        expectGap(button(tab->jobView(), QStringLiteral("Done")),
                  window->shoot(QStringLiteral("activity"), dark ? QStringLiteral("done-dark") : QStringLiteral("done-light")));
        test::runSync(engine->clear());
        closeTab();
    }
}

// Pictures for the screenshots: a soft colour per asset.
class SwatchSource : public ThumbnailSource {
public:
    std::shared_ptr<ThumbnailRequest> requestThumbnail(const QString &assetId, int size,
                                                       std::function<void(QImage)> done) override
    {
        // Answers from inside the call, before it returns, so there is nothing left to cancel and
        // the result is null.
        QImage image(size, size, QImage::Format_RGB32);
        // The hue comes from the asset id, so an asset keeps its colour through a run. The second
        // stop lies 40 degrees on and wraps round: 340 becomes 20.
        const int hue = int(qHash(assetId) % 360);
        QLinearGradient g(0, 0, size, size);
        g.setColorAt(0, QColor::fromHsl(hue, 120, 150));
        g.setColorAt(1, QColor::fromHsl((hue + 40) % 360, 110, 70));
        QPainter p(&image);
        p.fillRect(image.rect(), g);
        // The painter has to let go of the image before the image is handed on.
        p.end();
        done(image);
        return nullptr;
    }
};

// The colour `top` (translucent) laid over `bottom`.
QColor over(const QColor &top, const QColor &bottom)
{
    // Each channel is weighted by the alpha of the upper colour: at 0.25, a channel of 1 over 0
    // gives 0.25. The lower colour's alpha is not read, so it is taken as opaque, and so is the
    // result.
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a), top.greenF() * a + bottom.greenF() * (1 - a),
                            top.blueF() * a + bottom.blueF() * (1 - a));
}

// A point of the card's fill: inside its border, left of its content.
QPoint cardFillPoint(JobView *view, QWidget *window)
{
    const QRect card = test::rectIn(view->card(), window);
    // Six pixels in is clear of the border and still short of the card's content, so the pixel
    // shows nothing but the fill.
    return QPoint(card.left() + 6, card.center().y());
}

// A job that runs while the tab is not shown selects the card then; opened, the tab
// shows the selected face at once, all of it, not only where labels repainted.
TEST_F(ActivityTab, ACardSelectedWhileHiddenShowsSelectedWhenShown)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        makeContainer();
        // Shown once (a tab's view is built when first shown), then left for Home.
        makeTab(QSize(960, 800), dark);
        window->openTab(ShellTab::home);
        auto door = hold({QStringLiteral("IMG_0000.JPG"), QStringLiteral("IMG_0001.JPG")});
        test::runSync(engine->start(request(test::photos(2, dark ? QStringLiteral("d") : QStringLiteral("l")))));
        ASSERT_TRUE(waitFor([&] { return transports->state->inFlight == 2; }));
        // These three assertions set the scene: the view exists, the tab is hidden, and the card
        // is already selected. Without them the picture could pass without having tested a change
        // made while hidden.
        ASSERT_NE(tab->jobView(), nullptr);
        ASSERT_FALSE(tab->isVisible());
        ASSERT_TRUE(tab->jobView()->cardSelected());

        window->openTab(ShellTab::activity);
        const AppPalette &c = AppColors::of(tab);
        // The tint is translucent, so the colour to look for is its blend with the background and
        // not the palette value itself.
        const QColor selected = over(argb(c.accentTint), argb(c.background));
        const QImage shot = window->shoot(QStringLiteral("activity"), dark ? QStringLiteral("running-shown-dark")
                                                                           : QStringLiteral("running-shown-light"));
        const QPoint at = cardFillPoint(tab->jobView(), &window->window());
        EXPECT_TRUE(test::near(shot.pixelColor(at), selected, 6))
            << "got " << shot.pixelColor(at).name().toStdString() << " want " << selected.name().toStdString();
        // The card's own area grabbed from the window: the accent's tint all over it,
        // not the surface with tinted boxes where labels repainted.
        QWidget *card = tab->jobView()->card();
        const QImage own = window->window()
                               .grab(test::rectIn(card, &window->window()))
                               .toImage()
                               .convertToFormat(QImage::Format_ARGB32);
        // A strip ten pixels wide just inside the left edge, over nearly the full height. No pixel
        // there may still have the colour of the unselected surface.
        EXPECT_EQ(test::countNear(own, QRect(2, 2, 10, own.height() - 4), argb(c.surface), 2), 0);
        // A third is enough, because text, buttons and the other parts of the card cover some of
        // the fill.
        EXPECT_GT(test::countNear(own, own.rect(), selected, 4), own.width() * own.height() / 3);
        door->open();
        ASSERT_TRUE(waitFor([&] { return isFinal(engineState()); }));
        closeTab();
    }
}

// The tab from the keyboard: the job's buttons reached by Tab in reading order with the
// ring showing; Space pauses and the focus moves on to Resume, which stands where
// Pause stood; Enter stops; the introduction's buttons are reached and act too.
TEST_F(ActivityTab, EveryControlWorksFromTheKeyboard)
{
    makeTab(QSize(960, 800));
    auto door = hold({QStringLiteral("IMG_0000.JPG"), QStringLiteral("IMG_0001.JPG")});
    test::runSync(engine->start(request(test::photos(2))));
    ASSERT_TRUE(waitFor([&] { return transports->state->inFlight == 2; }));
    test::TabWalk walk = test::walkTab(tab);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    QPushButton *pause = button(tab->jobView(), QStringLiteral("Pause"));
    ASSERT_TRUE(pause);
    EXPECT_TRUE(walk.reached.contains(pause));
    focusByKeyboard(pause);
    settle();
    // Measures how much accent colour the focus ring adds to the picture, so a button that has the
    // focus without showing it fails here.
    EXPECT_GE(test::ringGain(pause, argb(AppColors::of(pause).accent)), 40);
    // Set again so that the key press does not depend on where the ring measurement left the
    // focus.
    pause->setFocus(Qt::TabFocusReason);
    QTest::keyClick(pause, Qt::Key_Space);
    settle();
    EXPECT_EQ(engineState(), JobState::paused);
    QPushButton *resume = button(tab->jobView(), QStringLiteral("Resume"));
    ASSERT_TRUE(resume);
    // Without a hand-over the focus would be lost when Pause goes away, and a keyboard user would
    // have to start over. On failure the message names the widget that has the focus instead.
    EXPECT_TRUE(resume->hasFocus()) << test::describe(QApplication::focusWidget()).toStdString();
    QPushButton *stop = button(tab->jobView(), QStringLiteral("Stop"));
    focusByKeyboard(stop);
    // Qt lets Return press a QPushButton only when it is an auto-default button, so Return is
    // tried here as well as Space.
    QTest::keyClick(stop, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return engineState() == JobState::cancelled; }));
    door->open();
    QPushButton *done = button(tab->jobView(), QStringLiteral("Done"));
    ASSERT_TRUE(done);
    focusByKeyboard(done);
    QTest::keyClick(done, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return engine->current() == nullptr && tab->history() != nullptr; }));

    // The history is read again after the job is cleared, and whether there is an introduction is
    // known only once that read is over.
    ASSERT_TRUE(waitFor([&] { return tab->history()->body() != HistoryList::Body::loading; }));
    if (NothingYet *intro = tab->history()->introduction()) {
        walk = test::walkTab(tab);
        EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
        focusByKeyboard(intro->openDevices());
        QTest::keyClick(intro->openDevices(), Qt::Key_Return);
        EXPECT_EQ(tabsAsked, QList<ShellTab>{ShellTab::devices});
    }
}

TEST_F(ActivityTab, Screenshots)
{
    SwatchSource source;
    ThumbnailCache cache;
    cache.setSource(&source);
    // The fixture keeps a bare pointer to a local cache. It is set before the first tab is made,
    // and each tab is closed before this function returns and the cache goes.
    thumbnails = &cache;
    // Lets events and entrances finish before the picture is taken. More than four different
    // colours are expected, so a blank picture is noticed; the check does not stop the test, and
    // the later pictures are still made.
    auto save = [&](const QString &name) {
        settle();
        advance(600);
        const QImage shot = window->shoot(QStringLiteral("activity"), name);
        EXPECT_GT(test::sampledColours(shot), 4) << name.toStdString();
        return shot;
    };
    for (const bool dark : {false, true}) {
        const QString mode = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        SCOPED_TRACE(mode.toStdString());
        transports->state->scripts.clear();
        // The light round ends with a refused connection set, which would make the first job of
        // the dark round fail too.
        transports->state->connectResult = Ok{};
        records->history.clear();
        makeContainer();
        makeTab(QSize(900, 800), dark);

        photolib::AssetList assets = test::photos(9, QStringLiteral("shot") + mode);
        // The last of the nine photos gets an empty title, so the picture also has a row that
        // falls back to its id.
        assets[8] = test::makeAsset(QStringLiteral("untitled") + mode, QString());
        auto door = hold({QStringLiteral("IMG_0003.JPG"), QStringLiteral("IMG_0004.JPG"),
                          QStringLiteral("IMG_0005.JPG")});
        test::runSync(engine->start(request(assets, true)));
        // Files 0 to 2 go through, 3 to 5 are held and 6 to 8 wait, so the picture shows finished,
        // uploading and waiting rows together.
        ASSERT_TRUE(waitFor([&] { return engine->current()->completed() == 3 && transports->state->inFlight == 3; }));
        const QImage running = save(QStringLiteral("running") + mode);
        {
            // The selected card, and the figures and names readable on it.
            const AppPalette &c = AppColors::of(tab);
            const QPoint at = cardFillPoint(tab->jobView(), &window->window());
            EXPECT_TRUE(test::near(running.pixelColor(at), over(argb(c.accentTint), argb(c.background)), 6));
            int checked = 0;
            for (TextLabel *label : tab->jobView()->card()->findChildren<TextLabel *>())
                if (!label->text().isEmpty() && label->isVisible() && label->resolvedColor() == c.text) {
                    ++checked;
                    EXPECT_GE(test::textContrast(running, test::rectIn(label, &window->window())), 4.5)
                        << label->text().toStdString();
                }
            // Keeps the loop honest: if no label matched the text colour, no contrast would have
            // been measured and the loop would pass empty.
            EXPECT_GE(checked, 2) << "the name and the figure";
        }
        button(tab->jobView(), QStringLiteral("Pause"))->click();
        save(QStringLiteral("paused") + mode);
        button(tab->jobView(), QStringLiteral("Stop"))->click();
        ASSERT_TRUE(waitFor([&] { return engineState() == JobState::cancelled; }));
        door->open();
        test::runSync(engine->clear());

        transports->state->connectResult = Err{QStringLiteral("Could not reach nas.local:22: connection refused")};
        test::runSync(engine->start(request(test::photos(4, QStringLiteral("fail") + mode))));
        ASSERT_TRUE(waitFor([&] { return engineState() == JobState::failed; }));
        save(QStringLiteral("failed") + mode);
        test::runSync(engine->clear());
        const std::int64_t day = 86'400'000, start = 1717236000000; // 1 June 2024
        // One finished run with failures, one with skipped files, and one that has no end time and
        // whose long name contains tags. The first lasts 754,000 ms, which is 12 minutes and 34
        // seconds.
        records->history << test::historyRow(QStringLiteral("h1"), QStringLiteral("Photo NAS"), start, start + 754'000, 214, 0, 3, 912'384'000, 1)
                         << test::historyRow(QStringLiteral("h2"), QStringLiteral("Travel drive"), start - day, start - day + 62'000, 38, 2, 0,
                                             151'000'000, 0)
                         << test::historyRow(QStringLiteral("h3"),
                                             QStringLiteral("Cloud <b>archive</b> with a long name that does not fit"),
                                             start - 3 * day, nullptr, 5, 0, 0, 20'480'000, 0);
        // The tab read the history while it was empty, so the provider is told to read again;
        // adding to the records alone does not announce anything.
        container->read(historyProvider).invalidate();
        ASSERT_TRUE(waitFor([&] { return tab->history() && tab->history()->body() == HistoryList::Body::rows; }));
        save(QStringLiteral("history") + mode);
        closeTab();

        records->history.clear();
        // A narrow and a wide window, each with a fresh container and tab, so the introduction is
        // laid out from the start at that width.
        for (const int width : {560, 900}) {
            makeContainer();
            makeTab(QSize(width, 900), dark);
            ASSERT_TRUE(waitFor([&] { return tab->history()->body() == HistoryList::Body::empty; }));
            const QImage intro = save(QStringLiteral("intro-%1").arg(width) + mode);
            // The scene's labels clear its tiles.
            const auto *scene = tab->history()->introduction()->findChild<VelleScene *>();
            ASSERT_TRUE(scene);
            EXPECT_EQ(test::sceneLabelProblems(intro, scene, &window->window()), QStringList());
            // Each card tall enough for its text.
            for (AppCard *card : tab->history()->introduction()->steps()->cards())
                EXPECT_GE(card->height(), card->heightForWidth(card->width()));
            closeTab();
        }
    }
}

} // namespace
} // namespace mv
