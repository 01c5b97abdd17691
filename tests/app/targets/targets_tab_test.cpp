// The Routes tab, offscreen, on destinations in memory (or in real stores where a
// removal must be seen on disk) and peer and Apple device lists the test publishes.

#include "../startup/startup_fakes.h"
#include "editor_rig.h"
#include "app/ui/widgets/focus_order.h"
#include "mv_test/screen_checks.h"
#include "swipe_drag.h"

#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/data/repos/targets_repository.h"
#include "app/ui/targets/targets_tab.h"
#include "app/ui/widgets/floating_button.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/swipe_to_dismiss.h"

#include "mv_test/async.h"
#include "mv_test/fake_secure_store.h"
#include "mv_test/log_lines.h"
#include "mv_test/tool_output.h"

#include <QPushButton>
#include <QTemporaryDir>

using namespace mv;
using namespace mv::test;

namespace {

// Every kind gets the same host, so an S3 route built here also carries nas.local. The remaining
// fields stay as the constructor left them.
TransferTarget saved(const QString &id, const QString &name, TargetKind kind = TargetKind::sftp)
{
    return TransferTarget(id).copyWith({.name = name, .kind = kind, .host = QStringLiteral("nas.local")});
}

// Platform, host and port are fixed, so two peers made with the same id and name agree in every
// field set here. NearbyRowsAreUpdatedInPlace relies on that to publish an unchanged peer again.
Peer peer(const QString &id, const QString &name)
{
    Peer p;
    p.id = id;
    p.name = name;
    p.platform = QStringLiteral("Linux");
    p.host = QStringLiteral("192.168.1.20");
    p.port = 53317;
    return p;
}

// A name or class left out stays nullopt rather than becoming an empty string, which is how the
// tests reach the fallback titles.
AppleDevice apple(const QString &udid, std::optional<QString> name, std::optional<QString> deviceClass = {},
                  std::set<AppleLink> links = {})
{
    AppleDevice d;
    d.udid = udid;
    d.name = std::move(name);
    d.deviceClass = std::move(deviceClass);
    d.links = std::move(links);
    return d;
}

// The source callback ignores its provider and returns a bare QObject, so nothing is emitted by
// itself. Values arrive only when publish() pushes them.
template <typename T> std::unique_ptr<StreamProvider<T>> pushed()
{
    return std::make_unique<StreamProvider<T>>([](StreamProvider<T> &) { return std::make_unique<QObject>(); });
}

// Runs the tab inside a whole AppWindow on one container. SetUp replaces the providers, openTab
// loads the routes and then builds the window, and publish pushes peers and Apple devices into the
// open tab. Routes wanted from the start must be stored before openTab; later ones go through the
// targetsProvider controller.
class TargetsTabTest : public EditorTest {
protected:
    void SetUp() override
    {
        EditorTest::SetUp();
        // A virtual call. The test framework runs SetUp on the fully constructed fixture, so an
        // override may use its own members, as TargetsTabStoredTest does with its folder and
        // database.
        installTargets(container);
        container.overrideWith(peersProvider, [](ProviderContainer &) { return pushed<QList<Peer>>(); });
        container.overrideWith(appleDevicesProvider, [](ProviderContainer &) { return pushed<QList<AppleDevice>>(); });
    }
    // The hook that decides which store lies behind targetsProvider; the rest of the fixture works
    // the same with either one.
    virtual void installTargets(ProviderContainer &c) { memory.install(c); }
    TargetsTab *openTab(Shown &s) { return openTab(s, TargetsTab::Deps()); }
    TargetsTab *openTab(Shown &s, TargetsTab::Deps deps)
    {
        // The load is finished before the window exists, so the routes already stored are in the
        // controller when the tab is built.
        runSync(container.read(targetsProvider).load());
        // Used only when the test gave no counter. An id without an entry in sent counts as 0, and
        // the hash is read at each call, so a test may fill it after the tab is open.
        if (!deps.countTransferred)
            deps.countTransferred = [this](QString id) -> QCoro::Task<std::int64_t> { co_return sent.value(id); };
        // The shell's Routes tab in the program's window, opened from the sidebar.
        TargetsTab *tab = nullptr;
        // Size and brightness are taken from the window that show() made, so they must be read
        // before that window is destroyed below.
        AppWindow::Options o;
        o.size = s.window().size();
        o.brightness = s.app->brightness();
        // The builder refers to locals of this method and moves deps out, so it serves one call,
        // made before the method returns. Until that call tab is null.
        o.tabs[static_cast<std::size_t>(ShellTab::routes)] = [&] {
            tab = new TargetsTab(container, std::move(deps));
            return tab;
        };
        // Assigning the new window directly would construct it while the old one still existed,
        // with both on the same container. Resetting first keeps one window at a time.
        s.app.reset();
        s.app = std::make_unique<AppWindow>(container, o);
        // Tests read top(), depth() and title() through this pointer, so it has to follow the
        // replacement of the window.
        s.navigator = &s.app->navigator();
        s.app->openTab(ShellTab::routes);
        settle();
        return tab;
    }
    // Each call replaces both lists. Leaving devices out publishes an empty device list, so
    // publish({}) clears the peers and the Apple devices together.
    void publish(QList<Peer> peers, QList<AppleDevice> devices = {})
    {
        container.read(peersProvider).push(std::move(peers));
        container.read(appleDevicesProvider).push(std::move(devices));
        settle();
    }
    // A negative dx is the direction that asks for removal; a positive one must leave the row at
    // offset 0.
    void swipe(SwipeToDismissRow *row, int dx)
    {
        dragRow(row, dx);
        settle();
    }
    // A dialog that has been answered can still be among the window's children, so finished ones
    // are passed over. Returns null when no question is open.
    static Dialog *openDialog(Shown &s)
    {
        for (Dialog *d : s.window().findChildren<Dialog *>())
            if (!d->finished())
                return d;
        return nullptr;
    }
    static QStringList dialogTexts(Dialog *d) { return shownTexts(d); }

