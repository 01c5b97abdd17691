// The ingest dialog in the program's window over a real card folder, the real
// ingest controller and store: the check and its button states, the lines that hold
// Start back, the stored choices, a whole run to two folders and a remote
// destination, and pictures of the dialog and the panel in light and dark.

#include "ingest_screens_rig.h"

#include "app/data/stores/preference_store.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/stock.h"
#include "mv_test/b3sum.h"
#include "mv_test/screen_checks.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the global namespace
// beside QString. Failed comparisons then print readable text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace mv;
using namespace mv::test;

namespace {

// Starts each test with a filled card as the one connected source, and with helpers for
// destination folders, file listings and the stored choices.
class IngestSheetTest : public IngestScreensTest {
protected:
    void SetUp() override {
        // The base goes first, since it makes the card folder and the store. The source is set
        // here so that it is already there when a test opens its tab.
        IngestScreensTest::SetUp();
        makeCard();
        live = {cardSource()};
    }
    // Missing parents are made too and an existing folder is fine, so "Six/A" works as a name and
    // a second call does no harm.
    QString folder(const QString &name) {
        const QString path = dir.filePath(QStringLiteral("dest/") + name);
        QDir().mkpath(path);
        return path;
    }
    // Paths are relative to root, so trees in different places can be compared. They are sorted
    // because the iterator promises no order.
    QStringList relFiles(const QString &root) {
        QStringList out;
        QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(root).relativeFilePath(it.next());
        out.sort();
        return out;
    }
    // A fresh store on the file the dialog uses, so a test can prepare choices before opening it
    // and read back what Start wrote.
    PreferenceStore prefs() const { return PreferenceStore(prefsPath()); }
};

// Check, blocked, unticked, nearly full, a failed listing, and every change turning
// Start back into a check; the dialog stays open through Check.
TEST_F(IngestSheetTest, ButtonStatesFollowTheCheckAndEveryChange) {
    openTab({1100, 760}, Brightness::light, tabDeps());
    const QString good = folder("Good");
    // A folder whose parent is a regular file cannot be made.
    QFile blocker(dir.filePath("dest/plain"));
    // Opening for writing creates the empty file. Its parent "dest" exists only because
    // folder("Good") ran before.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString bad = dir.filePath("dest/plain/Photos");
    // Both lists are written before the dialog opens, because it restores its rows and ticks at
    // that moment.
    runSync(prefs().setStringList(ingest_prefs::folders, {bad, good}));
    runSync(prefs().setStringList(ingest_prefs::destinations, {ingestFolderId(bad), ingestFolderId(good)}));

    IngestSheet *sheet = openSheet(dcim());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->rowIds(), QStringList({ingestFolderId(bad), ingestFolderId(good)}));
    EXPECT_EQ(sheet->mainButton()->text(), "Check destinations");
    // Nothing is listed before the first check, so the preview can name only the dated root and
    // the chosen folder.
    EXPECT_EQ(sheet->previewText(), "2026-05-01 Card/DCIM");
    app->shoot("ingest", "dialog-new-light");
    app->setBrightness(Brightness::dark);
    settle(200);
    app->shoot("ingest", "dialog-new-dark");
    app->setBrightness(Brightness::light);

    // One of the two ticked folders can't be written to, which is enough to keep Start away: the
    // button offers another check, and the reason stands on the row and in the blocked line.
    runCheck(sheet);
    EXPECT_EQ(sheet->mainButton()->text(), "Check again") << sheet->errorLine().toStdString() << " report "
                                                          << sheet->state().report.has_value();
    // Busy meanwhile, the button kept the focus: no tick box took it (and the next Space).
    EXPECT_EQ(QApplication::focusWidget(), sheet->mainButton()) << describe(QApplication::focusWidget()).toStdString();
    EXPECT_TRUE(sheet->rowSubtitle(ingestFolderId(bad))->text().startsWith(QStringLiteral("Can\u2019t write to")))
        << sheet->rowSubtitle(ingestFolderId(bad))->text().toStdString();
    EXPECT_EQ(sheet->rowSubtitle(ingestFolderId(bad))->resolvedColor(), AppColors::of(sheet).danger);
    EXPECT_EQ(sheet->blockedLine(), "Fix the destinations marked in red to start.");
    // "42 files " is nine characters long with its space; what follows in the line is left open.
    EXPECT_EQ(sheet->reportLine().left(9), "42 files ");
    EXPECT_TRUE(app->dialog() && !app->dialog()->finished()) << "Check leaves the dialog open";
    showButtons(sheet);
    app->shoot("ingest", "dialog-blocked-light");
    app->setBrightness(Brightness::dark);
    settle(200);
    app->shoot("ingest", "dialog-blocked-dark");
    app->setBrightness(Brightness::light);

