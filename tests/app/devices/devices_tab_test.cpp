// The Devices tab in the program's window: the source list, forgetting and ejecting,
// the refresh, the copy bar over a real copy, the wide and narrow layouts.

#include "devices_rig.h"

#include "app/services/explorer/explorer_copier.h"
#include "app/services/explorer/volume_backend.h"
#include "app/state/devices/eject_rule.h"
#include "app/ui/devices/copy_bar.h"
#include "app/ui/devices/device_browser.h"
#include "app/ui/devices/device_grid.h"
#include "app/ui/widgets/module_notice.h"
#include "app/ui/devices/scan_curtain.h"
#include "app/ui/devices/source_list.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/motion_views.h"
#include "app/services/explorer/source_ref.h"
#include "app/core/format.h"
#include "app/core/launch.h"
#include "mv_test/async.h"
#include "mv_test/latch.h"

#include <QFile>
#include <QPushButton>
#include <QTest>

using namespace mv;
using namespace mv::test;

namespace {

const QString kCableHint = QStringLiteral("Plug in an iPhone or a camera with a USB cable.");
const QString kPeerHint = QStringLiteral("Phones running Murnavelle with Receive on show up here.");

class DevicesTabTest : public DevicesTest {
protected:
    // One backend serves every source the helpers below make, so the calls of all of them land in
    // the same `calls` list; a test that must tell two apart makes a second backend.
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    ExplorerSource card(const QString &name = QStringLiteral("Card")) {
        // The name goes into the id and the signature, so card("Other") becomes `vol:/media/Other`
        // with `sig-Other` and counts as a different card. The part after `vol:` is the path the
        // eject test expects the host to receive.
        ExplorerSource s = makeSource(QStringLiteral("vol:/media/") + name, SourceKind::volume, name, backend,
                                      QStringLiteral("Card · 12 GB of 32 GB free"));
        s.ejectable = true;
        s.ref = std::make_shared<const SourceRef>(CardRef(QStringLiteral("sig-") + name));
        return s;
    }
    ExplorerSource camera() {
        // The host is later asked to eject `usb:001,004`, which is this id without its `cam:`
        // prefix.
        ExplorerSource s = makeSource(QStringLiteral("cam:usb:001,004"), SourceKind::camera,
                                      QStringLiteral("Canon EOS R6"), backend, QStringLiteral("Camera · USB"));
        s.ejectable = true;
        return s;
    }
    ExplorerSource peer() {
        ExplorerSource s = makeSource(QStringLiteral("peer:p1"), SourceKind::peer, QStringLiteral("Pixel 8"), backend,
                                      QStringLiteral("Android · 192.168.1.20"));
        s.isPhone = true;
        return s;
    }
    void click(QWidget *w) {
        AppWindow::click(w);
        settle(50);
    }
    // Reads the message from the current window, so it needs `app` to be open.
    QString snack() const { return SnackBarHost::of(&app->window())->message(); }
    // Resizes the window until the tab itself is `width` wide (the shell's side bar
    // changes with the window).
    void sizeTabTo(DevicesTab *tab, int width) {
        // Each pass adds the tab's shortfall to the window: if a 900-point window leaves the tab
        // 680 and 719 is wanted, the window becomes 939. The side bar may change its own width in
        // response, which is why one pass may not be enough and up to four are tried.
        for (int i = 0; i < 4 && tab->width() != width; ++i) {
            app->window().resize(app->window().width() + width - tab->width(), 760);
            settle();
        }
        // A failed ASSERT here leaves just this helper, not the test that called it; the callers
        // therefore check wide() themselves before going on.
        ASSERT_EQ(tab->width(), width);
    }
};

TEST_F(DevicesTabTest, SourceListGroupsHintsAndTrailingButtons) {
    // A phone on a cable is a source of kind camera with `isPhone` set; the note is what marks it
    // as not readable yet. It keeps `ejectable` from camera(), so the missing eject button further
    // down is the lock's doing.
    ExplorerSource locked = camera();
    locked.id = QStringLiteral("cam:locked");
    locked.name = QStringLiteral("Ana's iPhone");
    locked.isPhone = true;
    locked.note = QStringLiteral("Unlock Ana's iPhone to see its photos.");
    struct Row {
        const char *name;
        QList<ExplorerSource> sources;
        QStringList titles;
        QStringList hints;
    };
    // Group titles are expected only where two groups meet: two cards alone have none, a camera
    // and a card have both. Each hint goes once its kind of source is present, and a locked phone
    // is enough to remove the cable hint.
    const QList<Row> rows{
        {"cards only", {card(), card("Other")}, {}, {kCableHint, kPeerHint}},
        {"and a camera", {camera(), card()}, {"Connected by cable", "Drives and cards"}, {kPeerHint}},
        {"a peer", {card(), peer()}, {"Drives and cards", "Nearby"}, {kCableHint}},
        {"a locked phone", {locked}, {}, {kPeerHint}},
    };
    SourceList list({});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The same list object is set again for each case, so a title, hint or row left over from
        // the case before would show up as a failure here.
        list.set(row.sources, {}, std::nullopt);
        EXPECT_EQ(list.groupTitles(), row.titles);
        QStringList hints = list.hints();
        // The PTP hint is taken out whether or not it is shown, so the table states its
        // expectations for the cable and peer hints alone.
        hints.removeAll(QStringLiteral("Android phone? Set its USB mode to \u201cTransfer photos (PTP)\u201d."));
        EXPECT_EQ(hints, row.hints);
        EXPECT_EQ(list.rows().size(), row.sources.size());
    }
    // The locked phone: a lock, an unlit dot, its note as the tooltip; no eject although ejectable.
    SourceRow *row = list.row(QStringLiteral("cam:locked"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->showsLock());
    EXPECT_FALSE(row->ejectButton());
    EXPECT_FALSE(row->liveDot()->on());
    ASSERT_TRUE(row->noteTooltip());
    EXPECT_EQ(row->noteTooltip()->text(), *locked.note);
    // The counterpart to the locked phone: a readable, ejectable card has its eject button and a
    // lit dot.
    list.set({card()}, {}, std::nullopt);
    EXPECT_TRUE(list.row(QStringLiteral("vol:/media/Card"))->ejectButton());
    EXPECT_TRUE(list.row(QStringLiteral("vol:/media/Card"))->liveDot()->on());
}

// A hint longer than the list's column wraps and is shown whole, in both layouts.
TEST_F(DevicesTabTest, HintsShowEveryWrappedLine) {
    // With one card and neither a cable device nor a peer, all three hints are due, which is the
    // count asserted below.
    publish({card()});
    // The first size gives the wide layout with its narrow source column, the second the narrow
    // layout, where the list has more room and a hint may fit on one line.
    for (const QSize size : {QSize(1100, 760), QSize(700, 760)}) {
        SCOPED_TRACE(size.width());
        DevicesTab *tab = openTab(size);
        settle();
        const QList<TextLabel *> hints =
            tab->sourceList()->findChildren<TextLabel *>(QStringLiteral("sourceHint"));
        ASSERT_EQ(hints.size(), 3);
        if (tab->wide()) // the cable hint takes two lines in the 232-point column
            EXPECT_GT(hints.first()->heightForWidth(hints.first()->width()), hints.first()->sizeHint().height());
        for (TextLabel *hint : hints) {
            SCOPED_TRACE(hint->text().toStdString());
            EXPECT_TRUE(hint->isVisibleTo(tab));
            // heightForWidth() is the height the wrapped text needs at the width the label really
            // got; a smaller label would cut off its last line.
            EXPECT_GE(hint->height(), hint->heightForWidth(hint->width()));
        }
    }
}

TEST_F(DevicesTabTest, RememberedDeviceIsForgottenFromListAndStore) {
    publish({card()});
    DevicesTab *tab = openTab();
    // Saving the card runs asynchronously. Pulling it before the saved list is filled would leave
    // nothing to remember, and the test would depend on timing.
    waitFor([&] { return !container.read(savedDevicesProvider).state().isEmpty(); });
    publish({}); // the card is pulled: it is remembered
    settle();
    SourceRow *row = nullptr;
    // The remembered card comes back under an id of its own starting with `saved:`, so it cannot
    // be looked up by the id it had while connected.
    for (SourceRow *r : tab->sourceList()->rows())
        if (r->sourceId().startsWith(QLatin1String("saved:")))
            row = r;
    ASSERT_TRUE(row);
    EXPECT_EQ(tab->sourceList()->groupTitles(), QStringList());
    ASSERT_TRUE(row->forgetButton());
    EXPECT_FALSE(row->ejectButton());
    // A second store over the same file shows that the card reached the disk and not just the
    // provider's state. A missing key reads as an empty string, which fails here but is an
    // acceptable outcome after forgetting.
    EXPECT_TRUE(runSync(PreferenceStore(prefsPath()).getString("saved_devices")).value_or(QString()).contains("Card"));

    row->forgetButton()->click();
    // The removal is asynchronous too, so the test waits for the provider's state before it looks
    // at the rows and the file.
    waitFor([&] { return container.read(savedDevicesProvider).state().isEmpty(); });
    settle();
    EXPECT_TRUE(tab->sourceList()->rows().isEmpty());
    EXPECT_FALSE(runSync(PreferenceStore(prefsPath()).getString("saved_devices")).value_or(QString()).contains("Card"));
}

TEST_F(DevicesTabTest, EjectAsksTheHostUnlessSomethingStillReads) {
    // Both sources are ejectable, and the hold set below names the card alone; the camera is
    // ejected after the hold has been lifted.
    publish({camera(), card()});
    DevicesTab *tab = openTab();

    // An ingest still reading the card refuses, and the host hears nothing.
    ingestHoldSlot() = [](ProviderContainer &) { return IngestHold{QStringLiteral("vol:/media/Card"), true, false}; };
    tab->sourceList()->row(QStringLiteral("vol:/media/Card"))->ejectButton()->click();
    settle(50);
    EXPECT_EQ(snack(), QStringLiteral("Wait until everything is read off it, or stop the copy first."));
    EXPECT_TRUE(hostCalls.isEmpty());
    // Waits until the refusal has left the screen. Otherwise the later wait for a non-empty
    // message could be met by this old one instead of the camera's.
    settle(4100);
    EXPECT_FALSE(SnackBarHost::of(&app->window())->showing());
    // The slot is a hook reached through a free function and not a member of the fixture, so it
    // has to be emptied by hand; while set, it would go on refusing the card's eject.
    ingestHoldSlot() = nullptr;

    tab->sourceList()->row(QStringLiteral("cam:usb:001,004"))->ejectButton()->click();
    waitFor([&] { return !hostCalls.isEmpty(); });
    // Comparing the whole list also proves that the host was asked exactly once and that the
    // refused card left no call behind.
    EXPECT_EQ(hostCalls, QStringList{"camera.eject {\"id\":\"usb:001,004\"}"});
    waitFor([&] { return !snack().isEmpty(); });
    EXPECT_EQ(snack(), QStringLiteral("Canon EOS R6 ejected"));

    // From here the host refuses. The message `busy` ends up in the text shown to the user, while
    // the code `eject_failed` does not appear there.
    answer = [](const MethodCall &, const MethodResult &r) {
        r.error(QStringLiteral("eject_failed"), QStringLiteral("busy"));
        return true;
    };
    // Clears the camera's call, so that the comparison below sees the card's alone.
    hostCalls.clear();
    tab->sourceList()->row(QStringLiteral("vol:/media/Card"))->ejectButton()->click();
    // The camera's success message may still be showing, so waiting for any text would return too
    // early; the start of the failure text tells them apart.
    waitFor([&] { return snack().startsWith(QLatin1String("Couldn")); });
    EXPECT_EQ(hostCalls, QStringList{"volume.eject {\"path\":\"/media/Card\"}"});
    EXPECT_EQ(snack(), QStringLiteral("Couldn\u2019t eject Card: busy"));
    // A failed eject must leave the card listed, since it is still connected.
    EXPECT_TRUE(tab->sourceList()->row(QStringLiteral("vol:/media/Card")));
}

TEST_F(DevicesTabTest, RefreshRunsOnceAndIsReadyAfterItsCooldown) {
    publish({card()});
    DevicesTab *tab = openTab();
    RefreshDevicesButton *button = tab->sourceList()->refreshButton();
    // The second press arrives while the first refresh is in progress or cooling down and must be
    // swallowed, so the counter stands at 1.
    button->press();
    button->press();
    settle(50);
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(button->busy());
    // The rig's refresh task ends at once, so what keeps the button busy is the cooldown. The
    // checks bracket its end: still busy after 50 + 1400 = 1450 ms, ready after another 150 at
    // 1600 ms.
    settle(1400);
    EXPECT_TRUE(button->busy());
    settle(150);
    EXPECT_FALSE(button->busy());
    button->press();
    // No settling is needed before this check: a press on a ready button calls the refresh
    // straight away.
    EXPECT_EQ(refreshes, 2);
}

TEST_F(DevicesTabTest, RefreshEndingAfterTheTabWentStartsNoTimer) {
    publish({card()});
    // The latch keeps the refresh suspended until the test opens it, so that it can end after the
    // tab has been destroyed.
    Latch network;
    DevicesTab::Deps deps;
    deps.refresh = [&network]() -> QCoro::Task<> {
        // The awaiter is a local in the coroutine's frame, and the captured reference is read
        // before the suspension and not after it. That matters because the closure can be
        // destroyed with the tab while the coroutine still waits.
        Latch::Awaiter waiting = network.wait();
        co_await waiting;
    };
    DevicesTab *tab = openTab({1100, 760}, Brightness::dark, std::move(deps));
    tab->sourceList()->refreshButton()->press();
    settle(50);
    app.reset();
    // Objects released with deleteLater() go away when this event is delivered. Flushing it here
    // makes sure they are gone before the timers are counted, so the count does not shift for that
    // reason.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int pending = clock.pendingTimers();
    // Resumes whatever was waiting on the refresh. A continuation that still started the button's
    // cooldown would raise the number of pending timers.
    network.open();
    EXPECT_EQ(clock.pendingTimers(), pending);
    // Runs the clock past the length of the cooldown, so that a timer touching the destroyed
    // button would fire inside this test.
    settle(2000);
}

TEST_F(DevicesTabTest, CopyBarFollowsARealCopy) {
    QTemporaryDir from, to;
    {
        // The block ends the file's life before the copy begins: its destructor flushes and closes
        // it, so the copier finds all 262,144 bytes on disk.
        QFile f(from.filePath(QStringLiteral("IMG_0001.JPG")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(256 * 1024, 'x'));
    }
    // Here the backend is the real one over a temporary folder, so bytes are actually read and
    // written; the scripted backend plays no part.
    ExplorerSource source = makeSource(QStringLiteral("vol:") + from.path(), SourceKind::volume,
                                       QStringLiteral("Card"), std::make_shared<VolumeBackend>(from.path()));
    publish({source});
    DevicesTab *tab = openTab();
    EXPECT_FALSE(tab->copyBarShown());
    ExplorerCopier &copier = container.read(explorerCopyProvider);
    ExplorerEntry e = entry(QStringLiteral("IMG_0001.JPG"), EntryKind::image);
    // The entry is made by hand, so its size has to be given to match the file written above.
    e.size = 256 * 1024;
    launch(copier.start({e}, source, FolderDestination{to.path()}));
    // Two waits in this order: the bar must appear for the copy first, and then the copier must
    // report that it has finished.
    waitFor([&] { return tab->copyBarShown(); });
    waitFor([&] { return copier.state() && copier.state()->finished; });
    settle();
    CopyBar *bar = tab->copyBar();
    ASSERT_TRUE(bar);
    EXPECT_TRUE(QFile::exists(to.filePath(QStringLiteral("IMG_0001.JPG"))));
    EXPECT_TRUE(bar->headline().startsWith(QLatin1String("1 file copied from Card"))) << bar->headline().toStdString();
    EXPECT_TRUE(bar->cancelButton()->isHidden());
    ASSERT_TRUE(bar->revealButton()->isVisibleTo(bar));
    EXPECT_EQ(bar->revealButton()->text(), QStringLiteral("Show in Files"));
    bar->revealButton()->click();
    waitFor([&] { return !hostCalls.isEmpty(); });
    // The host is asked to reveal the destination folder, not the copied file inside it.
    EXPECT_EQ(hostCalls, QStringList{"file.reveal {\"path\":\"" + to.path() + "\"}"});
    bar->dismissButton()->click();
    settle();
    // Dismissing does more than hide the bar: it clears the copier's finished state, and the tab's
    // bar goes with that state.
    EXPECT_FALSE(copier.state().has_value());
    EXPECT_FALSE(tab->copyBarShown());

    // While a copy runs: bytes done of the total and Cancel.
    CopyBar running({});
    // The running bar is fed a state directly, without a copier, because a real copy of one small
    // file could be over before its progress could be read.
    CopyState state;
    state.source = QStringLiteral("Card");
    state.filesTotal = 4;
    state.bytesTotal = 4 * 1024 * 1024;
    state.bytesDone = 1024 * 1024;
    running.setState(state);
    EXPECT_EQ(running.detailLine(), formatBytes(1024 * 1024) + " of " + formatBytes(4 * 1024 * 1024));
    EXPECT_FALSE(running.cancelButton()->isHidden());
    // 1 MiB of 4 MiB is a quarter, which a binary fraction holds exactly, so comparing for
    // equality is sound here.
    EXPECT_EQ(running.progress()->fraction(), 0.25);
}

TEST_F(DevicesTabTest, NarrowPushesAPageAndWideShowsTheBrowserBeside) {
    publish({card(), camera()});
    DevicesTab *tab = openTab({900, 760});
    // 719 and 720 are the two sides of the layout's threshold; the same tab is taken across it
    // below, so both layouts are checked with the selection kept.
    sizeTabTo(tab, 719);
    ASSERT_FALSE(tab->wide());
    AppWindow::click(tab->sourceList()->row(QStringLiteral("vol:/media/Card")));
    settle();
    // Depth 2 is the tab's own page with the browser's page pushed over it. In this layout the row
    // is not drawn as selected, as there is no browser beside the list for it to point to.
    ASSERT_EQ(app->navigator().depth(), 2);
    EXPECT_EQ(app->navigator().title(), QStringLiteral("Card"));
    EXPECT_FALSE(tab->sourceList()->row(QStringLiteral("vol:/media/Card"))->selected());
    ASSERT_EQ(tab->pushedBrowsers().size(), 1);
    // The page follows the live record of its source.
    auto other = std::make_shared<ScriptedBackend>();
    // The same id with another backend stands for a device that was plugged in again. The open
    // page has to take over the new record, and the single call on `other` shows it loaded from
    // there once.
    ExplorerSource renewed = card();
    renewed.backend = other;
    publish({renewed, camera()});
    EXPECT_EQ(tab->pushedBrowsers().first()->state().source().backend, other);
    EXPECT_EQ(other->calls.size(), 1u);
    app->navigator().pop();
    settle();

    // Nothing is clicked after the page is popped: widening alone brings the card's browser up
    // beside the list.
    sizeTabTo(tab, 720);
    ASSERT_TRUE(tab->wide());
    ASSERT_TRUE(tab->browser());
    EXPECT_EQ(tab->browser()->state().source().id, QStringLiteral("vol:/media/Card"));
    EXPECT_TRUE(tab->sourceList()->row(QStringLiteral("vol:/media/Card"))->selected());
    // Once the selected id is no longer in the list, its browser must go and the prompt to pick a
    // source takes its place.
    publish({camera()}); // the card is pulled
    settle();
    EXPECT_FALSE(tab->browser());
    ASSERT_TRUE(tab->pickState());
    EXPECT_TRUE(tab->pickState()->isVisibleTo(tab));
}

// Without the device module the tab says so once the start-up has the host's reason,
// naming the file; while the module is in or not yet known, nothing.
TEST_F(DevicesTabTest, SaysWhyNothingIsListedWithoutTheDeviceModule) {
    DevicesTab *tab = openTab();
    // The notice widget exists from the start and is merely hidden, so the pointer found here
    // serves for all cases.
    const QList<ModuleNotice *> notices = tab->findChildren<ModuleNotice *>();
    ASSERT_EQ(notices.size(), 1);
    const QString cases[] = {
        QString(),
        QStringLiteral("Device support is not available: cannot open "
                       "/usr/lib/x86_64-linux-gnu/murnavelle/libmurnavelle-devices.so: the file is missing. Cameras, "
                       "cards and phones are not listed."),
        QStringLiteral("Device support is not available: /usr/lib/x86_64-linux-gnu/murnavelle/"
                       "libmurnavelle-devices.so is not the device module this program was built with. Cameras, "
                       "cards and phones are not listed."),
    };
    for (const QString &notice : cases) {
        SCOPED_TRACE(notice.toStdString());
        // The text is set while the tab is open, so each case checks that the notice follows its
        // provider. An empty string hides it.
        container.read(deviceModuleNoticeProvider).set(notice);
        settle();
        EXPECT_EQ(notices[0]->isVisibleTo(tab), !notice.isEmpty());
        const QList<TextLabel *> said = notices[0]->findChildren<TextLabel *>();
        ASSERT_EQ(said.size(), 1);
        EXPECT_EQ(said[0]->text(), notice);
    }
}

// A card's pictures have no thumbnails or previews without the media module: its
// browser says so, with the file and the reason; the tab's own notice is the device
// module's alone.
TEST_F(DevicesTabTest, ABrowserSaysWhyThereAreNoThumbnailsWithoutTheMediaModule) {
    const QString why = QStringLiteral("The media module /usr/lib/x86_64-linux-gnu/murnavelle/libmurnavelle-media.so "
                                       "is not loaded: the file is cut short. Pictures and videos show no thumbnails "
                                       "or previews.");
    // Set before the browser is built, so this covers the initial reading of the provider;
    // clearing it further down covers a change while the browser is open.
    container.read(mediaModuleNoticeProvider).set(why);
    DeviceBrowser *browser = showBrowser(card());
    const QList<ModuleNotice *> notices = browser->findChildren<ModuleNotice *>();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0]->isVisibleTo(browser));
    ASSERT_EQ(notices[0]->findChildren<TextLabel *>().size(), 1);
    EXPECT_EQ(notices[0]->findChildren<TextLabel *>()[0]->text(), why);
    container.read(mediaModuleNoticeProvider).set(QString());
    settle();
    EXPECT_FALSE(notices[0]->isVisibleTo(browser));
}