    MemoryTargets memory;
    // Sent counts by route id, for tests that do not count from a database.
    QHash<QString, std::int64_t> sent;
};

// The destinations in a preference file and their sent records in a database, both
// in a temporary folder; the tab counts from that database.
class TargetsTabStoredTest : public TargetsTabTest {
protected:
    // Every container gets its own controller and repository, but over the same preference file,
    // secret store and database. A second container therefore sees what the first one wrote, which
    // storedIds() depends on.
    void installTargets(ProviderContainer &c) override
    {
        c.overrideWith(targetsProvider, [this](ProviderContainer &) {
            return std::make_unique<TargetsController>(TargetsController::Deps::of(
                TargetsRepository(PreferenceStore(dir.filePath(QStringLiteral("murnavelle.conf"))), secrets), &db));
        });
    }
    // Hides the base overloads, so the stored tests get the database counter without asking for
    // it. Because the counter is set, the base leaves out its own default.
    TargetsTab *openTab(Shown &s)
    {
        TargetsTab::Deps deps;
        deps.countTransferred = [this](QString id) { return countFromDatabase(std::move(id)); };
        return TargetsTabTest::openTab(s, std::move(deps));
    }
    // The database's count, and a note of each destination the tab has its count of:
    // a row's sent count is shown once its read has come back, some time after the
    // row itself.
    QCoro::Task<std::int64_t> countFromDatabase(QString id)
    {
        QCoro::Task<std::int64_t> counting = db.countTransferred(id);
        const std::int64_t n = co_await std::move(counting);
        // Noted only after the await, so an id in the list means that its read has really
        // finished.
        counted << id;
        co_return n;
    }
    QStringList counted;
    // What a new container (the app started again) reads from the stores.
    QStringList storedIds()
    {
        // A separate container has a controller with no state yet, so the ids come from the
        // preference file and not from what the open tab holds in memory.
        ProviderContainer fresh;
        installTargets(fresh);
        QStringList ids;
        for (const TransferTarget &t : runSync(fresh.read(targetsProvider).load()))
            ids << t.id();
        return ids;
    }
    // Asks the database file by its path instead of going through the controller, so it shows what
    // was really deleted. The id is placed between quotes as it is, so it must not contain an
    // apostrophe.
    int rows(const QString &targetId)
    {
        return int(sqliteNumber(db.path(),
                                QStringLiteral("SELECT count(*) FROM transferred WHERE target_id = '%1'").arg(targetId)));
    }
    // Call before openTab. The routes are written one after another, so they are stored in the
    // order given.
    void seed(const QList<TransferTarget> &targets)
    {
        for (const TransferTarget &t : targets)
            runSync(container.read(targetsProvider).upsert(t));
    }

