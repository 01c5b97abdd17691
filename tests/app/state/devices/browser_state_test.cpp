// The device browser's state: shared mode and order, the trail, the filter and the
// selection, loads replacing one another; the scanning placeholder's geometry and
// words; the eject rule; the Devices refresh.

#include "app/core/errors.h"
#include "app/services/discovery/peer.h"
#include "app/services/explorer/iphone_wifi_backend.h"
#include "app/services/explorer/peer_backend.h"
#include "app/state/common/app_providers.h"
#include "app/state/devices/browser_state.h"
#include "app/state/devices/eject_rule.h"
#include "app/state/ingest/ingest_controller.h"
#include "app/state/devices/scan_mosaic.h"
#include "app/services/service_interfaces.h"
#include "app/state/devices/source_registry.h"
#include "engine/method_channel.h"
#include "app/core/launch.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/latch.h"
#include "scripted_backend.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

namespace mv {
namespace {

using test::FakeClock;
using test::Latch;
using test::ScriptedBackend;
using test::entry;

// The tests drive the device browser without a real device or real time: a ScriptedBackend records
// and answers the loads, a FakeClock holds delayed work, and latches decide when an answer
// arrives. Most BrowserState tests act on the state and then compare what it shows with the calls
// the backend received. The error screens, the mosaic, the captions and the eject rule are tested
// as tables of inputs and results. The last tests replace providers in a container to follow a
// devices refresh and the keeping of a peer's password. Mode, order and some slots are shared by
// the whole process, so the tests put them back.
ExplorerSource sourceOf(const QString &id, std::shared_ptr<ExplorerBackend> backend, bool phone = false) {
    ExplorerSource s;
    s.id = id;
    s.name = QStringLiteral("Card");
    s.kind = phone ? SourceKind::peer : SourceKind::volume;
    s.isPhone = phone;
    s.backend = std::move(backend);
    return s;
}

// Mode and order outlive the browser that set them, so they are reset before and after each test.
// Without that, one test's folders mode would decide what the next test's browser loads first.
class BrowserStateTest : public ::testing::Test {
protected:
    void SetUp() override { BrowserState::resetShared(); }
    void TearDown() override { BrowserState::resetShared(); }
    void turn() { QCoreApplication::processEvents(); }
    // The closures capture the fixture. A browser made with them has to go before the fixture
    // does, which holds while browsers are locals of a test body.
    BrowserState::Deps deps() {
        BrowserState::Deps d;
        // Delays go to the fake clock, so nothing scheduled here comes due until a test calls
        // advance.
        d.schedule = [this](std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) {
            return clock.schedule(delay, context, std::move(fn));
        };
        // The backend is compared by address. For any other backend the result is an empty
        // function, which stands for having no progress to watch.
        d.progressOf = [this](const ExplorerBackend &backend) -> StreamProvider<ScanProgress>::Subscribe {
            if (&backend != progressBackend)
                return {};
            // Each subscription appends its provider, so streams[0] belongs to the first watched
            // load and streams[1] to the second. The returned QObject is the subscription itself,
            // and destroying it ends the watch.
            return [this](StreamProvider<ScanProgress> &provider) -> std::unique_ptr<QObject> {
                streams.push_back(&provider);
                auto sub = std::make_unique<QObject>();
                QObject::connect(sub.get(), &QObject::destroyed, [this, p = &provider] { ended.push_back(p); });
                return sub;
            };
        };
        return d;
    }
    FakeClock clock;
    // Null by default, so no backend matches and tests that don't set it run without progress. It
    // must be set before the browser is made, because the constructor already starts a load.
    const ExplorerBackend *progressBackend = nullptr;
    // Borrowed pointers: a test may push through one only while the provider behind it is still
    // alive.
    std::vector<StreamProvider<ScanProgress> *> streams;
    std::vector<StreamProvider<ScanProgress> *> ended;
};

// The order is shared separately for phones and for everything else, while the mode is one value
// for both. Every browser here has its own id, so what carries over can't be tied to a source.
TEST_F(BrowserStateTest, ModeAndOrderCarryToTheNextBrowserByPhoneFlag) {
    auto backend = std::make_shared<ScriptedBackend>();
    {
        // Both start from the defaults, which differ: a phone sorts by added, a card by taken.
        BrowserState phone(sourceOf("peer:a", backend, true), deps());
        BrowserState card(sourceOf("vol:/media/Card", backend), deps());
        EXPECT_EQ(phone.order(), MediaOrder::added);
        EXPECT_EQ(card.order(), MediaOrder::taken);
        EXPECT_EQ(phone.mode(), ExploreMode::media);
        // Only the phones' shared order changes. The next card also shows taken, but that is its
        // own default, which is why the card's order is then changed the other way.
        phone.setOrder(MediaOrder::taken);
    }
    BrowserState nextPhone(sourceOf("peer:b", backend, true), deps());
    BrowserState nextCard(sourceOf("vol:/media/Other", backend), deps());
    EXPECT_EQ(nextPhone.order(), MediaOrder::taken);
    EXPECT_EQ(nextCard.order(), MediaOrder::taken);
    nextCard.setOrder(MediaOrder::added);
    // A temporary browser is enough to read the shared value. It still loads once when made, and
    // that load is part of the counts at the end.
    EXPECT_EQ(BrowserState(sourceOf("vol:/media/Drive", backend), deps()).order(), MediaOrder::added);
    EXPECT_EQ(BrowserState(sourceOf("peer:c", backend, true), deps()).order(), MediaOrder::taken);

    // Set from a card. The mode has no phone flag, and this switch itself loads the root folder.
    nextCard.setMode(ExploreMode::folders);
    EXPECT_EQ(BrowserState(sourceOf("vol:/media/Drive", backend), deps()).mode(), ExploreMode::folders);
    // Changing the order loads nothing; the mode loads.
    EXPECT_EQ(backend->asked().count(QStringLiteral("media")), 6);
    // The six roll loads are the six browsers made in media mode. The two loads of the empty path,
    // the root, are the switch to folders and the browser made after it.
    EXPECT_EQ(backend->asked().count(QString()), 2);
}

// The trail belongs to the browser and not to the mode: the roll hides it but leaves it in place,
// and only a jump to a crumb cuts it.
TEST_F(BrowserStateTest, TrailKeepsItsFolderAcrossModesAndCrumbs) {
    auto backend = std::make_shared<ScriptedBackend>();
    // The empty path is the root. Only the root is given contents, so a listing of one entry later
    // proves that the root is what is shown.
    backend->folders.insert(QString(), {entry("A", EntryKind::folder)});
    BrowserState state(sourceOf("vol:/media/Card", backend), deps());
    state.setMode(ExploreMode::folders);
    state.open(entry("A", EntryKind::folder));
    state.open(entry("A/B", EntryKind::folder));
    state.open(entry("A/B/C", EntryKind::folder));
    // The root counts as a crumb: root, A, A/B and A/B/C make four.
    ASSERT_EQ(state.trail().size(), 4);
    EXPECT_EQ(state.loadingLabel(), QStringLiteral("Reading C"));

    // Going to the roll and back has to read A/B/C again and not the root, so the folder survives
    // a mode that doesn't show it.
    state.setMode(ExploreMode::media);
    state.setMode(ExploreMode::folders);
    EXPECT_EQ(state.folder(), QStringLiteral("A/B/C"));
    EXPECT_EQ(backend->calls.back()->what, QStringLiteral("A/B/C"));

    // Jumping to the crumb that is already open must not read the folder again, so the number of
    // calls is compared before and after.
    const auto before = backend->calls.size();
    state.jumpTo(3); // the last crumb
    EXPECT_EQ(backend->calls.size(), before);
    // Crumb 0 cuts the trail from four to one and loads the empty path.
    state.jumpTo(0);
    EXPECT_EQ(state.trail().size(), 1);
    EXPECT_EQ(backend->calls.back()->what, QString());
    EXPECT_EQ(state.shown().size(), 1);

    // In the roll the only crumb is the root: tapping it cuts the trail and loads the roll.
    state.open(entry("A", EntryKind::folder));
    // The trail is now root and A, though the roll is what is on screen. The jump that follows
    // must cut the hidden part and yet load the roll, not the root folder.
    state.setMode(ExploreMode::media);
    state.jumpTo(0);
    EXPECT_EQ(state.trail().size(), 1);
    EXPECT_EQ(backend->calls.back()->what, QStringLiteral("media"));
    EXPECT_EQ(state.loadingLabel(), QStringLiteral("Finding photos and videos"));
}

// A filter removes from the selection what it hides, so nothing unseen stays chosen. Widening the
// filter brings back the files but not their selection.
TEST_F(BrowserStateTest, FilterThinsTheSelectionAndNeverRestoresIt) {
    auto backend = std::make_shared<ScriptedBackend>();
    backend->roll = {entry("a.jpg", EntryKind::image), entry("b.cr3", EntryKind::raw),
                     entry("c.mov", EntryKind::video)};
    BrowserState state(sourceOf("vol:/media/Card", backend), deps());
    // The backend answers at once by default, so the load begun by the constructor has already
    // finished here.
    ASSERT_TRUE(state.completed());
    state.selectAll();
    ASSERT_EQ(state.selection().size(), 3);

    // The image and the raw file drop out and only c.mov stays selected, one of three.
    state.setFilter(MediaFilter::videos);
    ASSERT_EQ(state.selection().size(), 1);
    EXPECT_EQ(state.selection().first().path, QStringLiteral("c.mov"));
    EXPECT_EQ(state.shown().size(), 1);
    // All three files are shown again while the selection stays at one.
    state.setFilter(MediaFilter::all);
    EXPECT_EQ(state.selection().size(), 1);
    EXPECT_EQ(state.shown().size(), 3);

    // Worked out once per listing and filter: the same list object comes back.
    EXPECT_EQ(&state.shown(), &state.shown());
    // The raw filter hides c.mov, the last selected file.
    state.setFilter(MediaFilter::raw);
    EXPECT_EQ(state.shown().size(), 1);
    EXPECT_EQ(state.revealToken().count, 1);
    // The single call is the constructor's load. Changing the filter four times over works on the
    // listing already held and never asks the backend.
    EXPECT_EQ(backend->calls.size(), 1u);

    // Selection keeps join order and is by path.
    state.clearSelection();
    // The raw filter is still set, so c.mov isn't among the shown files. A selection made by entry
    // is taken all the same: the thinning happens when the filter changes.
    state.select(entry("c.mov", EntryKind::video));
    state.select(entry("a.jpg", EntryKind::image));
    // The same path with another kind is the same file, so the selection stays at two and c.mov
    // keeps its first place.
    state.select(entry("c.mov", EntryKind::other));
    ASSERT_EQ(state.selection().size(), 2);
    EXPECT_EQ(state.selection().first().path, QStringLiteral("c.mov"));
    // A new load empties the selection, since its entries came from the earlier listing.
    state.load();
    EXPECT_TRUE(state.selection().isEmpty());
}

// A browser is handed new records of its source while it is open. It reloads when the source
// becomes readable or its backend is another object, and otherwise keeps its listing.
TEST_F(BrowserStateTest, NewerSourceRecordsLoadOnlyWhenSomethingChanged) {
    auto backend = std::make_shared<ScriptedBackend>();
    ExplorerSource locked = sourceOf("cam:1", backend);
    // With a note the source counts as not readable although it has a backend. Neither the
    // constructor nor a direct load may then touch the backend.
    locked.note = QStringLiteral("Unlock it");
    BrowserState state(locked, deps());
    EXPECT_TRUE(backend->calls.empty());
    state.load();
    EXPECT_TRUE(backend->calls.empty());

    state.setSource(sourceOf("cam:1", backend)); // now readable
    EXPECT_EQ(backend->calls.size(), 1u);
    // This is a new record but the same backend object, so the count stays at one. Reloading for
    // every record would throw away the listing and the selection each time.
    state.setSource(sourceOf("cam:1", backend)); // the same backend
    EXPECT_EQ(backend->calls.size(), 1u);
    auto other = std::make_shared<ScriptedBackend>();
    // The id is unchanged, so it is the backend object that decides. The load goes to the new one
    // and the old one isn't asked again.
    state.setSource(sourceOf("cam:1", other)); // a new backend
    EXPECT_EQ(other->calls.size(), 1u);
    EXPECT_EQ(backend->calls.size(), 1u);
}

// Two loads overlap, A and then B. A answers after B has begun, and its answer must change neither
// the listing, the loading state nor B's progress.
TEST_F(BrowserStateTest, StaleLoadNeverTouchesTheNewerOne) {
    auto backend = std::make_shared<ScriptedBackend>();
    // Calls now wait on their latch, so the test picks the order in which they finish.
    backend->immediate = false;
    backend->roll = {entry("new.jpg", EntryKind::image)};
    progressBackend = backend.get();
    BrowserState state(sourceOf("wifi:x", backend, true), deps());
    ASSERT_EQ(backend->calls.size(), 1u);
    const auto a = backend->calls[0];
    // A gets an answer of its own, different from the roll, so that a wrongly accepted result
    // would show up as old.jpg.
    a->answer = {entry("old.jpg", EntryKind::image)};
    ASSERT_EQ(streams.size(), 1u);

    // The second load cancels A's token and subscribes to progress anew, which gives streams its
    // second element.
    state.load(); // B
    ASSERT_EQ(backend->calls.size(), 2u);
    const auto b = backend->calls[1];
    EXPECT_TRUE(a->token->cancelled());
    EXPECT_FALSE(b->token->cancelled());
    ASSERT_EQ(streams.size(), 2u);
    streams[1]->push(ScanProgress{QStringLiteral("sizing"), 5, 10});
    ASSERT_TRUE(state.progress());
    EXPECT_EQ(state.progress()->done, 5);

    // A resumes here, after it was replaced. If it cleaned up as the current load would, loading
    // would end and B's progress watch would be dropped.
    a->latch->open(); // A's late answer
    EXPECT_TRUE(state.loading());
    EXPECT_TRUE(state.progressWatched());
    // A second push proves that the subscription still delivers: done moves from 5 to 7.
    streams[1]->push(ScanProgress{QStringLiteral("sizing"), 7, 10});
    EXPECT_EQ(state.progress()->done, 7);

    // B's answer is the one shown, and the progress watch ends together with the load.
    b->latch->open();
    ASSERT_TRUE(state.completed());
    ASSERT_EQ(state.shown().size(), 1);
    EXPECT_EQ(state.shown().first().path, QStringLiteral("new.jpg"));
    EXPECT_FALSE(state.progressWatched());
}

// A backend call can outlive the browser that made it. The answer then resumes code whose owner is
// gone, and that code must do nothing with it.
TEST_F(BrowserStateTest, AnswerAfterTheBrowserWentIsDropped) {
    auto backend = std::make_shared<ScriptedBackend>();
    backend->immediate = false;
    auto state = std::make_unique<BrowserState>(sourceOf("vol:/media/Card", backend), deps());
    int changes = 0;
    // Connected after construction, so the first load's own signals aren't counted. A signal sent
    // from the browser's destructor would be, since the connection lasts until the QObject part is
    // destroyed.
    QObject::connect(state.get(), &BrowserState::changed, [&] { ++changes; });
    // Holding the call keeps its token and latch usable after the browser is destroyed.
    const auto call = backend->calls.front();
    state.reset();
    EXPECT_TRUE(call->token->cancelled());
    call->latch->open();
    EXPECT_EQ(changes, 0);
}

// A refresh stays in the loading state for at least 900 ms even when the answer is immediate,
// while a plain load shows its result as soon as it has one.
TEST_F(BrowserStateTest, RefreshWaitsForTheFloorAndTryAgainDoesNot) {
    auto backend = std::make_shared<ScriptedBackend>();
    backend->roll = {entry("a.jpg", EntryKind::image)};
    BrowserState state(sourceOf("vol:/media/Card", backend), deps());
    ASSERT_TRUE(state.completed());
    state.selectAll();
    // The argument asks for the floor. The backend has answered already, so it is only the clock
    // that keeps the state loading.
    state.load(true);
    // The selection goes when the load starts, not when it ends: the state is still loading here.
    EXPECT_TRUE(state.selection().isEmpty());
    EXPECT_TRUE(state.loading());
    // 899 ms is one short of the floor, and the next millisecond completes it. The pair pins the
    // exact limit.
    clock.advance(std::chrono::milliseconds(899));
    EXPECT_TRUE(state.loading());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(state.completed());

    backend->failWith = std::make_exception_ptr(FileSystemError(QStringLiteral("Can't list"), "/x", ENOENT));
    // No clock step follows this load, so completing proves that it has no floor. A failure counts
    // as completed too, with the error set and an empty listing.
    state.load();
    ASSERT_TRUE(state.completed());
    ASSERT_TRUE(state.error());
    EXPECT_TRUE(state.shown().isEmpty());
    // With nothing shown there is nothing to select, so the failed load leaves no entries from the
    // earlier roll to choose.
    state.selectAll();
    EXPECT_TRUE(state.selection().isEmpty());
}

// The exception's type picks the screen, except for file system errors, where the error code and
// the kind of source decide together.
TEST(BrowserErrorTest, EachErrorHasItsScreen) {
    ExplorerSource volume;
    volume.name = QStringLiteral("Card");
    volume.kind = SourceKind::volume;
    ExplorerSource server = volume;
    server.kind = SourceKind::server;
    // The message and path are fixed, so rows built with this differ only in their error code.
    const auto fs = [](int code) {
        return std::make_exception_ptr(FileSystemError(QStringLiteral("Can't list"), "/media/Card/x", code));
    };
    struct Row {
        const char *name;
        std::exception_ptr error;
        // Points to one of the two sources above, which outlive the table.
        const ExplorerSource *source;
        BrowserErrorView::Kind kind;
        QString title;
        QString eyebrow;
    };
    // PeerAccessDenied leads to two screens, picked by its flag: true is missing photo access,
    // false is sharing turned off. EACCES and EPERM mean blocked only on a volume, and the same
    // EACCES from a server falls to the general screen. The checks after the loop use rows 1 and 8
    // by index, so new rows belong at the end.
    const QList<Row> rows{
        {"auth", std::make_exception_ptr(PeerAuthRequired()), &volume, BrowserErrorView::Kind::password,
         "Card wants a password", "Password"},
        {"unreachable", std::make_exception_ptr(IPhoneUnreachable("The phone is asleep")), &volume,
         BrowserErrorView::Kind::unreachable, "Card didn\u2019t answer", "Not answering"},
        {"no photo access", std::make_exception_ptr(PeerAccessDenied("no access", true)), &volume,
         BrowserErrorView::Kind::noPhotoAccess, "Card can\u2019t see its own photos yet", "No photo access"},
        {"not shared", std::make_exception_ptr(PeerAccessDenied("off", false)), &volume,
         BrowserErrorView::Kind::notShared, "Library sharing is off", "Not shared"},
        {"EACCES on a volume", fs(EACCES), &volume, BrowserErrorView::Kind::blocked, "The system blocked this folder",
         "No access"},
        {"EPERM on a volume", fs(EPERM), &volume, BrowserErrorView::Kind::blocked, "The system blocked this folder",
         "No access"},
        {"EACCES from a server", fs(EACCES), &server, BrowserErrorView::Kind::other, "Something went wrong",
         "Couldn\u2019t read it"},
        {"ENOENT", fs(ENOENT), &volume, BrowserErrorView::Kind::other, "Something went wrong",
         "Couldn\u2019t read it"},
        {"host", std::make_exception_ptr(ChannelError("io", "The card reader stopped")), &volume,
         BrowserErrorView::Kind::other, "Something went wrong", "Couldn\u2019t read it"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const BrowserErrorView view = describeBrowserError(row.error, *row.source);
        EXPECT_EQ(view.kind, row.kind);
        EXPECT_EQ(view.title, row.title);
        EXPECT_EQ(view.eyebrow, row.eyebrow);
    }
    // The general screen uses the text of describeError, so the system's own wording for the code
    // reaches the user.
    EXPECT_EQ(describeBrowserError(fs(ENOENT), volume).text, describeError(fs(ENOENT)));
    EXPECT_TRUE(describeBrowserError(fs(ENOENT), volume).text.contains(QStringLiteral("No such file")));
    // Only the message of a ChannelError is shown, without its code "io".
    EXPECT_EQ(describeBrowserError(rows[8].error, volume).text, QStringLiteral("The card reader stopped"));
    EXPECT_EQ(describeBrowserError(rows[1].error, volume).text, QStringLiteral("The phone is asleep"));
}

// The text for a source that can't be opened depends on the id's prefix, the kind and the phone
// flag, so the test changes these step by step.
TEST(BrowserErrorTest, UnreadableSourcesByKind) {
    ExplorerSource saved;
    saved.id = QStringLiteral("saved:k");
    saved.isPhone = true;
    EXPECT_EQ(describeUnreadable(saved).icon, UnreadableView::Icon::phone);
    EXPECT_EQ(describeUnreadable(saved).eyebrow, QStringLiteral("Not connected"));
    // With the phone flag cleared the kind picks the icon: a camera for a camera, a card for a
    // volume.
    saved.isPhone = false;
    saved.kind = SourceKind::camera;
    EXPECT_EQ(describeUnreadable(saved).icon, UnreadableView::Icon::camera);
    saved.kind = SourceKind::volume;
    EXPECT_EQ(describeUnreadable(saved).icon, UnreadableView::Icon::card);
    ExplorerSource wifi;
    wifi.id = QStringLiteral("wifi:u");
    wifi.kind = SourceKind::wifiOnly;
    EXPECT_EQ(describeUnreadable(wifi).eyebrow, QStringLiteral("Wi-Fi"));
    ExplorerSource locked;
    locked.id = QStringLiteral("cam:1");
    locked.kind = SourceKind::camera;
    EXPECT_EQ(describeUnreadable(locked).eyebrow, QStringLiteral("Waiting"));
}

// The grid leaves 20 at each side and 5 between tiles. The tiles fill one row more than the rows
// counted, so 8 columns and 4 rows give 8 × 5 = 40, and 1 by 1 gives 2.
TEST(ScanMosaicTest, LayoutTable) {
    struct Row {
        double w, h;
        // Without a fraction no tile is filled, but the grid keeps its full size.
        std::optional<double> fraction;
        int columns, rows, tiles, filled;
    };
    // Filled is the fraction of the tiles, rounded: 0.5 of 40 is 20, and 0.0125 of 40 is 0.5,
    // which becomes 1. A width of 40 is used up by the two margins, so it gives an empty layout
    // just as 30 does.
    const QList<Row> rows{
        {1000, 600, 0.5, 8, 4, 40, 20},
        {1000, 600, std::nullopt, 8, 4, 40, 0},
        {1000, 600, 1.7, 8, 4, 40, 40},   // clamped
        {1000, 600, 0.0125, 8, 4, 40, 1}, // half a tile rounds up
        {100, 50, 1.0, 1, 1, 2, 2},       // narrow: still one column
        {30, 600, 0.5, 0, 0, 0, 0},       // no width for a tile
        {40, 600, 0.5, 0, 0, 0, 0},
        {1000, 0, 0.5, 0, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(row.w).arg(row.h).toStdString());
        const MosaicLayout m = mosaicLayout(row.w, row.h, row.fraction);
        EXPECT_EQ(m.columns, row.columns);
        EXPECT_EQ(m.rows, row.rows);
        EXPECT_EQ(m.tiles, row.tiles);
        EXPECT_EQ(m.filled, row.filled);
    }
    const MosaicLayout m = mosaicLayout(1000, 600, std::nullopt);
    // 1000 less two margins of 20 is 960, less seven gaps of 5 is 925, and an eighth of that is
    // 115.625.
    EXPECT_DOUBLE_EQ(m.tileWidth, 115.625);
    // With 8 columns tile 9 is the second tile of the second row, so it lies one tile and one gap
    // in from the left margin. There is no margin at the top.
    EXPECT_DOUBLE_EQ(m.tileRect(9).left(), 20 + 115.625 + 5);
    EXPECT_DOUBLE_EQ(m.tileRect(9).top(), m.tileHeight + 5);
    // Tile 7 ends the first row and must meet the right margin at 1000 - 20. The sum of widths and
    // gaps may carry a rounding error, hence the tolerance.
    EXPECT_NEAR(m.tileRect(7).right(), 980, 1e-9);
}

// The caption depends on the stage and the fraction on the counts. Either may be missing, because
// a backend can report a stage before it knows a total.
TEST(ScanMosaicTest, CaptionAndFraction) {
    const QString label = QStringLiteral("Finding photos and videos");
    const QList<std::pair<QString, QString>> captions{
        {"listing", "Reading the roll"},
        {"sizing", "Sizing and dating files"},
        {"arranging", "Arranging by date"},
        {"indexing", "Reading the phone\u2019s photo index"},
        {"thinking", label},
    };
    // An unknown stage, like "thinking", falls back to the loading label, so a new stage name
    // never reaches the screen raw.
    for (const auto &[stage, caption] : captions)
        EXPECT_EQ(scanCaption(ScanProgress{stage, 1, 2}, label), caption) << stage.toStdString();
    EXPECT_EQ(scanCaption(std::nullopt, label), label);
    EXPECT_EQ(scanFraction(ScanProgress{"sizing", 500, 1000}), 0.5);
    // More done than the total is held at 1.0, so the mosaic can't be overfilled.
    EXPECT_EQ(scanFraction(ScanProgress{"sizing", 1500, 1000}), 1.0);
    // A total of zero gives no fraction instead of a division by zero, the same result as an
    // unknown total.
    EXPECT_EQ(scanFraction(ScanProgress{"sizing", 5, 0}), std::nullopt);
    EXPECT_EQ(scanFraction(ScanProgress{"sizing", 5, std::nullopt}), std::nullopt);
    // A known total with no count yet is a real fraction of 0, not an unknown one.
    EXPECT_EQ(scanFraction(ScanProgress{"sizing", std::nullopt, 4}), 0.0);
    EXPECT_EQ(scanFraction(std::nullopt), std::nullopt);
}

// Two halves meet here: the rule that decides from a hold and a running copy, and the step that
// derives the hold from the ingest state.
TEST(EjectRuleTest, Table) {
    const QString card = QStringLiteral("vol:/media/Card");
    struct Row {
        const char *name;
        // The hold lists the source id, whether the run is busy, and whether all files have been
        // read.
        std::optional<IngestHold> ingest;
        bool copyRunning;
        bool allowed;
    };
    // A running copy forbids ejecting whatever its source. An ingest forbids it only if it
    // concerns this card, is busy and hasn't read everything. Once all is read the card is no
    // longer needed, even while files are still being written elsewhere.
    const QList<Row> rows{
        {"nothing runs", std::nullopt, false, true},
        {"ingest of this card not all read", IngestHold{card, true, false}, false, false},
        {"all read, a lane still copying", IngestHold{card, true, true}, false, true},
        {"ingest of another source", IngestHold{"cam:1", true, false}, false, true},
        {"ingest finished", IngestHold{card, false, false}, false, true},
        {"a copy from any source runs", std::nullopt, true, false},
        {"copy runs and ingest all read", IngestHold{card, true, true}, true, false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(ejectAllowed(card, row.ingest, row.copyRunning), row.allowed) << row.name;

    ExplorerSource camera;
    camera.id = QStringLiteral("cam:usb:001,004");
    camera.kind = SourceKind::camera;
    // Only the first prefix is cut off: "cam:usb:001,004" becomes "usb:001,004", whose own colon
    // stays.
    EXPECT_EQ(ejectCallFor(camera), (EjectCall{"camera.eject", "id", "usb:001,004"}));
    ExplorerSource volume;
    volume.id = card;
    EXPECT_EQ(ejectCallFor(volume), (EjectCall{"volume.eject", "path", "/media/Card"}));

    // What the controller's state says about its source.
    auto progress = [](bool allRead, bool finished) {
        ingest::IngestProgress p;
        p.allRead = allRead;
        p.finished = finished;
        return p;
    };
    // Builds a state whose source is always the card, so the rows vary only in message, progress
    // and recheck.
    auto state = [&](std::optional<QString> message, std::optional<ingest::IngestProgress> p,
                     std::optional<std::pair<int, int>> recheck) {
        IngestState s;
        s.message = std::move(message);
        s.progress = std::move(p);
        s.recheck = recheck;
        s.sourceId = card;
        return std::optional<IngestState>(s);
    };
    struct HoldRow {
        const char *name;
        std::optional<IngestState> state;
        std::optional<IngestHold> hold;
    };
    // Busy doesn't follow from the progress alone. A run with only a message is busy with nothing
    // read yet, and a finished run becomes busy again while a recheck is under way.
    const QList<HoldRow> holds{
        {"no ingest", std::nullopt, std::nullopt},
        {"starting", state(QStringLiteral("Starting…"), std::nullopt, std::nullopt), IngestHold{card, true, false}},
        {"reading", state(std::nullopt, progress(false, false), std::nullopt), IngestHold{card, true, false}},
        {"all read, lanes copying", state(std::nullopt, progress(true, false), std::nullopt), IngestHold{card, true, true}},
        {"finished", state(std::nullopt, progress(true, true), std::nullopt), IngestHold{card, false, true}},
        {"re-checking", state(std::nullopt, progress(true, true), std::pair{1, 6}), IngestHold{card, true, true}},
    };
    for (const HoldRow &row : holds) {
        const std::optional<IngestHold> got = holdOf(row.state);
        // The assertion stops the test on a mismatch, so row.hold is never read when it is empty.
        ASSERT_EQ(got.has_value(), row.hold.has_value()) << row.name;
        if (got) {
            EXPECT_EQ(got->sourceId, row.hold->sourceId) << row.name;
            EXPECT_EQ(got->busy, row.hold->busy) << row.name;
            EXPECT_EQ(got->allRead, row.hold->allRead) << row.name;
        }
    }
    IngestState noSource = *state(QStringLiteral("Starting…"), std::nullopt, std::nullopt);
    noSource.sourceId.reset();
    EXPECT_EQ(holdOf(noSource).has_value(), false) << "a run without a source holds none";

    ProviderContainer container;
    EXPECT_EQ(readIngestHold(container), std::nullopt) << "no controller made: no ingest";
    // The slot is shared by the whole process and stands in for a controller here. It is cleared
    // at the end so that later tests don't see this hold.
    ingestHoldSlot() = [card](ProviderContainer &) { return IngestHold{card, true, false}; };
    EXPECT_TRUE(ingestNeedsSource(readIngestHold(container), card));
    ingestHoldSlot() = nullptr;
}

// Answers refreshInterfaces only when the test opens the latch.
class HeldDiscovery : public PeerDiscoveryApi {
public:
    // The two entries enclose the wait, so a test can tell a refresh that has begun from one that
    // has finished.
    QCoro::Task<> refreshInterfaces() override {
        calls << "refresh";
        Latch::Awaiter waiting = latch.wait();
        co_await waiting;
        calls << "refreshed";
    }
    QCoro::Task<> start(bool, bool, QString, QString, int) override { co_return; }
    QCoro::Task<> stop() override { co_return; }
    void probe() override { calls << "probe"; }
    QList<Peer> current() const override { return {}; }
    QStringList calls;
    Latch latch;
};

// A refresh has an order to keep: the three device lists are subscribed again at once, but the
// probe waits until the network interfaces have been read. Probing earlier would use the old
// interfaces.
TEST(RefreshDevicesTest, ListsReadAgainAndProbeAfterTheInterfaces) {
    ProviderContainer container;
    int cameraSubs = 0, volumeSubs = 0;
    container.overrideWith(camerasProvider, [&](ProviderContainer &) {
        // The stream never pushes a value. Only the number of subscriptions matters, as each one
        // means that the list is read again.
        return std::make_unique<StreamProvider<QList<CameraDevice>>>([&](auto &) {
            ++cameraSubs;
            return std::make_unique<QObject>();
        });
    });
    container.overrideWith(volumesProvider, [&](ProviderContainer &) {
        return std::make_unique<StreamProvider<QList<MountedVolume>>>([&](auto &) {
            ++volumeSubs;
            return std::make_unique<QObject>();
        });
    });
    int appleRuns = 0;
    container.overrideWith(appleDevicesProvider, [&](ProviderContainer &) {
        return std::make_unique<StreamProvider<QList<AppleDevice>>>([&](auto &) {
            ++appleRuns;
            return std::make_unique<QObject>();
        });
    });
    // Reading a provider subscribes to it for the first time, which brings each count to one. The
    // refresh must bring them to two.
    container.read(camerasProvider).state();
    container.read(volumesProvider).state();
    container.read(appleDevicesProvider).state();
    HeldDiscovery discovery;
    // The slot is global and points to a local object below, so the earlier value is kept and put
    // back before the test ends.
    PeerDiscoveryApi *before = peerDiscoverySlot();
    peerDiscoverySlot() = &discovery;
    bool done = false;
    // The coroutine uses the lambda's captures after it is suspended, so the lambda must live
    // until the coroutine is done. The named local makes sure of that.
    auto refreshing = [&]() -> QCoro::Task<> {
        QCoro::Task<> task = refreshDevices(container);
        co_await std::move(task);
        done = true;
    };
    // Runs up to the closed latch and returns. The lists are already subscribed again by then, but
    // neither the probe nor the end of the refresh has been reached.
    launch(refreshing());
    EXPECT_EQ(cameraSubs, 2);
    EXPECT_EQ(volumeSubs, 2);
    EXPECT_EQ(appleRuns, 2);
    EXPECT_EQ(discovery.calls, QStringList{"refresh"});
    EXPECT_FALSE(done);
    // Opening the latch resumes the refresh inside this call, so the remaining steps can be
    // checked right after it.
    discovery.latch.open();
    EXPECT_EQ(discovery.calls, (QStringList{"refresh", "refreshed", "probe"}));
    EXPECT_TRUE(done);
    peerDiscoverySlot() = before;
}

// A password is stored together with the host and port the peer has now, so a peer that isn't in
// the current list can't be given one.
TEST(PeerPasswordTest, KeptOnlyForAPeerDiscoveredNow) {
    ProviderContainer container;
    Peer peer;
    peer.id = QStringLiteral("abc");
    peer.name = QStringLiteral("Anna's phone");
    peer.host = QStringLiteral("127.0.0.1");
    peer.port = 4312;
    container.overrideWith(peersProvider, [peer](ProviderContainer &) {
        // The list is pushed while subscribing, so it is there as soon as the provider is read.
        return std::make_unique<StreamProvider<QList<Peer>>>([peer](StreamProvider<QList<Peer>> &p) {
            p.push({peer});
            return std::make_unique<QObject>();
        });
    });
    EXPECT_FALSE(rememberPeerPassword(container, QStringLiteral("peer:gone"), "murnavelle", "s3cret"));
    EXPECT_TRUE(container.read(peerCredentialsProvider).state().isEmpty());
    // The part after the prefix matches the peer's id, but the source isn't a peer, so it is
    // refused.
    EXPECT_FALSE(rememberPeerPassword(container, QStringLiteral("vol:abc"), "murnavelle", "s3cret"));
    EXPECT_TRUE(rememberPeerPassword(container, QStringLiteral("peer:abc"), "murnavelle", "s3cret"));
    const PeerCredentialMap map = container.read(peerCredentialsProvider).state();
    ASSERT_TRUE(map.contains("abc"));
    // The key is the bare id, without "peer:", and the host and port come from the discovered
    // peer, not from the caller.
    EXPECT_EQ(map["abc"], (PeerCredentials{"murnavelle", "s3cret", "127.0.0.1", 4312}));
}

} // namespace
} // namespace mv