TEST_F(DevicesTabTest, AnIdSelectedBeforeTheTabShowsOpensItsBrowser) {
    publish({card(), camera()});
    // The selection is made while no tab exists to hear of it, so the tab has to read the current
    // value when it is built and not just react to changes.
    container.read(selectedSourceProvider).set(QStringLiteral("cam:usb:001,004"));
    DevicesTab *tab = openTab();
    ASSERT_TRUE(tab->browser());
    EXPECT_EQ(tab->browser()->state().source().name, QStringLiteral("Canon EOS R6"));

    // Narrow: the page opens when the tab shows.
    container.read(selectedSourceProvider).set(QStringLiteral("vol:/media/Card"));
    // openTab() replaces the window, so the first `tab` is gone from here on. The container is
    // kept, and with it the published sources and the new selection.
    DevicesTab *narrow = openTab({700, 760});
    ASSERT_FALSE(narrow->wide());
    EXPECT_EQ(app->navigator().depth(), 2);
    EXPECT_EQ(app->navigator().title(), QStringLiteral("Card"));
}

// The note of a source that cannot be read shows after 600 ms of hovering its row, not
// before, and goes when the pointer leaves.
TEST_F(DevicesTabTest, NoteTooltipShowsAfterItsRest) {
    ExplorerSource locked = camera();
    locked.id = QStringLiteral("cam:locked");
    locked.name = QStringLiteral("Ana's iPhone");
    locked.isPhone = true;
    locked.note = QStringLiteral("Unlock Ana's iPhone to see its photos.");
    publish({locked, card()});
    DevicesTab *tab = openTab();
    SourceRow *row = tab->sourceList()->row(QStringLiteral("cam:locked"));
    ASSERT_TRUE(row && row->noteTooltip());
    Tooltip *tip = row->noteTooltip();

    // The pointer comes over the row's name, inside the row.
    QTest::mouseMove(tab->sourceList()->row(QStringLiteral("vol:/media/Card")));
    settle(0);
    QTest::mouseMove(row, QPoint(row->width() / 2, row->height() / 2));
    QApplication::processEvents();
    // 599 ms without a bubble and one more with it fix the delay at exactly 600 ms.
    advance(599);
    EXPECT_FALSE(tip->bubble());
    advance(1);
    ASSERT_TRUE(tip->bubble());
    EXPECT_TRUE(tip->bubble()->isVisible());
    EXPECT_EQ(tip->text(), *locked.note);

    // Away to the card's row: gone, and a readable row has no note to show.
    QTest::mouseMove(tab->sourceList()->row(QStringLiteral("vol:/media/Card")));
    QApplication::processEvents();
    EXPECT_FALSE(tip->bubble());
    EXPECT_FALSE(tab->sourceList()->row(QStringLiteral("vol:/media/Card"))->noteTooltip());
    // Longer than the whole delay: leaving the row must also have stopped the timer, or the bubble
    // would come back now.
    advance(1000);
    EXPECT_FALSE(tip->bubble());
}