    // Must stay declared before db: members are initialised in order and db takes its path from
    // this folder. In reverse, db is destroyed before the folder is removed.
    QTemporaryDir dir;
    // Shared, so that the repositories of all containers in a test use the same secrets.
    std::shared_ptr<FakeSecureStore> secrets = std::make_shared<FakeSecureStore>();
    AppDatabase db{dir.filePath(QStringLiteral("murnavelle.db"))};
};

TEST_F(TargetsTabTest, SectionsFollowTheThreeLists)
{
    auto s = show();
    TargetsTab *tab = openTab(*s);
    EXPECT_TRUE(tab->showsEmptyState());
    EXPECT_TRUE(shownTexts(tab).contains("Nowhere to send yet"));
    EXPECT_FALSE(tab->floatingButton());

    // One nearby device alone: the list with only its section, and the button.
    publish({peer("p1", "Pixel")});
    EXPECT_FALSE(tab->showsEmptyState());
    EXPECT_EQ(tab->shownSections(), QStringList({"nearby"}));
    ASSERT_TRUE(tab->floatingButton());
    EXPECT_EQ(tab->floatingButton()->label(), "Add route");

    // All three, in order, with their counts; peers by name.
    for (const TransferTarget &t : {saved("t1", "NAS"), saved("t2", "Cloud", TargetKind::s3)})
        runSync(container.read(targetsProvider).upsert(t));
    const AppleDevice phone = apple("00008101-000A1B2C3D4E001E", QStringLiteral("Ana's iPhone"));
    // The peers are pushed as zeta, Alpha, so finding p1 first below proves sorting by name and
    // not order of arrival.
    publish({peer("p2", "zeta"), peer("p1", "Alpha")}, {phone});
    EXPECT_EQ(tab->shownSections(), QStringList({"saved", "nearby", "devices"}));
    EXPECT_EQ(tab->sectionCount("saved"), "2 routes");
    EXPECT_EQ(tab->sectionCount("nearby"), "2 devices");
    EXPECT_EQ(tab->sectionCount("devices"), "1 device");
    EXPECT_TRUE(shownTexts(tab->section("devices")).contains("Connected to this computer"));
    // Direct children only, so that just the rows themselves are counted and not widgets inside
    // them.
    const QList<QWidget *> peerRows = tab->section("nearby")->findChildren<QWidget *>(
        QRegularExpression(QStringLiteral("^peer:")), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(peerRows.size(), 2);
    EXPECT_LT(peerRows[0]->y(), peerRows[1]->y());
    EXPECT_EQ(peerRows[0]->objectName(), "peer:p1");

    // One saved destination alone.
    runSync(container.read(targetsProvider).remove("t2"));
    // The default device list is empty, so this removes the phone along with both peers. With t2
    // gone as well, the one route left also checks the singular label.
    publish({});
    EXPECT_EQ(tab->shownSections(), QStringList({"saved"}));
    EXPECT_EQ(tab->sectionCount("saved"), "1 route");
}

TEST_F(TargetsTabStoredTest, SentCountAndRowsKeptThroughPeerPublications)
{
    seed({saved("t1", "NAS"), saved("t2", "Backup")});
    // Three assets are recorded for t2 and none for t1, so t2 must read "3 sent" while t1 shows an
    // empty text, not a zero.
    for (const char *asset : {"a1", "a2", "a3"})
        runSync(db.markTransferred(QStringLiteral("t2"), QString::fromLatin1(asset), std::nullopt, 1));
    auto s = show();
    TargetsTab *tab = openTab(*s);
    // Both rows' counts have come back from the database (the label is set as each
    // arrives).
    ASSERT_TRUE(waitFor([&] { return counted.contains("t1") && counted.contains("t2"); }));
    // The id is noted just before the count is handed back to the tab, so the label may still need
    // a turn of the event loop.
    settle();
    // Returns "?" when the row or its label is missing, so that a missing label cannot pass for
    // the empty text of a route with nothing sent.
    auto sentText = [&](const QString &id) {
        QWidget *row = tab->section("saved")->findChild<QWidget *>("target:" + id);
        auto *meta = row ? row->findChild<TextLabel *>("sent") : nullptr;
        return meta ? meta->text() : QString("?");
    };
    EXPECT_EQ(sentText("t1"), "");
    EXPECT_EQ(sentText("t2"), " \u00B7 3 sent");
    EXPECT_TRUE(shownTexts(tab->section("saved")->findChild<QWidget *>("target:t2")).contains("SFTP"));

    QWidget *before = tab->section("saved")->findChild<QWidget *>("target:t1");
    // Becomes null if the row is deleted. Comparing addresses alone could pass when a new row
    // happened to be allocated where the old one was.
    QPointer<QWidget> guard(before);
    // Each pass publishes a different single peer, so the nearby section changes ten times while
    // the saved rows have no reason to.
    for (int i = 0; i < 10; ++i)
        publish({peer(QString("p%1").arg(i), QString("Phone %1").arg(i))});
    EXPECT_TRUE(guard);
    EXPECT_EQ(tab->section("saved")->findChild<QWidget *>("target:t1"), before);
}

TEST_F(TargetsTabTest, NearbyRowsAreUpdatedInPlace)
{
    auto s = show();
    TargetsTab *tab = openTab(*s);
    // Sorted by position, because children are listed in the order they were added and a row
    // inserted later can stand between older ones. Each entry is the object name followed by the
    // row's texts.
    const auto rowsShown = [&] {
        QStringList out;
        QList<QWidget *> rows = tab->section("nearby")->findChildren<QWidget *>(
            QRegularExpression(QStringLiteral("^peer:")), Qt::FindDirectChildrenOnly);
        std::sort(rows.begin(), rows.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });
        for (QWidget *row : rows)
            out << row->objectName() + " " + shownTexts(row).join(", ");
        return out;
    };
    // A retired row is out of the tab at once and deleted later.
    const auto gone = [](const QPointer<QWidget> &row) { return !row || !row->parentWidget(); };
    publish({peer("p1", "Alpha"), peer("p2", "Beta")});
    QPointer<QWidget> alpha = tab->section("nearby")->findChild<QWidget *>("peer:p1");
    QPointer<QWidget> beta = tab->section("nearby")->findChild<QWidget *>("peer:p2");
    ASSERT_TRUE(alpha && beta);

    // Every announce publishes the list again: unchanged rows stay the same widgets; a
    // changed one is made anew, a new one comes in its place by name.
    Peer renamed = peer("p2", "Zulu");
    // p2 keeps its id but becomes Zulu, so by name the order is p1 Alpha, p3 Mike, p2 Zulu: the
    // changed row moves from second place to last.
    publish({peer("p1", "Alpha"), renamed, peer("p3", "Mike")});
    EXPECT_EQ(tab->section("nearby")->findChild<QWidget *>("peer:p1"), alpha.data());
    EXPECT_TRUE(gone(beta)) << "a row kept showing an old name";
    EXPECT_EQ(tab->sectionCount("nearby"), "3 devices");
    const QStringList rows = rowsShown();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[0].startsWith("peer:p1 Alpha")) << rows.join(" | ").toStdString();
    EXPECT_TRUE(rows[1].startsWith("peer:p3 Mike")) << rows.join(" | ").toStdString();
    EXPECT_TRUE(rows[2].startsWith("peer:p2 Zulu")) << rows.join(" | ").toStdString();

