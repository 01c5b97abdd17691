/*
 * Checks the functions that turn an ingest state into what the user reads: headline, icon, tone,
 * buttons, lane lines and the resume banner. They work on plain values, so the tests need no
 * running ingest, store or event loop. Small helpers build a progress, a source or a state, and
 * most tests run a table of cases through one function and compare the outcome. In the headline
 * table several conditions often hold at once, which pins down the order in which the rules apply.
 */
#include "app/state/ingest/ingest_panel_view.h"

#include "app/services/explorer/source_ref.h"
#include "app/services/explorer/volume_backend.h"

#include <gtest/gtest.h>

#include <stdexcept>

// GoogleTest finds this by argument-dependent lookup, so it has to stand in QString's own, global
// namespace. Inside mv it would not be found, and failures would not show the text readably.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace mv {
namespace {

using ingest::IngestProgress;
using ingest::LaneProgress;
using Kind = IngestPanelButton::Kind;

// The id doubles as the name, and sizes, rate, skipped and verified counts keep their defaults; a
// test that needs those sets them afterwards.
LaneProgress lane(const char *id, int total, int done, int failed = 0) {
    LaneProgress l;
    l.id = id;
    l.name = id;
    l.total = total;
    l.done = done;
    l.failed = failed;
    return l;
}

// The numbers are fixed and need not agree with the flags: read stays 17 even when allRead or
// finished is set. With failed = 2 the first lane has 40 done and 2 failed; the second has 30 done
// and never a failure.
IngestProgress progress(bool finished, bool allRead, int failed = 0) {
    IngestProgress p;
    p.jobId = "job";
    p.sourceName = "Card";
    p.total = 42;
    p.read = 17;
    p.allRead = allRead;
    p.finished = finished;
    p.lanes = {lane("dir:/a", 42, 42 - failed, failed), lane("nas", 42, 30)};
    return p;
}

// A source that counts as readable: it has a backend and no note. Its name differs from the
// progress's "Card", so a text shows which of the two it was built from.
ExplorerSource liveCard(bool ejectable = true) {
    ExplorerSource s;
    s.id = "vol:/media/card";
    s.name = "CARD_NAME";
    s.ejectable = ejectable;
    // Only the presence of a backend matters here; the path is never read.
    s.backend = std::make_shared<VolumeBackend>("/nonexistent");
    return s;
}

// A state from its parts; the rest stays empty.
IngestState ingestState(std::optional<IngestProgress> p, std::optional<QString> sourceId = {},
                        std::optional<QString> message = {}, std::optional<std::pair<int, int>> recheck = {},
                        std::exception_ptr error = {}) {
    IngestState s;
    s.message = std::move(message);
    s.progress = std::move(p);
    s.error = std::move(error);
    s.sourceId = std::move(sourceId);
    s.recheck = recheck;
    return s;
}

// Keeps the order of the buttons, so comparing two lists checks their sequence as well as their
// presence.
QList<Kind> kinds(const IngestPanelView &view) {
    QList<Kind> out;
    for (const IngestPanelButton &b : view.buttons)
        out << b.kind;
    return out;
}

// Each headline row with every later row's condition also true: the first rule wins.
TEST(IngestPanelView, HeadlinesIconsAndButtons) {
    // Finished, stopped, with failures and marked safe to format, all at once. The stopped
    // headline can only appear if its rule comes before the other two.
    IngestProgress cancelledFailed = progress(true, true, 2);
    cancelledFailed.cancelled = true;
    cancelledFailed.safeToFormat = true;
    IngestProgress failedSafe = progress(true, true, 3);
    failedSafe.safeToFormat = true;
    IngestProgress safe = progress(true, true);
    safe.safeToFormat = true;
    const IngestProgress done = progress(true, true);
    // Reads that failed: those files are still only on the card.
    IngestProgress oneLeft = progress(false, true, 1);
    // Counts the files that have no copy anywhere but on the card. Any value above zero has to
    // take the eject button away, even when the reading itself is through.
    oneLeft.onlyOnSource = 1;
    IngestProgress twoLeft = progress(false, true, 2);
    twoLeft.onlyOnSource = 2;
    IngestProgress finishedLeft = progress(true, true, 2);
    finishedLeft.onlyOnSource = 2;

    struct Case {
        // Printed with each failed comparison, as all rows share the same lines of checks.
        const char *what;
        IngestState state;
        QString headline;
        IngestPanelIcon icon;
        IngestPanelTone tone;
        QList<Kind> buttons;
    };
    // The same id as liveCard() has, so rows using it find a source to eject. The row with "gone"
    // matches none and gets no eject button.
    const QString id = "vol:/media/card";
    // In the first row the re-check sets the headline, "3 of 9", and swaps the closing buttons for
    // Stop, while icon and tone still come from the failed progress beneath it. In the second the
    // error wins over the message that is also set.
    const Case cases[] = {
        {"re-check over everything",
         ingestState(failedSafe, id, "Starting\u2026", std::pair{3, 9}),
         "Checking copies again \u00B7 3 of 9", IngestPanelIcon::failed, IngestPanelTone::danger,
         {Kind::eject, Kind::report, Kind::stop}},
        {"failed to start", ingestState({}, {}, "Starting\u2026", {}, std::make_exception_ptr(std::runtime_error("disk gone"))),
         "Ingest failed: disk gone", IngestPanelIcon::downloading, IngestPanelTone::accent, {Kind::stop}},
        {"starting", ingestState({}, {}, "Starting\u2026"), "Starting\u2026", IngestPanelIcon::downloading,
         IngestPanelTone::accent, {Kind::stop}},
        {"stopped beats failed and safe", ingestState(cancelledFailed, id),
         "Stopped \u00B7 Resume carries on where it left off", IngestPanelIcon::failed, IngestPanelTone::danger,
         {Kind::eject, Kind::report, Kind::resume, Kind::dismiss}},
        {"failed beats safe", ingestState(failedSafe, id), "Finished with 3 failed",
         IngestPanelIcon::failed, IngestPanelTone::danger, {Kind::eject, Kind::report, Kind::retryFailed, Kind::dismiss}},
        {"safe to format", ingestState(safe, id),
         "All 42 files verified everywhere \u00B7 safe to format Card", IngestPanelIcon::verified,
         IngestPanelTone::success, {Kind::eject, Kind::report, Kind::dismiss}},
        {"verify off: at every destination, accent check", ingestState(done, "gone"),
         "42 files from Card are at every destination", IngestPanelIcon::done, IngestPanelTone::accent,
         {Kind::report, Kind::dismiss}},
        {"finished, files still only on the card: no eject", ingestState(finishedLeft, id),
         "Finished with 2 failed \u00B7 2 files still only on Card", IngestPanelIcon::failed,
         IngestPanelTone::danger, {Kind::report, Kind::retryFailed, Kind::dismiss}},
        {"read through, a file still only on the card: no eject", ingestState(oneLeft, id),
         "1 file is still only on Card \u00B7 finishing the other copies", IngestPanelIcon::downloading,
         IngestPanelTone::danger, {Kind::stop}},
        {"read through, files still only on the card: no eject", ingestState(twoLeft, id),
         "2 files are still only on Card \u00B7 finishing the other copies", IngestPanelIcon::downloading,
         IngestPanelTone::danger, {Kind::stop}},
        {"everything read", ingestState(progress(false, true), id),
         "Everything is off Card \u00B7 finishing the other copies", IngestPanelIcon::downloading,
         IngestPanelTone::accent, {Kind::eject, Kind::stop}},
        {"reading: no eject yet", ingestState(progress(false, false), id),
         "Reading Card \u00B7 17 of 42", IngestPanelIcon::downloading, IngestPanelTone::accent, {Kind::stop}},
    };
    for (const Case &c : cases) {
        // A width of 900 keeps the buttons in their wide form; the narrow form has its own check
        // in the next test.
        const IngestPanelView view = panelView(c.state, {liveCard()}, 900);
        EXPECT_EQ(view.headline, c.headline) << c.what;
        EXPECT_EQ(view.icon, c.icon) << c.what;
        EXPECT_EQ(view.tone, c.tone) << c.what;
        EXPECT_EQ(kinds(view), c.buttons) << c.what;
    }
}

TEST(IngestPanelView, EjectStopAndLaneRetry) {
    // Everything is read but the copies are not finished, the earliest point at which ejecting is
    // offered.
    const IngestState reading = ingestState(progress(false, true), "vol:/media/card");
    const IngestPanelView wide = panelView(reading, {liveCard()}, 900);
    ASSERT_EQ(wide.buttons.first().kind, Kind::eject);
    EXPECT_EQ(wide.buttons.first().text, "Eject CARD_NAME") << "the live source's name";
    EXPECT_FALSE(wide.buttons.first().iconOnly);
    EXPECT_EQ(wide.ejectSourceId, "vol:/media/card");
    // At 719 the button has already shrunk to its icon, while at 900 it still carries its text.
    EXPECT_TRUE(panelView(reading, {liveCard()}, 719).buttons.first().iconOnly);
    EXPECT_FALSE(panelView(reading, {liveCard(false)}, 900).ejectSourceId) << "not ejectable";
    // The state still names the source, but with no live source of that id there is nothing to
    // eject.
    EXPECT_FALSE(panelView(reading, {}, 900).ejectSourceId) << "detached";

    // The first lane has two failures in a finished run, which would normally offer a retry; the
    // re-check alone has to suppress it.
    const IngestState recheck = ingestState(progress(true, true, 2), {}, {}, std::pair{1, 5});
    const IngestPanelView checking = panelView(recheck, {}, 900);
    EXPECT_FALSE(checking.buttons.last().enabled) << "Stop waits for the re-check";
    for (const IngestLaneView &l : checking.lanes)
        EXPECT_FALSE(l.retry);

    // The same progress without the re-check, so the retry comes back, and only for the lane that
    // has failures.
    const IngestPanelView failed = panelView(ingestState(progress(true, true, 2)), {}, 900);
    ASSERT_EQ(failed.lanes.size(), 2);
    EXPECT_TRUE(failed.lanes[0].retry);
    EXPECT_TRUE(failed.lanes[0].danger);
    EXPECT_FALSE(failed.lanes[1].retry) << "no failures";
    // Failures alone do not offer a retry; the run also has to be finished.
    EXPECT_FALSE(panelView(ingestState(progress(false, true, 2)), {}, 900).lanes[0].retry)
        << "still running";
}

// A folder lane is named by its last part, the full path as its tip; a saved
// destination by its own name, whatever it holds.
TEST(IngestPanelView, LaneNames) {
    // Unlike lane(), this sets id and name apart, since the id decides how the name is treated.
    const auto named = [](const char *id, const char *name) {
        LaneProgress l;
        l.id = id;
        l.name = name;
        return l;
    };
    struct Case {
        const char *what;
        LaneProgress lane;
        QString name, tip;
    };
    // The "dir:" at the start of the id marks a folder, not a slash in the name: "NAS/Photos"
    // under the id "nas" stays whole. The root has no last part, so it shows as "/", and a tip
    // would only repeat it.
    const Case cases[] = {
        {"folder", named("dir:/tmp/Murnavelle-x/dest-b", "/tmp/Murnavelle-x/dest-b"), "dest-b",
         "/tmp/Murnavelle-x/dest-b"},
        {"folder with a trailing slash", named("dir:/mnt/Backup/", "/mnt/Backup/"), "Backup", "/mnt/Backup/"},
        {"the root folder", named("dir:/", "/"), "/", ""},
        {"saved destination with a slash in its name", named("nas", "NAS/Photos"), "NAS/Photos", ""},
        {"saved local folder resolved to a path keeps its name", named("t1", "Backup disk"), "Backup disk", ""},
    };
    for (const Case &c : cases) {
        const auto [name, tip] = ingestLaneName(c.lane);
        EXPECT_EQ(name, c.name) << c.what;
        EXPECT_EQ(tip, c.tip) << c.what;
        IngestProgress p = progress(false, false);
        // Replaces both lanes of the helper, so the view holds this one alone and the same rule is
        // checked a second time through panelView.
        p.lanes = {c.lane};
        const IngestPanelView view = panelView(ingestState(p), {}, 900);
        ASSERT_EQ(view.lanes.size(), 1);
        EXPECT_EQ(view.lanes[0].name, c.name) << c.what;
        EXPECT_EQ(view.lanes[0].nameTip, c.tip) << c.what;
    }
}

TEST(IngestPanelView, LaneLines) {
    // Takes a copy of the lane, lets the change edit it and returns it, so a table row can adjust
    // a lane within one expression.
    const auto with = [](LaneProgress l, auto change) {
        change(l);
        return l;
    };
    struct Case {
        const char *what;
        LaneProgress lane;
        double fraction;
        QString line;
    };
    // Without sizes the files count, and skipped ones count as settled: 1 done and 1 skipped of 4
    // give "2 of 4" and 0.5. A lane with no files is full instead of dividing by zero.
    const Case cases[] = {
        {"no sizes: counts", with(lane("a", 4, 1), [](LaneProgress &l) { l.skipped = 1; }), 0.5,
         "2 of 4 \u00B7 1 skipped"},
        {"no files: full bar", lane("a", 0, 0), 1.0, "0 of 0"},
        {"bytes, rate rounded, eta up to the second",
         with(lane("a", 10, 2),
              [](LaneProgress &l) {
                  l.verified = 2;
                  // Once sizes are known the bar follows the bytes and not the files: 1024 of
                  // 10240 is 0.1, although 2 of 10 files are done.
                  l.bytesTotal = 10 * 1024;
                  l.bytesDone = 1024;
                  // Rounded to 1024 the rate reads "1.0 KB/s"; shown unrounded it would fall just
                  // short of a kilobyte. The 9216 bytes left take slightly over 9 seconds at this
                  // rate, and rounding up gives "10s left".
                  l.rate = 1023.6;
              }),
         0.1, "2 of 10 \u00B7 2 verified \u00B7 1.0 KB of 10.0 KB \u00B7 1.0 KB/s \u00B7 10s left"},
        {"complete: no rate, failed bytes not read, failures last",
         with(lane("a", 3, 2, 1),
              [](LaneProgress &l) {
                  l.bytesTotal = 300;
                  l.bytesDone = 200;
                  // Failed bytes fill the bar, 200 + 100 of 300 being 1.0, but the text still says
                  // "200 B of 300 B". As nothing is left to copy, the rate of 50 is not shown.
                  l.bytesFailed = 100;
                  l.rate = 50;
              }),
         1.0, "2 of 3 \u00B7 200 B of 300 B \u00B7 1 failed"},
    };
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(c.lane.fraction(), c.fraction) << c.what;
        EXPECT_EQ(ingestLaneLine(c.lane), c.line) << c.what;
    }

