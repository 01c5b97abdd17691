/*
 * Checks the choices behind the ingest sheet as plain values, with no window, database or running
 * job. The tests follow those choices through their uses: a path preview, a list of destination
 * plans, the state of the main button, the stored form, and finally the start request. A check
 * report ties several of them together: it is accepted only under the generation in which the
 * check started, it moves the button from checking to starting, and a changed choice discards it.
 */
#include "app/state/ingest/ingest_sheet_state.h"

#include "app/services/explorer/volume_backend.h"

#include <gtest/gtest.h>

#include <functional>

// Lets failed expectations show the text instead of the string's raw elements. It sits outside the
// namespaces because GoogleTest finds it by argument-dependent lookup, beside QString itself.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace mv {
namespace {

using ingest::CheckLevel;
using ingest::ConflictRule;
using ingest::DestinationPlan;
using ingest::IngestFile;
using ingest::PreflightReport;

// The path is the name under "DCIM/", for folders too: folder("DCIM") has the path "DCIM/DCIM".
// Previews that show only "R/DCIM" therefore take the name, not the path.
ExplorerEntry entry(const char *name, bool isDir) {
    ExplorerEntry e;
    e.path = QString("DCIM/") + name;
    e.name = name;
    e.isDir = isDir;
    return e;
}
ExplorerEntry file(const char *name) { return entry(name, false); }
ExplorerEntry folder(const char *name) { return entry(name, true); }

// Has no backend, which mainButton() treats as a disconnected card. Tests that need a live source
// add one to a copy.
ExplorerSource card() {
    ExplorerSource source;
    source.id = "vol:/media/EOS";
    source.kind = SourceKind::volume;
    source.name = "EOS_DIGITAL";
    source.camera = "Canon";
    return source;
}

TransferTarget target(const char *id, TargetKind kind, const char *name) {
    return TransferTarget(id).copyWith({.name = QString(name), .kind = kind});
}

// One check on folder "/a" decides the outcome, and `files` supplies the number shown on the start
// button.
PreflightReport reportWith(CheckLevel level, int files = 42) {
    PreflightReport report;
    report.files = files;
    report.bytes = 1000;
    report.checks.append({DestinationPlan::forFolder("/a", ""), level, "msg"});
    return report;
}

TEST(IngestSheetState, LayoutPreview) {
    // Lies in another year, month and day than the sample's time below, so a preview shows which
    // of the two it used: 2026/03/09 or 2025/07/04.
    const QDateTime now(QDate(2026, 3, 9), QTime(12, 0));
    IngestFile sample;
    sample.path = "DCIM/100TEST/IMG_1.JPG";
    sample.relDir = "DCIM/100TEST";
    sample.name = "IMG_1.JPG";
    sample.modified = Timestamp::fromMs(QDateTime(QDate(2025, 7, 4), QTime(10, 0)).toMSecsSinceEpoch());
    struct Case {
        const char *what;
        QString layout;
        QString root;
        QList<ExplorerEntry> entries;
        // Unset means that the check has not collected the card's files yet; a list means that it
        // has. The "keep" and date layouts preview differently in the two states.
        std::optional<QList<IngestFile>> files;
        QString preview;
    };
    const QList<ExplorerEntry> one{file("IMG_1.JPG")};
    // In the root "05:01/../x" the colon becomes an underscore, the ".." segment is dropped and
    // the slash still separates folders, giving "05_01/x". A blank root adds no leading slash.
    const Case cases[] = {
        {"none with root", "None", "2026-05-01 EOS_DIGITAL", one, {}, "2026-05-01 EOS_DIGITAL/IMG_1.JPG"},
        {"none, empty root", "None", "", one, {}, "IMG_1.JPG"},
        {"blank root trimmed away", "None", "   ", one, {}, "IMG_1.JPG"},
        {"root as the lanes write it", "None", "05:01/../x", one, {}, "05_01/x/IMG_1.JPG"},
        {"keep before the check: first file, not the folder", "keep", "R", {folder("DCIM"), file("IMG_1.JPG")}, {},
         "R/IMG_1.JPG"},
        {"keep, folders only: the first folder", "keep", "R", {folder("DCIM"), folder("MISC")}, {}, "R/DCIM"},
        {"keep after the check: the relDir between", "keep", "R", {folder("DCIM")}, QList<IngestFile>{sample},
         "R/DCIM/100TEST/IMG_1.JPG"},
        {"date from the sample's modification time", "Date", "R", one, QList<IngestFile>{sample},
         "R/2025/07/04/IMG_1.JPG"},
        {"date before the check: now", "Month", "", one, {}, "2026/03/IMG_1.JPG"},
        {"device is the source's name", "Device", "", one, {}, "EOS_DIGITAL/IMG_1.JPG"},
        {"type", "Type", "", one, {}, "Photos/IMG_1.JPG"},
        {"the name as written, not as on the source", "Date", "", {file("a:b.jpg")}, {}, "2026/03/09/a_b.jpg"},
        {"keep: every folder and the name as written", "keep", "R", {folder("DCIM")},
         QList<IngestFile>{{"DCIM/1:2/a?b.JPG", "DCIM/1:2", "a?b.JPG", {}, {}}}, "R/DCIM/1_2/a_b.JPG"},
        {"each destination's own: fixed, no root", "dest", "R", one, {},
         "Each destination\u2019s folder and file templates (set in its settings)"},
    };
    for (const Case &c : cases) {
        // A new state for each case, so no layout, root or file list carries over from the one
        // before.
        IngestSheetState state;
        state.setLayout(c.layout);
        state.setRoot(c.root);
        state.files = c.files;
        EXPECT_EQ(state.layoutPreview(c.entries, card(), now), c.preview) << c.what;
    }
}

TEST(IngestSheetState, PlansFollowTicksAndTheDestinationList) {
    // The order of this list matters: the expected plans follow it, not the order of the ticks.
    // The local disk is never ticked and so gets no plan.
    const QList<TransferTarget> targets{target("s3", TargetKind::s3, "Bucket"),
                                        target("sftp", TargetKind::sftp, "NAS"),
                                        target("local", TargetKind::localFolder, "Disk")};
    IngestSheetState state;
    state.setRoot("  2026-05-01 Card  ");
    state.addFolder("/b");
    state.addFolder("/a"); // newest first: /a, /b
    // Ticked in the opposite order to the list, so the result "s3", "sftp" can't come from the
    // ticking order.
    state.setTicked("sftp", true);
    state.setTicked("s3", true);
    state.setTicked("gone", true); // a deleted destination
    state.setSizeOnly("sftp", true);
    state.setVerify(false); // size-only stays on the plan with verification off

    const QList<DestinationPlan> plans = state.plans(targets);
    QStringList ids;
    for (const DestinationPlan &plan : plans)
        ids << plan.id();
    // Folders come first in their own order, then the listed targets. The tick for "gone" matches
    // no target and yields nothing.
    EXPECT_EQ(ids, QStringList({"dir:/a", "dir:/b", "s3", "sftp"}));
    EXPECT_EQ(plans[0].folder(), "/a");
    // Folder plans have priority 0, while a target's priority depends on its kind.
    EXPECT_EQ(plans[0].priority(), 0);
    EXPECT_EQ(plans[0].root(), "2026-05-01 Card") << "the stored job keeps the text, trimmed";
    EXPECT_EQ(plans[2].priority(), DestinationPlan::defaultPriority(TargetKind::s3));
    EXPECT_FALSE(plans[2].sizeOnly());
    EXPECT_TRUE(plans[3].sizeOnly());

    // Ticks that match neither an added folder nor a listed target leave no plans, and the button
    // must then be disabled even though the selection isn't empty.
    IngestSheetState onlyGone;
    onlyGone.setTicked("gone", true);
    onlyGone.setTicked("dir:/not-listed", true);
    EXPECT_TRUE(onlyGone.plans(targets).isEmpty());
    EXPECT_FALSE(onlyGone.mainButton(targets, false, card(), "Card").enabled);
}

TEST(IngestSheetState, IntroAndDefaultRoot) {
    EXPECT_TRUE(ingestIntroText({file("IMG_1.JPG")}, "Card").startsWith("Reads IMG_1.JPG once"));
    // The same entry 1204 times is enough, since beyond one item the text gives only the count,
    // with a thousands separator.
    const QList<ExplorerEntry> many(1204, file("x"));
    // Filling the text by chained arg() calls could replace the "%1" inside this label with a
    // later value, so the label has to come through unchanged.
    const QString intro = ingestIntroText(many, "Card %1");
    EXPECT_TRUE(intro.startsWith("Reads 1,204 items once")) << intro.toStdString();
    EXPECT_TRUE(intro.contains("so Card %1 can be ejected")) << "names are not templates";
    EXPECT_EQ(ingestDefaultRoot(QDate(2026, 5, 1), "EOS_DIGITAL"), "2026-05-01 EOS_DIGITAL");
}

TEST(IngestSheetState, MainButtonMovesThroughItsForms) {
    const QList<TransferTarget> none;
    ExplorerSource live = card();
    // The path need not exist: the button is enabled further down with this backend, so having one
    // is what counts as connected.
    live.backend = std::make_shared<VolumeBackend>("/nonexistent");
    IngestSheetState state;
    state.addFolder("/a");
    // addFolder() also ticks the folder, so there is one plan and no report yet, which is the form
    // that offers a check.
    EXPECT_EQ(state.mainButton(none, false, card(), "Card").label, "Check destinations");
    EXPECT_TRUE(state.mainButton(none, false, card(), "Card").enabled);

    state.checking = true;
    EXPECT_TRUE(state.mainButton(none, false, card(), "Card").busy);
    EXPECT_FALSE(state.mainButton(none, false, card(), "Card").enabled);
    state.checking = false;

    // Passing the current generation makes the report acceptable. A blocked destination sends the
    // button back to checking instead of on to starting.
    ASSERT_TRUE(state.acceptReport(state.generation(), reportWith(CheckLevel::blocked)));
    EXPECT_EQ(state.mainButton(none, false, card(), "Card").label, "Check again");
    EXPECT_EQ(state.mainButton(none, false, card(), "Card").action, IngestMainButton::Action::check);
    // Unticking drops the report, and ticking again restores the selection but not the report. The
    // next acceptReport() therefore has to ask for the generation afresh.
    state.setTicked("dir:/a", false);
    EXPECT_FALSE(state.report);
    state.setTicked("dir:/a", true);

    // A warning doesn't prevent starting: this same report stays in place until the button is
    // enabled at the end of the test.
    ASSERT_TRUE(state.acceptReport(state.generation(), reportWith(CheckLevel::warning, 1204)));
    // No backend: the source counts as gone.
    IngestMainButton gone = state.mainButton(none, false, card(), "Card");
    // The label keeps its start form and file count while the card is missing; only the enabled
    // flag and the message change.
    EXPECT_EQ(gone.label, QStringLiteral("Start \u00B7 1,204 files"));
    EXPECT_FALSE(gone.enabled);
    EXPECT_EQ(gone.danger, QStringLiteral("Card isn\u2019t connected any more."));
    EXPECT_FALSE(state.mainButton(none, false, std::nullopt, "Card").enabled);
    // This source does have a backend, so the note alone is enough to raise the danger text.
    ExplorerSource locked = live;
    locked.note = "Locked";
    EXPECT_TRUE(state.mainButton(none, false, locked, "Card").danger);

    // The source is live here, so the other running job is the one thing holding the button back.
    // It gives a warning, not a danger.
    const IngestMainButton busy = state.mainButton(none, true, live, "Card");
    EXPECT_FALSE(busy.enabled);
    EXPECT_EQ(busy.warning, "Another ingest or re-check is running. Start when it ends.");
    const IngestMainButton ready = state.mainButton(none, false, live, "Card");
    EXPECT_TRUE(ready.enabled);
    EXPECT_EQ(ready.action, IngestMainButton::Action::start);
    EXPECT_FALSE(ready.warning || ready.danger);
}

TEST(IngestSheetState, EveryChangeDropsTheReportAndAHeldCheck) {
    // Each change is applied twice to the same state, and the second time it often alters nothing,
    // such as setVerify(false) again. It must still invalidate a running check.
    const std::function<void(IngestSheetState &)> changes[] = {
        [](IngestSheetState &s) { s.setTicked("x", true); },
        [](IngestSheetState &s) { s.setSizeOnly("x", true); },
        [](IngestSheetState &s) { s.setLayout("Date"); },
        [](IngestSheetState &s) { s.setVerify(false); },
        [](IngestSheetState &s) { s.setConflict(ConflictRule::skip); },
        [](IngestSheetState &s) { s.addFolder("/new"); },
        [](IngestSheetState &s) { s.removeFolder("/a"); },
        [](IngestSheetState &s) { s.setRoot("typed"); },
        [](IngestSheetState &s) { s.destinationsChanged(); },
    };
    int i = 0;
    for (const auto &change : changes) {
        IngestSheetState state;
        // Gives removeFolder("/a") something to remove.
        state.addFolder("/a");
        // Asserted, so that a missing report afterwards can be blamed on the change and not on a
        // report that was never accepted.
        ASSERT_TRUE(state.acceptReport(state.generation(), reportWith(CheckLevel::ok)));
        change(state);
        EXPECT_FALSE(state.report) << "change " << i;

        // Taken as a check would take it when it starts. The change that follows makes the number
        // stale, so the late report is refused and the state stays without one.
        const quint64 started = state.generation();
        change(state); // during a check
        EXPECT_FALSE(state.acceptReport(started, reportWith(CheckLevel::ok))) << "change " << i;
        EXPECT_FALSE(state.report) << "change " << i;
        ++i;
    }
}

TEST(IngestSheetState, StoredChoices) {
    IngestSheetState fresh;
    // Neither word is a known choice, so both are ignored and the defaults stay: rename on
    // conflict, and the "keep" layout.
    fresh.restore({.conflict = QString("sometimes"), .layout = QString("Year")});
    EXPECT_EQ(fresh.conflict, ConflictRule::rename);
    EXPECT_EQ(fresh.layout, "keep");

    IngestSheetState state;
    // Folder "/b" is listed but not ticked, so the two lists have to be restored separately.
    // Stored folder order is kept as it is.
    state.restore({.folders = QStringList{"/b", "/a"},
                   .destinations = QStringList{"dir:/a", "s"},
                   .conflict = QString("skipIfSame"),
                   .layout = QString("Month"),
                   .verify = false,
                   .sizeOnly = QStringList{"s"}});
    EXPECT_EQ(state.folders, QStringList({"/b", "/a"}));
    EXPECT_EQ(state.conflict, ConflictRule::skipIfSame);
    EXPECT_EQ(state.layout, "Month");
    EXPECT_FALSE(state.verify);
    state.addFolder("/a"); // already listed: ticked, order kept
    EXPECT_EQ(state.folders, QStringList({"/b", "/a"}));
    state.setVerify(true);
    const IngestStoredChoices out = state.remembered();
    // The selection is a QSet, which has no fixed iteration order, so this comparison requires
    // remembered() to put the ids in a definite order.
    EXPECT_EQ(out.destinations, QStringList({"dir:/a", "s"}));
    EXPECT_EQ(out.conflict, "skipIfSame");
    EXPECT_EQ(out.sizeOnly, QStringList({"s"})) << "marks survive verification off";
    EXPECT_EQ(out.verify, true);

    // A late read keeps what the user changed meanwhile.
    IngestSheetState early;
    // Restoring works choice by choice: the ticks and layout were touched and stay, while `verify`
    // was not and takes the stored false.
    early.setTicked("t", true);
    early.setLayout("Type");
    early.restore({.destinations = QStringList{"u"}, .layout = QString("Date"), .verify = false});
    EXPECT_EQ(early.selected, QSet<QString>({"t"}));
    EXPECT_EQ(early.layout, "Type");
    EXPECT_FALSE(early.verify);
}

TEST(IngestSheetState, StartRequestCarriesTheChoices) {
    const QList<DestinationPlan> plans{DestinationPlan::forFolder("/a", "R")};
    IngestSheetState state;
    // The request depends on the collected files, not on the plans passed in: with `files` unset
    // there is none.
    EXPECT_FALSE(state.startRequest(plans, card())) << "nothing collected yet";
    IngestFile f;
    f.path = "DCIM/IMG_1.JPG";
    f.name = "IMG_1.JPG";
    state.files = QList<IngestFile>{f};
    state.setConflict(ConflictRule::overwrite);
    state.setVerify(false);

    // "keep" and "dest" both carry no pattern, so keepStructure alone tells them apart. "None"
    // carries an empty pattern, which is a value and not the same as having none.
    struct Case {
        QString layout;
        bool keepStructure;
        std::optional<QString> pattern;
    };
    const Case cases[] = {
        {"keep", true, std::nullopt},
        {"None", false, QString("")},
        {"Date", false, QString("{yyyy}/{MM}/{dd}")},
        {"Month", false, QString("{yyyy}/{MM}")},
        {"Device", false, QString("{source}")},
        {"Type", false, QString("{type}")},
        {"dest", false, std::nullopt},
    };
    for (const Case &c : cases) {
        // Changing the layout leaves the collected files in place, so each round can build a
        // request without collecting again.
        state.setLayout(c.layout);
        const std::optional<IngestStartRequest> request = state.startRequest(plans, card());
        ASSERT_TRUE(request) << c.layout.toStdString();
        EXPECT_EQ(request->keepStructure, c.keepStructure) << c.layout.toStdString();
        EXPECT_EQ(request->layout, c.pattern) << c.layout.toStdString();
        // QString compares null and empty as equal, so the line above can't tell them apart. For
        // "None" this one requires an empty string that is not null.
        EXPECT_EQ(request->layout.has_value() && request->layout->isNull(), false) << "\"\" is a template";
        EXPECT_EQ(request->conflict, ConflictRule::overwrite);
        EXPECT_FALSE(request->verify);
        EXPECT_EQ(request->destinations, plans);
        EXPECT_EQ(request->files.size(), 1);
        EXPECT_EQ(request->source.id, card().id);
    }
}

} // namespace
} // namespace mv