    // Many publications of the same list make no widgets at all.
    const int widgetsBefore = tab->findChildren<QWidget *>().size();
    for (int i = 0; i < 20; ++i)
        publish({peer("p1", "Alpha"), renamed, peer("p3", "Mike")});
    // Counts every descendant, hidden ones too, so rows made anew and left lying in the tab would
    // show up here.
    EXPECT_EQ(tab->findChildren<QWidget *>().size(), widgetsBefore);
    EXPECT_EQ(tab->section("nearby")->findChild<QWidget *>("peer:p1"), alpha.data());

    // Gone ones leave; the last one gone hides the section.
    publish({peer("p3", "Mike")});
    EXPECT_TRUE(gone(alpha));
    EXPECT_EQ(rowsShown().size(), 1);
    publish({});
    // The section widget remains and is only hidden, so it can be asked for while empty and must
    // come back with the next peer.
    EXPECT_FALSE(tab->section("nearby")->isVisible());
    publish({peer("p1", "Alpha")});
    EXPECT_EQ(tab->sectionCount("nearby"), "1 device");
    EXPECT_EQ(rowsShown().size(), 1);
}

TEST_F(TargetsTabStoredTest, SwipeAsksBeforeRemoving)
{
    seed({saved("t1", "NAS"), saved("t2", "Backup")});
    // One record for each route, so that removing t1 can be seen to take its own record and leave
    // the one of t2.
    for (const char *target : {"t1", "t2"})
        runSync(db.markTransferred(QString::fromLatin1(target), QStringLiteral("a1"), std::nullopt, 1));
    auto s = show();
    TargetsTab *tab = openTab(*s);
    // Looked up again at each use, since a row held from before might have been replaced or
    // removed by then.
    auto row = [&] { return tab->section("saved")->findChild<SwipeToDismissRow *>("target:t1"); };
    ASSERT_TRUE(row());

    // Towards the trailing edge: nothing moves, nothing is asked.
    swipe(row(), 300);
    EXPECT_EQ(row()->offset(), 0);
    EXPECT_FALSE(openDialog(*s));

    // Cancel puts the row back and keeps the destination and its records.
    swipe(row(), -500);
    Dialog *dialog = openDialog(*s);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialogTexts(dialog).contains("Remove NAS?"));
    // The buttons are told apart by position: the first cancels, the last removes.
    click(dialog->findChildren<QPushButton *>().first());
    settle(800);
    ASSERT_TRUE(row());
    EXPECT_FALSE(row()->gone());
    EXPECT_EQ(row()->offset(), 0);
    EXPECT_EQ(storedIds(), QStringList({"t1", "t2"}));
    EXPECT_EQ(rows("t1"), 1);

    // Remove deletes it with its records, for good; the other keeps its own.
    swipe(row(), -500);
    dialog = openDialog(*s);
    ASSERT_TRUE(dialog);
    click(dialog->findChildren<QPushButton *>().last());
    // The controller's list and the database are separate stores, so the wait covers both before
    // either is checked.
    waitFor([&] { return container.read(targetsProvider).state().size() == 1 && rows("t1") == 0; });
    EXPECT_EQ(rows("t1"), 0);
    EXPECT_EQ(rows("t2"), 1);
    EXPECT_EQ(storedIds(), QStringList({"t2"}));
    settle();
    EXPECT_FALSE(tab->section("saved")->findChild<QWidget *>("target:t1"));
    EXPECT_EQ(tab->sectionCount("saved"), "1 route");
}