// The scanning placeholder takes frame ticks and paints only while it is on screen:
// with the Devices tab behind another one it takes none, and they start again when the
// tab is back.
TEST_F(DevicesTabTest, HiddenCurtainTakesNoFrames) {
    // The backend now holds its answer until a latch is opened, which keeps the browser scanning
    // and the placeholder in place for the whole test.
    backend->immediate = false;
    publish({card()});
    container.read(selectedSourceProvider).set(QStringLiteral("vol:/media/Card"));
    DevicesTab *tab = openTab();
    ASSERT_TRUE(tab->browser());
    // A guarded pointer, as the placeholder belongs to the browser and may be deleted by it; it
    // then reads as null instead of dangling.
    QPointer<ScanCurtain> curtain = tab->browser()->curtain();
    ASSERT_TRUE(curtain);
    ASSERT_TRUE(curtain->isVisible());
    int paints = 0;
    struct Counter : QObject {
        int *n = nullptr;
        // Returning false lets the paint event go on to the widget, so counting does not change
        // what is drawn.
        bool eventFilter(QObject *, QEvent *e) override {
            if (e->type() == QEvent::Paint)
                ++*n;
            return false;
        }
    } counter;
    counter.n = &paints;
    curtain->installEventFilter(&counter);

    // Frame by frame, on the UI clock.
    const auto run = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            // Advancing the clock by 16 ms sends one frame tick; processing events afterwards
            // delivers the repaint it asked for, so that repaints of successive frames are not
            // merged into one.
            advance(16);
            QApplication::processEvents();
        }
    };
    std::uint64_t sent = clock.framesSent(), taken = curtain->framesTaken();
    run(30);
    EXPECT_EQ(clock.framesSent() - sent, 30u);
    EXPECT_EQ(curtain->framesTaken() - taken, 30u);
    // At least, not exactly, 30: the window system or a parent may ask for further repaints.
    EXPECT_GE(paints, 30);

    app->openTab(ShellTab::home);
    settle();
    ASSERT_FALSE(curtain->isVisible());
    EXPECT_FALSE(curtain->animating());
    // The counters are taken after the tab change has settled, so paints and frames from the
    // change itself are left out.
    paints = 0;
    sent = clock.framesSent();
    taken = curtain->framesTaken();
    run(30);
    EXPECT_EQ(curtain->framesTaken(), taken);
    EXPECT_EQ(paints, 0);
    // Home's own views went on asking for frames meanwhile; the placeholder took none.
    EXPECT_GT(clock.framesSent(), sent);

    app->openTab(ShellTab::devices);
    settle();
    ASSERT_TRUE(curtain->isVisible());
    taken = curtain->framesTaken();
    paints = 0;
    run(10);
    EXPECT_EQ(curtain->framesTaken() - taken, 10u);
    EXPECT_GE(paints, 10);
    // Lets the suspended load finish, so that the test does not end with a coroutine still waiting
    // on the backend.
    backend->calls.front()->latch->open();
    settle();
}