    // Unticking the bad folder is a change like others: the report goes, and with it the blocked
    // line.
    press(sheet->rowCheck(ingestFolderId(bad)));
    EXPECT_EQ(sheet->mainButton()->text(), "Check destinations");
    EXPECT_TRUE(sheet->blockedLine().isEmpty());

    // The good folder's disk answers just above the need: a warning, Start offered.
    freeSpace = [](const QString &) { return std::optional<qint64>(1); };
    // This check only serves to learn the need: even with a single free byte it ends in a report,
    // and the report carries the byte count.
    runCheck(sheet);
    const qint64 need = sheet->state().report->bytes;
    // Two percent above the need, in whole numbers. If need is 119094, the sum of the sizes
    // makeCard asks for, the answer is 121475: enough to start, but close enough for the warning.
    freeSpace = [need](const QString &) { return std::optional<qint64>(need * 102 / 100); };
    // The text ends up as it was, but typing it is still an edit, so the next press runs a new
    // check with the new free space.
    typeRoot(sheet, "2026-05-01 Card");
    runCheck(sheet);
    EXPECT_TRUE(sheet->rowSubtitle(ingestFolderId(good))->text().startsWith("Nearly full after this"))
        << sheet->rowSubtitle(ingestFolderId(good))->text().toStdString();
    EXPECT_EQ(sheet->mainButton()->text(), "Start \u00B7 42 files");
    EXPECT_TRUE(sheet->mainButton()->isEnabled());
    EXPECT_TRUE(sheet->previewText().startsWith("2026-05-01 Card/DCIM/100TEST/")) << "the sample's folder after the check";