TEST_F(TargetsTabTest, PeerOpensTheEditorOnAnUnsavedDestination)
{
    auto s = show();
    TargetsTab *tab = openTab(*s);
    // The name looks like markup, and the editor must receive it character for character.
    publish({peer("p1", "<b>Pixel</b>")});
    click(tab->section("nearby")->findChild<QWidget *>("peer:p1")->findChild<QPushButton *>("save"));
    settle();
    auto *editor = qobject_cast<TargetEditScreen *>(s->navigator->top());
    ASSERT_TRUE(editor);
    // A reference into the editor's own copy, so it is read before the cancel below closes the
    // screen.
    const TransferTarget &t = editor->working();
    EXPECT_EQ(t.kind(), TargetKind::peer);
    EXPECT_EQ(t.name(), "<b>Pixel</b>");
    EXPECT_EQ(t.host(), "192.168.1.20");
    EXPECT_EQ(t.port(), 53317);
    EXPECT_EQ(t.username(), "murnavelle");
    EXPECT_EQ(t.basePath(), "");
    EXPECT_TRUE(editor->isNew());
    click(editor->findChild<QPushButton *>(QStringLiteral("cancel")));
    settle();
    EXPECT_EQ(s->navigator->top(), static_cast<QWidget *>(&s->app->shell())); // the shell with the tab
    EXPECT_EQ(s->navigator->depth(), 1);
    EXPECT_EQ(memory.saves, 0);
}