TEST_F(DevicesTabTest, KeyboardOpensASource) {
    publish({card(), camera()});
    DevicesTab *tab = openTab();
    SourceRow *row = tab->sourceList()->row(QStringLiteral("vol:/media/Card"));
    // Checks that the row can be reached with Tab at all; setFocus() would give it the focus even
    // without that policy.
    ASSERT_EQ(row->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    row->setFocus(Qt::TabFocusReason);
    QTest::keyClick(row, Qt::Key_Return);
    settle();
    ASSERT_TRUE(tab->browser());
    EXPECT_EQ(tab->browser()->state().source().id, QStringLiteral("vol:/media/Card"));
    // The eject button and the refresh take the focus and a key too.
    IconButton *eject = tab->sourceList()->row(QStringLiteral("cam:usb:001,004"))->ejectButton();
    ASSERT_EQ(eject->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    eject->setFocus(Qt::TabFocusReason);
    QTest::keyClick(eject, Qt::Key_Space);
    waitFor([&] { return !hostCalls.isEmpty(); });
    EXPECT_EQ(hostCalls, QStringList{"camera.eject {\"id\":\"usb:001,004\"}"});
    RefreshDevicesButton *refresh = tab->sourceList()->refreshButton();
    refresh->setFocus(Qt::TabFocusReason);
    QTest::keyClick(refresh, Qt::Key_Return);
    settle(50);
    EXPECT_EQ(refreshes, 1);
}

TEST_F(DevicesTabTest, IngestReportsOpensAPage) {
    publish({card()});
    DevicesTab *tab = openTab();
    IconButton *reports = tab->bar()->action(QStringLiteral("Ingest reports"));
    ASSERT_TRUE(reports);
    reports->click();
    settle();
    ASSERT_EQ(app->navigator().depth(), 2);
    EXPECT_EQ(app->navigator().title(), QStringLiteral("Ingest reports"));
    // With no reports stored, the page pushed is the empty state itself and not a list.
    auto *empty = qobject_cast<EmptyState *>(app->navigator().top());
    EXPECT_TRUE(empty);
}

TEST_F(DevicesTabTest, Pictures) {
    ExplorerSource locked = camera();
    locked.id = QStringLiteral("cam:locked");
    locked.name = QStringLiteral("Ana's iPhone");
    locked.detail = QStringLiteral("iPhone · USB"); // as the camera bridge names a phone
    locked.isPhone = true;
    locked.ejectable = true;
    locked.note = QStringLiteral("Unlock Ana's iPhone to see its photos.");
    ExplorerSource home = makeSource(QStringLiteral("vol:~"), SourceKind::volume, QStringLiteral("Home"), backend,
                                     QStringLiteral("This computer · 210 GB free"));
    // One file with a picture and one RAW without: the second is the tile examined for its name
    // below.
    backend->roll = {entry("DCIM/100/IMG_1.JPG", EntryKind::image), entry("DCIM/100/IMG_2.CR3", EntryKind::raw)};
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        publish({camera(), locked, home, card(), peer()});
        // Set again in each round, because the round before cleared it for the pick-a-source
        // picture.
        container.read(selectedSourceProvider).set(QStringLiteral("vol:/media/Card"));
        openTab({1180, 760}, b);
        settle(800);
        const QImage wide = app->shoot(QStringLiteral("devices"), QStringLiteral("wide") + suffix);
        EXPECT_GT(sampledColours(wide), 10);
        // The RAW file has no picture: its face shows the name at the bottom, after the
        // RAW badge, not under it.
        if (auto *grid = app->window().findChild<DeviceGrid *>()) {
            // The tile's rectangle is in the grid's content, while the screenshot shows the
            // window. It is moved first into the viewport, which takes scrolling into account, and
            // then by the viewport's place in the window.
            QRect tile = grid->tileRect(1);
            tile.moveTopLeft(grid->toViewport(tile.topLeft()) + rectIn(grid->viewport(), &app->window()).topLeft());
            // The strip starts 40 points in, past the badge, and stops 3 short of the right edge:
            // a 150-point tile gives 107. It covers 20 points of height, starting 24 above the
            // bottom.
            const QRect afterBadge(tile.left() + 40, tile.bottom() - 24, tile.width() - 43, 20);
            EXPECT_GE(inkRect(wide, afterBadge).width(), 20) << "the name beside the badge is cut";
        } else {
            ADD_FAILURE() << "no grid shown";
        }

        container.read(selectedSourceProvider).set(std::nullopt);
        settle(800);
        app->shoot(QStringLiteral("devices"), QStringLiteral("pick") + suffix);

        openTab({700, 760}, b);
        settle(800);
        app->shoot(QStringLiteral("devices"), QStringLiteral("narrow") + suffix);
    }
}

} // namespace