    // Every change after a clean check asks for a check again.
    struct Change {
        const char *what;
        std::function<void()> make;
    };
    // The changes pile up in this order, and the preview after the loop relies on two of them: the
    // layout from the second chip and the root "05:01 Card". The conflict step moves the focus
    // with Left and picks with Space, so it covers the keyboard too.
    const Change changes[] = {
        {"layout chip", [&] { press(sheet->layoutChips().at(1)); }},
        {"verify", [&] { press(sheet->verifySwitch()); }},
        {"conflict", [&] { sheet->conflictControl()->setFocus(); QTest::keyClick(sheet->conflictControl(), Qt::Key_Left);
                           QTest::keyClick(sheet->conflictControl(), Qt::Key_Space); settle(50); }},
        {"root typed", [&] { typeRoot(sheet, "05:01 Card"); }},
        {"a destination added elsewhere", [&] { addTarget(namedTarget(TargetKind::sftp, "Server")); }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        // The first pass can use the report from the check above. Later passes find it dropped by
        // the change before them and need a new one.
        if (sheet->state().checking || !sheet->state().report)
            runCheck(sheet);
        ASSERT_EQ(sheet->mainButton()->text(), "Start \u00B7 42 files");
        c.make();
        EXPECT_EQ(sheet->mainButton()->text(), "Check destinations");
        EXPECT_TRUE(sheet->mainButton()->isEnabled());
    }
    // The card's first file is "a:b.jpg" where the listing keeps it first; it lands as "a_b.jpg".
    const QString written = QString(sheet->state().files->first().name).replace(':', '_');
    EXPECT_EQ(sheet->previewText(), "05_01 Card/" + written) << "root and name as the lanes write them, layout None";

    // A folder removed from the card before the first listing: the error, the form kept.
    QTest::keyClick(app->dialog(), Qt::Key_Escape);
    settle(50);
    // The old dialog has to be gone before the next one opens, as openSheet looks for a sheet
    // anywhere in the window.
    waitFor([this] { return *closed; });
    QDir(cardPath() + "/DCIM/100TEST").removeRecursively();
    sheet = openSheet(dcim());
    // DCIM has to exist while dcim() looks it up and be gone when the check lists it. That is why
    // only its subfolder was removed before the dialog opened.
    QDir(cardPath() + "/DCIM").removeRecursively();
    runCheck(sheet);
    EXPECT_TRUE(sheet->errorLine().startsWith("Couldn\u2019t read Card: ")) << sheet->errorLine().toStdString();
    EXPECT_EQ(sheet->mainButton()->text(), "Check destinations");
    EXPECT_TRUE(sheet->mainButton()->isEnabled()) << "the check can run again";
    // The same seeds and sizes bring back the same card.
    makeCard();
    // Escape stored nothing, so this dialog opened with the bad folder ticked again from the
    // prepared choices. It must be unticked for a clean check.
    press(sheet->rowCheck(ingestFolderId(bad)));
    runCheck(sheet);
    EXPECT_TRUE(sheet->errorLine().isEmpty());
    EXPECT_EQ(sheet->mainButton()->text(), "Start \u00B7 42 files");
}

// A change while a check is held drops that check's report when it comes back.
TEST_F(IngestSheetTest, AChangeDuringACheckDropsItsReport) {
    openTab({1100, 760}, Brightness::light, tabDeps());
    TransferTarget server = namedTarget(TargetKind::sftp, "Server");
    addTarget(server);
    // Has to be set before the check, since a transport is given the latch only when it is made.
    holdChecks = true;
    IngestSheet *sheet = openSheet(dcim());
    press(sheet->rowCheck(server.id()));
    // Pressed directly: runCheck would wait for the end of a check that is held on purpose.
    press(sheet->mainButton());
    // A waiter on the latch shows that the check has reached the remote, so the change below
    // surely falls in the middle of it.
    waitFor([this] { return checks.waiting() > 0; });
    ASSERT_TRUE(sheet->state().checking);
    EXPECT_TRUE(sheet->mainButton()->text().isEmpty()) << "a ring in place of the label";
    EXPECT_FALSE(sheet->mainButton()->isEnabled());
    // The form can still be changed while the check runs, and this makes the coming report out of
    // date.
    press(sheet->layoutChips().at(2));
    // The held check now finishes with an answer for the old layout. The dialog must end its
    // checking state without keeping that report.
    checks.open();
    waitFor([sheet] { return !sheet->state().checking; });
    EXPECT_FALSE(sheet->state().report.has_value());
    EXPECT_EQ(sheet->mainButton()->text(), "Check destinations");
    // The latch stays open, so a second check passes through it and its report counts.
    runCheck(sheet);
    EXPECT_EQ(sheet->mainButton()->text(), "Start \u00B7 42 files");
}

// The stored choices: unknown names read as the defaults, Cancel and Escape store
// nothing, an already listed folder added is ticked in its place, size-only marks
// come back with verification.
TEST_F(IngestSheetTest, StoredChoices) {
    openTab({1100, 760}, Brightness::dark, tabDeps());
    const QString a = folder("A"), b = folder("B");
    TransferTarget server = namedTarget(TargetKind::sftp, "Server");
    addTarget(server);
    runSync(prefs().setStringList(ingest_prefs::folders, {a, b}));
    // Neither this name nor the layout below is a known one. They must read as "Keep both" and "As
    // on the source", not as an error or an empty choice.
    runSync(prefs().setString(ingest_prefs::conflict, "sometimes"));
    runSync(prefs().setString(ingest_prefs::layout, "Weekday"));
    runSync(prefs().setStringList(ingest_prefs::destinations, {server.id()}));
    runSync(prefs().setStringList(ingest_prefs::sizeOnly, {server.id()}));
    QFile file(prefsPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The whole file is kept as bytes, so the comparison at the end notices even a rewritten value
    // or a new key.
    const QByteArray before = file.readAll();
    file.close();

    IngestSheet *sheet = openSheet(dcim());
    EXPECT_EQ(sheet->state().conflict, ingest::ConflictRule::rename);
    EXPECT_EQ(sheet->conflictControl()->selected(), 2) << "Keep both";
    EXPECT_EQ(sheet->state().layout, "keep");
    EXPECT_TRUE(sheet->layoutChips().at(0)->selected()) << "As on the source";
    // The chip exists for the server even when hidden, so it can be asked for its state. For a
    // folder the lookup gives null.
    ASSERT_NE(sheet->sizeOnlyChip(server.id()), nullptr);
    EXPECT_TRUE(sheet->sizeOnlyChip(server.id())->isVisible());
    EXPECT_TRUE(sheet->sizeOnlyChip(server.id())->selected());
    EXPECT_EQ(sheet->sizeOnlyChip(ingestFolderId(a)), nullptr) << "folders never offer it";

    // With verification off a size-only mark has no meaning, so the chip hides. Turning it on
    // again must show the mark as it was, not a fresh chip.
    press(sheet->verifySwitch());
    EXPECT_FALSE(sheet->sizeOnlyChip(server.id())->isVisible());
    press(sheet->verifySwitch());
    EXPECT_TRUE(sheet->sizeOnlyChip(server.id())->isVisible());
    EXPECT_TRUE(sheet->sizeOnlyChip(server.id())->selected()) << "the mark survives";

    // This folder is already in the list but not ticked. Picking it must tick the row it has,
    // without adding a second one or moving it.
    picks = {b};
    press(sheet->addFolderButton());
    waitFor([sheet, b] { return sheet->state().selected.contains(ingestFolderId(b)); });
    EXPECT_EQ(sheet->state().folders, QStringList({a, b})) << "order kept";
    EXPECT_TRUE(sheet->rowCheck(ingestFolderId(b))->isChecked());

    // The dialog now differs from the stored choices by one tick, so Cancel has something it could
    // wrongly write.
    press(sheet->cancelButton());
    waitFor([this] { return *closed; });
    sheet = openSheet(dcim());
    // Escape is tried on a second dialog; one comparison of the file afterwards covers both ways
    // out.
    QTest::keyClick(app->dialog(), Qt::Key_Escape);
    waitFor([this] { return *closed; });
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before) << "Cancel and Escape store nothing";
}

// At 400 px of window height the form scrolls and both buttons can be reached, from
// the keyboard too.
TEST_F(IngestSheetTest, ShortWindowScrollsToTheButtons) {
    openTab({900, 400}, Brightness::dark, tabDeps());
    // The folder is stored before the dialog opens, so the form has a destination row to show.
    runSync(prefs().setStringList(ingest_prefs::folders, {folder("A")}));
    IngestSheet *sheet = openSheet(dcim());
    auto *scroll = app->dialog()->findChild<QScrollArea *>("dialogScroll");
    ASSERT_NE(scroll, nullptr);
    // A maximum above zero means the form is taller than its view. Without that the test would
    // prove nothing about scrolling.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    const QList<QWidget *> cycle = tabCycle(sheet->rootField()->edit());
    EXPECT_TRUE(cycle.contains(sheet->mainButton()) || cycle.contains(sheet->cancelButton()));
    const TabWalk walk = walkTab(sheet);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join("\n").toStdString();
    // The walk above may leave the focus anywhere, so the count of Tabs starts again from the root
    // field.
    sheet->rootField()->edit()->setFocus(Qt::TabFocusReason);
    // At most 60 steps: if Cancel can't be reached the loop still ends, and the assertion after it
    // reports where the focus stopped.
    for (int i = 0; i < 60 && QApplication::focusWidget() != sheet->cancelButton(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle(20);
    }
    ASSERT_EQ(QApplication::focusWidget(), sheet->cancelButton()) << "Tab reaches Cancel";
    // Measured in the view's own coordinates, so the whole button has to be inside; one cut off at
    // the edge fails.
    const QRect seen(sheet->cancelButton()->mapTo(scroll->viewport(), QPoint(0, 0)), sheet->cancelButton()->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(seen));
    // Space goes to the focused button, which shows that Cancel works without the mouse.
    QTest::keyClick(sheet->cancelButton(), Qt::Key_Space);
    waitFor([this] { return *closed; });
    EXPECT_TRUE(*closed);
}

// Six folder destinations make the form scroll. The user scrolls down to "Check
// destinations" and presses it: the check's messages make the form taller, and Cancel
// and "Start · N files" stay whole in view (inside the scrolled part and the dialog
// inside the window), light and dark, at text scales 1 and 1.3.
TEST_F(IngestSheetTest, TheButtonsStayWholeAfterTheCheck) {
    struct Case {
        double scale;
        Brightness brightness;
        const char *name;
    };
    const Case cases[] = {
        {1.0, Brightness::light, "six-checked-light"},
        {1.0, Brightness::dark, "six-checked-dark"},
        {1.3, Brightness::light, "six-checked-1.3-light"},
        {1.3, Brightness::dark, "six-checked-1.3-dark"},
    };
    // Paths and ids are built once and shared by the four cases, as the folders stay on disk
    // between them.
    QStringList folders, ids;
    for (const QString &name : {"A", "B", "C", "D", "E", "F"}) {
        folders << folder(QStringLiteral("Six/") + name);
        ids << ingestFolderId(folders.last());
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        openTab({1100, 760}, c.brightness, tabDeps());
        // The text scale the window draws at from here on (the dialog is made after).
        setTextScale(c.scale);
        settle(50);
        // Guards the 1.3 cases: if the scale did not take, they would only repeat the cases at 1.
        ASSERT_DOUBLE_EQ(textScale(), c.scale);
        // Written before the dialog opens, with all six ticked, so the check has a message to put
        // under each row.
        runSync(prefs().setStringList(ingest_prefs::folders, folders));
        runSync(prefs().setStringList(ingest_prefs::destinations, ids));
        IngestSheet *sheet = openSheet(dcim());
        ASSERT_NE(sheet, nullptr);
        auto *scroll = app->dialog()->findChild<QScrollArea *>("dialogScroll");
        ASSERT_NE(scroll, nullptr);
        ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "six destinations fit: nothing scrolls";
        // The view stands at the buttons before the check starts. The messages then grow the form
        // above them, which is what could push them out of sight.
        showButtons(sheet);
        runCheck(sheet);
        // Gives the taller form time to be laid out before anything is measured.
        settle(200);
        EXPECT_TRUE(sheet->mainButton()->text().startsWith(QStringLiteral("Start \u00B7 ")))
            << sheet->mainButton()->text().toStdString() << " " << sheet->errorLine().toStdString();
        // The scroll area's parent stands for the dialog's frame. It is measured as well, since a
        // button inside the view could still lie outside a dialog that is too small.
        QWidget *panel = scroll->parentWidget();
        for (QWidget *button : {static_cast<QWidget *>(sheet->cancelButton()), static_cast<QWidget *>(sheet->mainButton())}) {
            SCOPED_TRACE(describe(button).toStdString());
            ASSERT_TRUE(button->isVisible());
            // In the view's coordinates: in a view 600 high, a button at y 580 and 32 high ends at
            // 611 and fails, because the last row is 599.
            const QRect inView = rectIn(button, scroll->viewport());
            EXPECT_TRUE(scroll->viewport()->rect().contains(inView))
                << "the button lies at " << inView.y() << ".." << inView.bottom() << " of a view "
                << scroll->viewport()->height() << " high";
            EXPECT_TRUE(panel->rect().contains(rectIn(button, panel))) << "the button is outside the dialog";
        }
        EXPECT_TRUE(app->window().rect().contains(rectIn(panel, &app->window()))) << "the dialog is outside the window";
        app->shoot("ingest", QString::fromLatin1(c.name));
        // The dialog is dismissed and given time to go before its window is destroyed, so the next
        // case starts with a window and dialog of its own.
        app->dialog()->dismiss();
        settle(600);
        app.reset();
        settle();
    }
    // The last case leaves the scale at 1.3, so it is put back for whatever runs next.
    setTextScale(1);
}

// A whole run: two folders picked, a remote held until the card is read, root
// "05:01 Card"; the panel through reading, everything read with Eject, and safe to
// format; every copy equal to the card; a second dialog held back while it runs; a
// card gone holds Start back and starts nothing.
TEST_F(IngestSheetTest, EndToEndWithRefusals) {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::light ? "light" : "dark");
        const QString suffix = brightness == Brightness::light ? "-light" : "-dark";
        // Goes into the server's and folders' names, so copies from the light pass can't satisfy
        // the dark one.
        const QString tag = brightness == Brightness::light ? "l" : "d";
        openTab({1100, 760}, brightness, tabDeps());
        TransferTarget server = namedTarget(TargetKind::sftp, "Server" + tag);
        addTarget(server);
        const QString first = folder("First" + tag), second = folder("Second" + tag);
        // The gate holds the reading of files, not the listing: the check below finishes with 42
        // files while it is still shut.
        cardBackend->gate = &gate;
        IngestSheet *sheet = openSheet(dcim());
        picks = {second, first};
        press(sheet->addFolderButton());
        waitFor([sheet] { return sheet->state().folders.size() == 1; });
        press(sheet->addFolderButton());
        waitFor([sheet] { return sheet->state().folders.size() == 2; });
        // The second folder was picked first, yet it comes last: a newly added folder goes to the
        // top of the list.
        EXPECT_EQ(sheet->state().folders, QStringList({first, second}));
        press(sheet->rowCheck(server.id()));
        typeRoot(sheet, "05:01 Card");
        // The root is cleaned in the preview as it is typed, before any check.
        EXPECT_EQ(sheet->previewText(), "05_01 Card/DCIM");
        runCheck(sheet);
        ASSERT_EQ(sheet->mainButton()->text(), "Start \u00B7 42 files");
        showButtons(sheet);
        app->shoot("ingest", "dialog-ready" + suffix);

        press(sheet->mainButton());
        waitFor([this] { return *closed; });
        ASSERT_TRUE(*closed) << "Start closes the dialog";
        // With the gate shut the run can't get past reading, so the panel stays in this state for
        // as long as the checks and the picture need.
        waitFor([this] { return panel()->headline().startsWith("Reading Card"); });
        EXPECT_TRUE(panel()->headline().startsWith("Reading Card \u00B7 ")) << panel()->headline().toStdString();
        EXPECT_TRUE(panel()->headline().endsWith(" of 42"));
        // Eject must not be offered while files are still to be read; Stop must be.
        EXPECT_EQ(panel()->button(IngestPanelButton::Kind::eject), nullptr);
        EXPECT_NE(panel()->button(IngestPanelButton::Kind::stop), nullptr);
        settle(200);
        app->shoot("ingest", "reading" + suffix);

        // A second dialog while this one runs: checks clean, Start held with the busy line.
        {
            IngestSheet *other = openSheet(dcim());
            // A copy, because each press below changes the set in the dialog.
            const QSet<QString> ticked = other->state().selected;
            for (const QString &id : ticked)
                if (!id.startsWith("dir:"))
                    press(other->rowCheck(id));
            runCheck(other);
            // The label follows the clean check while the running job alone keeps the button
            // disabled, so the two are tested apart.
            EXPECT_EQ(other->mainButton()->text(), "Start \u00B7 42 files");
            EXPECT_FALSE(other->mainButton()->isEnabled());
            EXPECT_EQ(other->holdLine(), "Another ingest or re-check is running. Start when it ends.");
            press(other->cancelButton());
            // The flag now belongs to the second dialog; openSheet replaced the first one's.
            waitFor([this] { return *closed; });
        }

        // Both folders can now finish while the uploads latch still holds the server. That gap is
        // where the card is fully read but one copy is missing.
        gate.open();
        waitFor([this] { return panel()->headline().startsWith("Everything is off Card"); }, 60000);
        EXPECT_EQ(panel()->headline(), "Everything is off Card \u00B7 finishing the other copies");
        QWidget *eject = panel()->button(IngestPanelButton::Kind::eject);
        ASSERT_NE(eject, nullptr);
        EXPECT_EQ(qobject_cast<QPushButton *>(eject)->text(), "Eject Card");
        settle(200);
        app->shoot("ingest", "all-read" + suffix);
        if (brightness == Brightness::light) {
            // Below 720 the eject is an icon whose tooltip carries its text.
            app->window().resize(700, 760);
            settle(200);
            auto *icon = qobject_cast<IconButton *>(panel()->button(IngestPanelButton::Kind::eject));
            ASSERT_NE(icon, nullptr);
            EXPECT_EQ(icon->tooltip(), "Eject Card");
            app->window().resize(1100, 760);
            settle(200);
            // The panel shows a different widget at each width, so the button is looked up again
            // after the resize rather than using the earlier pointer.
            eject = panel()->button(IngestPanelButton::Kind::eject);
            ASSERT_NE(qobject_cast<QPushButton *>(eject), nullptr);
        }
        // Cleared so that the count below holds only what this press caused.
        hostCalls.clear();
        press(eject);
        waitFor([this] { return !hostCalls.filter("volume.eject").isEmpty(); });
        EXPECT_EQ(hostCalls.filter("volume.eject").size(), 1) << hostCalls.join(" | ").toStdString();

        // The last thing held back: with the server's copies done, the panel may call the card
        // safe to format.
        uploads.open();
        waitFor([this] { return panel()->headline().startsWith("All 42"); }, 60000);
        EXPECT_EQ(panel()->headline(), "All 42 files verified everywhere \u00B7 safe to format Card");
        EXPECT_EQ(panel()->tone(), IngestPanelTone::success);
        // Two folders and the server.
        EXPECT_EQ(panel()->laneRows().size(), 3);
        settle(200);
        app->shoot("ingest", "safe" + suffix);

        // Every copy equal to the card, under the root as written.
        const QStringList cardFiles = relFiles(cardPath() + "/DCIM");
        ASSERT_EQ(cardFiles.size(), 42);
        const QStringList homes = {first + "/05_01 Card", second + "/05_01 Card",
                                   remoteRoot() + "/" + server.name() + "/05_01 Card"};
        for (const QString &home : homes) {
            SCOPED_TRACE(home.toStdString());
            EXPECT_TRUE(QFileInfo::exists(home + "/DCIM/100TEST/a_b.jpg"));
            QStringList copies, originals;
            for (const QString &rel : cardFiles) {
                // Only the name with a colon differs at the destination; the other paths must
                // match the card's exactly.
                QString landed = rel;
                landed.replace("a:b.jpg", "a_b.jpg");
                copies << home + "/DCIM/" + landed;
                originals << cardPath() + "/DCIM/" + rel;
            }
            EXPECT_EQ(b3sums(copies), b3sums(originals));
        }
        // The two folders also carry a checksum file. b3sum resolves the names in it against the
        // working directory, so it runs inside each home, and a mismatch or missing file gives a
        // nonzero exit code.
        for (const QString &home : {homes[0], homes[1]}) {
            QProcess check;
            check.setWorkingDirectory(home);
            check.start("b3sum", {"--check", "checksums.b3"});
            ASSERT_TRUE(check.waitForFinished(60000));
            EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
        }
        // Searches the whole temporary directory, spool and remote included, for the root as
        // typed. The card's own "a:b.jpg" does not contain "05:01", so it can't raise a false hit.
        QDirIterator any(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (any.hasNext())
            EXPECT_FALSE(any.next().contains("05:01")) << any.filePath().toStdString();

        // Start wrote its six choices.
        EXPECT_EQ(runSync(prefs().getStringList(ingest_prefs::folders)), QStringList({first, second}));
        // These choices were left as they opened, so it is enough that Start wrote a value for
        // each.
        EXPECT_TRUE(runSync(prefs().getString(ingest_prefs::conflict)).has_value());
        EXPECT_TRUE(runSync(prefs().getString(ingest_prefs::layout)).has_value());
        EXPECT_TRUE(runSync(prefs().getBool(ingest_prefs::verify)).has_value());
        EXPECT_TRUE(runSync(prefs().getStringList(ingest_prefs::sizeOnly)).has_value());
        EXPECT_EQ(runSync(prefs().getStringList(ingest_prefs::destinations))->size(), 3);

        // The card gone: the not-connected line, the dialog open, no new job.
        const int jobs = static_cast<int>(runSync(storePtr->jobs()).size());
        IngestSheet *late = openSheet(dcim());
        runCheck(late);
        ASSERT_EQ(late->mainButton()->text(), "Start \u00B7 42 files");
        // The card goes after a clean check, so the report still offers Start and only the missing
        // source can hold it back.
        publish({});
        EXPECT_FALSE(late->mainButton()->isEnabled());
        EXPECT_EQ(late->holdLine(), "Card isn\u2019t connected any more.");
        EXPECT_EQ(late->findChild<TextLabel *>("ingestHoldLine")->resolvedColor(), AppColors::of(late).danger);
        showButtons(late);
        app->shoot("ingest", "dialog-gone" + suffix);
        EXPECT_EQ(static_cast<int>(runSync(storePtr->jobs()).size()), jobs);
        press(late->cancelButton());
        waitFor([this] { return *closed; });
        publish({cardSource()});
        press(panel()->button(IngestPanelButton::Kind::dismiss));
        // The backend lets go of the gate before the gate is replaced. A new latch is shut again,
        // which the dark pass needs for both reads and uploads.
        cardBackend->gate = nullptr;
        gate = Latch();
        uploads = Latch();
        runSync(container.read(targetsProvider).remove(server.id()));
        // Without the stored choices the next dialog starts with no folders and no ticks, as the
        // first pass did.
        QFile::remove(prefsPath());
    }
}

// With only a remote destination, a spool disk short of need + 1 GiB: the warning
// line above the destinations, Start offered.
TEST_F(IngestSheetTest, SpoolLineAboveTheDestinations) {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
        openTab({1100, 760}, brightness, tabDeps());
        TransferTarget server = namedTarget(TargetKind::sftp, "Server");
        addTarget(server);
        // 512 shifted by 20 is 536870912 bytes, or 512 MiB: plenty for this small card, but below
        // the 1 GiB that has to stay free on top of it.
        freeSpace = [](const QString &) { return std::optional<qint64>(qint64(512) << 20); };
        IngestSheet *sheet = openSheet(dcim());
        press(sheet->rowCheck(server.id()));
        runCheck(sheet);
        EXPECT_TRUE(sheet->spoolLine().startsWith("Files wait in the cache folder")) << sheet->spoolLine().toStdString();
        // The colour is that of a warning, not the danger colour used for lines that hold Start
        // back.
        EXPECT_EQ(sheet->findChild<TextLabel *>("ingestSpoolLine")->resolvedColor(), AppColors::of(sheet).warning);
        EXPECT_EQ(sheet->mainButton()->text(), "Start \u00B7 42 files");
        EXPECT_TRUE(sheet->mainButton()->isEnabled());
        showButtons(sheet);
        app->shoot("ingest", brightness == Brightness::light ? "dialog-spool-light" : "dialog-spool-dark");
        press(sheet->cancelButton());
        waitFor([this] { return *closed; });
        // Empties the list behind the targets provider, so the next pass adds "Server" to an empty
        // list instead of beside the old one.
        targets.clear();
    }
}

} // namespace