TEST_F(TargetsTabTest, AppleDevicesOpenTheirSource)
{
    const QString udid = QStringLiteral("00008101-000A1B2C3D4E001E");
    // Nullopt stands for a list that has not arrived, which differs from an empty list. The tab's
    // callback captures it by reference, so setting it later changes what the open tab sees.
    std::optional<QList<CameraDevice>> cameras;
    TargetsTab::Deps deps;
    deps.cameras = [&] { return cameras; };
    auto s = show();
    TargetsTab *tab = openTab(*s, deps);
    // The links are a set, so the order written here is lost; the comparison of x below checks
    // that USB stands to the left of Wi-Fi.
    const AppleDevice both = apple(udid, QStringLiteral("Ana's iPhone"), {}, {AppleLink::wifi, AppleLink::usb});
    // Without a name the title falls back to the class, here iPad; the next device has neither and
    // reads "Apple device".
    const AppleDevice pad = apple("pad", {}, QStringLiteral("iPad"));
    const AppleDevice bare = apple("bare", {});
    publish({}, {both, pad, bare});
    QWidget *section = tab->section("devices");

    QWidget *row = section->findChild<QWidget *>("apple:" + udid);
    ASSERT_TRUE(row);
    QWidget *usb = row->findChild<QWidget *>("link:USB");
    QWidget *wifi = row->findChild<QWidget *>("link:Wi-Fi");
    ASSERT_TRUE(usb && wifi);
    EXPECT_LT(usb->x(), wifi->x());
    EXPECT_TRUE(section->findChild<QWidget *>("apple:pad")->findChild<QWidget *>("tablet"));
    EXPECT_TRUE(shownTexts(section->findChild<QWidget *>("apple:pad")).contains("iPad"));
    EXPECT_TRUE(shownTexts(section->findChild<QWidget *>("apple:bare")).contains("Apple device"));

    // No camera list yet: the Wi-Fi source by the udid as listed.
    click(row);
    EXPECT_EQ(container.read(selectedSourceProvider).state(), std::optional<QString>("wifi:" + udid));
    EXPECT_EQ(container.read(shellTabProvider).state(), 1);

    // A camera with the same serial, written its own way.
    CameraDevice camera;
    camera.id = QStringLiteral("cam-7");
    // The same number as the udid in lower case and without the leading zeros of each half:
    // 00008101 becomes 8101, and 000A1B2C3D4E001E becomes a1b2c3d4e001e. The match must ignore
    // both differences.
    camera.serial = QStringLiteral("8101-a1b2c3d4e001e");
    cameras = QList<CameraDevice>{camera};
    // Nothing is published in between, so the row has to ask for the cameras at the click and not
    // when it was built.
    click(row);
    EXPECT_EQ(container.read(selectedSourceProvider).state(), std::optional<QString>("cam:cam-7"));
}

TEST_F(TargetsTabTest, RadarProbesDiscoveryOrLogsOnce)
{
    auto s = show();
    TargetsTab *tab = openTab(*s);
    // Drops lines logged while the tab opened, so the count below covers only the two clicks. With
    // no discovery in the slot they must give one line together.
    Log::instance().clear();
    click(tab->radarButton());
    click(tab->radarButton());
    EXPECT_EQ(logMessages("routes").size(), 1);

    Calls calls;
    RecordingDiscovery discovery(calls);
    // The slot is filled after the tab was opened, so the button must look it up at each click. It
    // is emptied again before the local discovery object goes out of scope.
    peerDiscoverySlot() = &discovery;
    click(tab->radarButton());
    peerDiscoverySlot() = nullptr;
    EXPECT_EQ(calls, QStringList({"discovery.probe"}));
}