    LaneProgress many = lane("a", 12, 0, 12);
    // More failures than the tooltip takes: twelve go in and the text stays at eight lines,
    // beginning with the first failure.
    for (int i = 0; i < 12; ++i)
        many.failures.append({QStringLiteral("IMG_%1.JPG").arg(i), "no room"});
    const QStringList lines = ingestLaneTooltip(many).split('\n');
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines.first(), "IMG_0.JPG: no room");
}

TEST(IngestPanelView, ResumeBannerNamesTheNewestJob) {
    const auto job = [](const char *id, const char *key, const char *name) {
        ingest::IngestJobRecord record;
        record.id = id;
        record.sourceKey = key;
        record.sourceName = name;
        return record;
    };
    // The name holds a "%1" on purpose. If the text were filled in by repeated arg() calls, a
    // later one could replace the placeholder inside the name; it has to come out untouched.
    const ingest::IngestJobRecord newest = job("j2", "vol:/media/card", "Card %1");
    const ingest::IngestJobRecord older = job("j1", "x", "Old");
    EXPECT_FALSE(resumeBannerView({}, {}));
    // The list comes newest first and the banner takes its first entry. With no live source it
    // also says what the missing card is needed for.
    const auto gone = resumeBannerView({newest, older}, {});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->jobId, "j2");
    EXPECT_EQ(gone->text, QStringLiteral("An ingest from Card %1 didn\u2019t finish. Files already copied can finish "
                                         "now; the rest need Card %1 plugged in."));
    // liveCard() has no reference, so its id is matched against the job's source key. With the
    // card readable, the part about plugging it in is dropped.
    const auto back = resumeBannerView({newest}, {liveCard()});
    EXPECT_EQ(back->text, QStringLiteral("An ingest from Card %1 didn\u2019t finish."));
    ExplorerSource locked = liveCard();
    // The card is present and has a backend, but the note makes it count as missing, so the longer
    // text returns.
    locked.note = "Locked";
    EXPECT_TRUE(resumeBannerView({newest}, {locked})->text.contains("plugged in")) << "not readable";
    EXPECT_EQ(resumeBannerView({older}, {})->jobId, "j1") << "after discarding the newest";
}

} // namespace
} // namespace mv