// The tab from the keyboard: its buttons, each route and each nearby device reached by
// Tab in reading order with the ring showing; Enter on a route opens it, Delete on a
// route asks the same question as a swipe, and Escape leaves the route where it was.
TEST_F(TargetsTabTest, EveryControlWorksFromTheKeyboard)
{
    // Set before openTab, whose load brings these routes into the controller.
    memory.stored = {saved("t1", "Studio NAS"), saved("t2", "Cloud", TargetKind::s3)};
    auto s = show(Brightness::dark, {960, 900});
    TargetsTab *tab = openTab(*s);
    publish({peer("p1", "Pixel 8")});
    const TabWalk walk = walkTab(tab);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    EXPECT_TRUE(walk.reached.contains(tab->radarButton()));
    EXPECT_TRUE(walk.reached.contains(tab->floatingButton()));

    auto *route = tab->findChild<SwipeToDismissRow *>(QStringLiteral("target:t1"));
    ASSERT_TRUE(route);
    // The swipe wrapper holds the offset, while focus and keys belong to the row inside it.
    QWidget *row = route->child();
    focusByKeyboard(row);
    settle();
    EXPECT_GE(ringGain(row, argb(AppColors::of(row).accent)), 40);
    QTest::keyClick(row, Qt::Key_Delete);
    settle();
    Dialog *ask = openDialog(*s);
    ASSERT_TRUE(ask);
    EXPECT_TRUE(dialogTexts(ask).contains(QStringLiteral("Remove Studio NAS?")));
    // Sent to whichever widget has the focus, as a real key press would be, so this also needs the
    // dialog to have taken the focus from the row.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    settle(600);
    EXPECT_EQ(openDialog(*s), nullptr);
    EXPECT_EQ(container.read(targetsProvider).state().size(), 2) << "kept";
    EXPECT_EQ(route->offset(), 0) << "back in place";
    EXPECT_TRUE(row->hasFocus()) << "the focus back on the route";

    QTest::keyClick(row, Qt::Key_Return);
    settle();
    // The shell is the first level, so a depth of 2 means that one screen was opened over it.
    ASSERT_EQ(s->navigator->depth(), 2);
    EXPECT_EQ(s->navigator->title(), QStringLiteral("Studio NAS"));
    s->navigator->pop();
    settle();
}

TEST_F(TargetsTabTest, Screens)
{
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        // The memory store outlives each pass of the loop, and the first picture must show no
        // routes.
        memory.stored.clear();
        auto s = show(b, {760, 900});
        TargetsTab *tab = openTab(*s);
        shoot(s->window(), QStringLiteral("empty") + suffix, QStringLiteral("routes"));
        // Set before t1 is added, so the count is there when its row asks. t2 has no entry and
        // counts as 0.
        sent["t1"] = 1284;
        for (const TransferTarget &t : {saved("t1", "Studio NAS"),
                                        saved("t2", "Family photos on a very long named cloud bucket", TargetKind::s3)})
            runSync(container.read(targetsProvider).upsert(t));
        AppleDevice phone = apple("00008101-000A1B2C3D4E001E", QStringLiteral("Ana's iPhone"), QStringLiteral("iPhone"),
                                  {AppleLink::usb, AppleLink::wifi});
        phone.productType = QStringLiteral("iPhone15,2");
        phone.osVersion = QStringLiteral("17.4");
        publish({peer("p1", "Pixel 8"), peer("p2", "<b>Office laptop</b>")}, {phone});
        settle(800);
        shoot(s->window(), QStringLiteral("full") + suffix, QStringLiteral("routes"));
        EXPECT_TRUE(tab->floatingButton());
        // The container is shared by both passes. Routes, peers or devices left in it would appear
        // in the light theme's empty picture.
        runSync(container.read(targetsProvider).remove("t1"));
        runSync(container.read(targetsProvider).remove("t2"));
        publish({}, {});
    }
}

} // namespace
