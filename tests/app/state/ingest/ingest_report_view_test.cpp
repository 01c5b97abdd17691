// What the report page and the ingest history say, from reports built in memory: the
// lines, the filter and its rows, the bottom status, the messages, the export name,
// dates under another locale, and the folder check's texts.

#include "app/core/format.h"
#include "app/state/ingest/ingest_history_view.h"
#include "app/state/ingest/ingest_report_view.h"

#include <QDateTime>
#include <QLocale>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::ingest;

namespace {

// Checks the wording and the row layout that reportview, historyview and IngestReportRows derive
// from a saved ingest, with no engine, store or disk behind it. `job` builds a finished record
// with no item records, `set` writes the outcome of one file at one destination, and `safeJob`
// does that for every pair with a blake3-verified copy. A test then alters the SavedIngest and
// wraps it in a new IngestReport after each change. Times are built as local time, so the expected
// "10:05" holds in whatever zone the tests run.
Timestamp at(int y, int mo, int d, int h, int mi) {
    return Timestamp::fromMs(QDateTime(QDate(y, mo, d), QTime(h, mi)).toMSecsSinceEpoch());
}

// A destination as the job record stores it: a null target id together with a folder makes it a
// folder destination. The id has to equal the `dest` later given to `set`, because items are keyed
// by it: plan("a", "/backup/a") goes with items {0, "a"}, {1, "a"} and so on.
Json plan(const QString &id, const QString &folder) {
    Json m = Json::object();
    m["id"] = id.toStdString();
    m["targetId"] = nullptr;
    m["folder"] = folder.toStdString();
    m["root"] = "";
    m["priority"] = 0;
    m["sizeOnly"] = false;
    return m;
}

// A finished, verified job of `files` files of 1000 bytes at the destinations named.
SavedIngest job(int files, const QStringList &dests) {
    // The items stay empty here, and a file without an item at a destination is reported as "not
    // done", not as failed.
    SavedIngest s;
    s.record.id = QStringLiteral("job-1");
    s.record.sourceName = QStringLiteral("Card 1/2");
    s.record.started = at(2025, 6, 1, 10, 5);
    s.record.finishedAt = at(2025, 6, 1, 10, 7);
    s.record.status = QStringLiteral("finished");
    s.record.verify = true;
    for (const QString &d : dests)
        s.record.destinations.push_back(plan(d, QStringLiteral("/backup/") + d));
    // With 1000 bytes a file, the expected totals can be read off the number of copies: three
    // written copies are 3000 bytes.
    for (int i = 0; i < files; ++i) {
        IngestFile f;
        f.path = QStringLiteral("DCIM/IMG_%1.JPG").arg(i);
        f.name = QStringLiteral("IMG_%1.JPG").arg(i);
        f.size = 1000;
        s.files << f;
        // Sixteen hex digits four times over give the 64 of a blake3 digest. The flag marks the
        // digest as taken from the source; FileDetailNamesADigestFromTheLandedCopy clears it.
        s.hashes.insert(i, FileHash{QStringLiteral("0123456789abcdef").repeated(4), true});
    }
    return s;
}

// Inserting under {idx, dest} replaces an earlier item, which lets tests start from safeJob and
// spoil single copies. `idx` must be a valid index into s.files, since the name is read from
// there. The written path is filled in for failed items too, so tooltips can show it.
void set(SavedIngest &s, int idx, const QString &dest, ItemState state, std::optional<VerifyMethod> method = {},
         std::optional<QString> error = {}) {
    IngestItemRecord r;
    r.jobId = s.record.id;
    r.idx = idx;
    r.destId = dest;
    r.state = state;
    r.verification = method;
    r.error = error;
    r.writtenPath = QStringLiteral("out/") + s.files[idx].name;
    s.items.insert({idx, dest}, r);
}

// Every file verified everywhere.
SavedIngest safeJob(int files, const QStringList &dests) {
    SavedIngest s = job(files, dests);
    for (int i = 0; i < files; ++i)
        for (const QString &d : dests)
            set(s, i, d, ItemState::done, VerifyMethod::blake3);
    return s;
}

// Six files cover each outcome once or more: 0 to 2 verified, 3 skipped as identical, 4 failed, 5
// without an item.
TEST(IngestReportView, DestinationLineIconAndFailures) {
    SavedIngest s = job(6, {QStringLiteral("a")});
    for (int i = 0; i < 3; ++i)
        set(s, i, QStringLiteral("a"), ItemState::done, VerifyMethod::blake3);
    set(s, 3, QStringLiteral("a"), ItemState::skipped, VerifyMethod::blake3);
    set(s, 4, QStringLiteral("a"), ItemState::failed, std::nullopt, QStringLiteral("disk full"));
    // File 5 has no record: not done.
    const IngestReport r(s);
    const DestinationSummary &d = r.summaries().at(0);
    // The counts add up to the six files, 3 + 1 + 1 + 1. Only the three copied files count as
    // written, so the skipped one adds nothing to the 3000 bytes.
    EXPECT_EQ(reportview::destinationLine(d),
              QStringLiteral("3 verified \u00b7 1 identical, skipped \u00b7 1 failed \u00b7 1 not done \u00b7 ") +
                  formatBytes(3000) + QStringLiteral(" written"));
    // The second argument is the number of files in the job. One failure decides the icon, even
    // though another file is merely not done.
    EXPECT_EQ(reportview::destinationIcon(d, 6), reportview::DestinationIcon::failed);
    EXPECT_EQ(reportview::headIcon(r), reportview::HeadIcon::failed);
    EXPECT_EQ(reportview::headTitle(r), QStringLiteral("1 failed"));
    EXPECT_EQ(reportview::explanation(r), QStringLiteral("Fix the failures below before formatting the source."));
    // The tooltip has one line each for the destination folder, the state, the written path and
    // the error.
    EXPECT_EQ(reportview::markTooltip(r, 4, QStringLiteral("a")),
              QStringLiteral("/backup/a\nFailed\nout/IMG_4.JPG\ndisk full"));

    const IngestReport safe(safeJob(2, {QStringLiteral("a")}));
    EXPECT_EQ(reportview::destinationIcon(safe.summaries().at(0), 2), reportview::DestinationIcon::verified);
    EXPECT_EQ(reportview::headTitle(safe), QStringLiteral("Safe to format Card 1/2"));
}

TEST(IngestReportView, FileDetailNamesADigestFromTheLandedCopy) {
    SavedIngest s = safeJob(2, {QStringLiteral("a")});
    // File 1 keeps its size but has a digest not taken from the source, and file 0 has the
    // reverse, so each line below shows one effect alone. An unknown size is left out, not shown
    // as 0 bytes.
    s.hashes[1].fromSource = false;
    s.files[0].size.reset();
    const IngestReport r(s);
    EXPECT_EQ(reportview::fileDetail(r, 0), QStringLiteral("b3 0123456789abcdef\u2026"));
    EXPECT_EQ(reportview::fileDetail(r, 1),
              formatBytes(1000) + QStringLiteral(" \u00b7 b3 0123456789abcdef\u2026 (from download)"));
}

TEST(IngestReportView, ExplanationRecheckAndFacts) {
    // Verification is removed in both places that record it, the job's flag and the item's method,
    // so the report holds no proof for the copy and offers no re-check.
    SavedIngest unverified = safeJob(1, {QStringLiteral("a")});
    unverified.record.verify = false;
    unverified.items[{0, QStringLiteral("a")}].verification.reset();
    const IngestReport u(unverified);
    EXPECT_EQ(reportview::explanation(u), QStringLiteral("Copied without verification. Nothing here proves the copies match."));
    EXPECT_FALSE(reportview::offersRecheck(u));
    EXPECT_TRUE(reportview::offersRecheck(IngestReport(safeJob(1, {QStringLiteral("a")}))));

    const QList<reportview::RecheckChoice> &choices = reportview::recheckChoices();
    ASSERT_EQ(choices.size(), 4);
    EXPECT_EQ(choices[2].label, QStringLiteral("Every 3 months"));
    EXPECT_EQ(choices[2].days, 91);
    EXPECT_EQ(reportview::recheckIndex(std::nullopt), 0);
    EXPECT_EQ(reportview::recheckIndex(91), 2);
    // 60 days falls between two choices and moves up to the 91 days at index 2. 1000 days is
    // beyond the longest choice and stays at the last index, 3.
    EXPECT_EQ(reportview::recheckIndex(60), 2) << "an interval between choices shows the next longer";
    EXPECT_EQ(reportview::recheckIndex(1000), 3);

    QStringList labels;
    for (const reportview::Fact &f : reportview::facts(u))
        labels << f.label;
    EXPECT_EQ(labels, (QStringList{"Files", "Size", "Took", "Average", "If already there"}));
}

// One rows model is given both reports in turn, so this also covers replacing a report and
// switching the filter on rows already built.
TEST(IngestReportView, FilterRowsFollowTheReportAndTheChoice) {
    // Safe: the filter starts off, every file listed; on, the one line.
    auto safe = std::make_shared<const IngestReport>(safeJob(3, {QStringLiteral("a"), QStringLiteral("b")}));
    // Without a choice by the user (nullopt) the report decides: a safe one starts with the filter
    // off.
    EXPECT_FALSE(reportview::filterOn(std::nullopt, *safe));
    IngestReportRows rows;
    rows.setReport(safe, false);
    using Kind = IngestReportRows::Kind;
    QList<Kind> kinds;
    for (int i = 0; i < rows.rowCount(); ++i)
        kinds << rows.row(i).kind;
    // Eight rows: a header and two destinations, a header and three files, and the end row.
    EXPECT_EQ(kinds, (QList<Kind>{Kind::destinationsHeader, Kind::destination, Kind::destination, Kind::filesHeader,
                                  Kind::file, Kind::file, Kind::file, Kind::end}));
    // The filter hides all three files and puts a single noFiles row in their place, so 8 - 3 + 1
    // = 6 rows remain.
    rows.setFilter(true);
    EXPECT_EQ(rows.row(rows.filesHeaderRow() + 1).kind, Kind::noFiles);
    EXPECT_EQ(rows.index(rows.filesHeaderRow() + 1).data().toString(), reportview::kAllVerified);
    EXPECT_EQ(rows.rowCount(), 6);

    // Not safe: on at first, only the files with a copy not verified or identical.
    SavedIngest s = safeJob(4, {QStringLiteral("a"), QStringLiteral("b")});
    set(s, 1, QStringLiteral("b"), ItemState::done, VerifyMethod::size);
    set(s, 3, QStringLiteral("a"), ItemState::failed, std::nullopt, QStringLiteral("gone"));
    // File 1 was compared by size only at b and file 3 failed at a. Both make the report not safe,
    // but only file 3 is a failure.
    auto unsafe = std::make_shared<const IngestReport>(s);
    EXPECT_TRUE(reportview::filterOn(std::nullopt, *unsafe));
    // An explicit choice wins over what the report would suggest.
    EXPECT_FALSE(reportview::filterOn(false, *unsafe));
    rows.setReport(unsafe, true);
    // The values are indexes into the job's files, not positions in the filtered list.
    EXPECT_EQ(rows.shownFiles(), (QList<int>{1, 3}));
    EXPECT_EQ(rows.row(0).kind, Kind::failuresHeader);
    EXPECT_EQ(rows.index(0).data().toString(), QStringLiteral("Failures \u00b7 1"));
    EXPECT_EQ(rows.index(1).data(IngestReportRows::SubtitleRole).toString(), QStringLiteral("/backup/a \u00b7 gone"));
    // The failures come first and push the rest down: failures header 0, failure 1, destinations
    // header 2, destination a 3, destination b 4.
    EXPECT_EQ(rows.destinationRow(1), 4);
    rows.setFilter(false);
    EXPECT_EQ(rows.shownFiles().size(), 4);
    // The rows up to and including the files header, then four files and the end row.
    EXPECT_EQ(rows.rowCount(), rows.filesHeaderRow() + 1 + 4 + 1);
}

TEST(IngestReportView, BottomStatus) {
    SavedIngest s = safeJob(2, {QStringLiteral("a")});
    const IngestReport finished(s);
    EXPECT_EQ(reportview::bottomStatus(std::nullopt, finished, reportview::lastChecked(finished)),
              QStringLiteral("Last checked never"));
    // The two copies get different times, and the status shows the newer one, 2 June.
    s.items[{1, QStringLiteral("a")}].verifiedAt = at(2025, 6, 2, 9, 3);
    s.items[{0, QStringLiteral("a")}].verifiedAt = at(2025, 6, 1, 9, 3);
    const IngestReport checked(s);
    EXPECT_EQ(reportview::bottomStatus(std::nullopt, checked, reportview::lastChecked(checked)),
              QStringLiteral("Last checked 2 Jun 2025, 09:03"));
    IngestState running;
    // A running re-check, given as done and total, takes the place of the "Last checked" text.
    running.recheck = std::make_pair(1, 6);
    EXPECT_EQ(reportview::bottomStatus(running, checked, std::nullopt), QStringLiteral("Checking copies \u00b7 1 of 6"));
    // A job that has not finished and has no re-check under way gets an empty status.
    s.record.finishedAt.reset();
    s.record.status = QStringLiteral("running");
    EXPECT_EQ(reportview::bottomStatus(IngestState{}, IngestReport(s), std::nullopt), QString());
}

// Covers the singular and plural wording, then the parts that are appended to a good result.
// Copies that could not be checked do not turn the result into a problem; they are added after the
// count, followed by the unreachable destinations.
TEST(IngestReportView, ReverifyMessages) {
    ReverifyResult one;
    one.problems << ReportFailure{"a", "b", "Missing"};
    EXPECT_EQ(reportview::reverifyMessage(one), QStringLiteral("1 copy has changed or gone \u2014 Retry failed rewrites them"));
    one.problems << ReportFailure{"c", "b", "Missing"};
    EXPECT_EQ(reportview::reverifyMessage(one), QStringLiteral("2 copies have changed or gone \u2014 Retry failed rewrites them"));
    ReverifyResult clean;
    clean.ok = 1234;
    EXPECT_EQ(reportview::reverifyMessage(clean), QStringLiteral("All 1,234 copies still match"));
    clean.unchecked = 2;
    EXPECT_EQ(reportview::reverifyMessage(clean), QStringLiteral("All 1,234 copies still match \u00b7 2 can\u2019t be read back"));
    clean.unreachable << QStringLiteral("Could not open /media/me/B/Photos: /media/me/B/Photos isn\u2019t connected");
    EXPECT_EQ(reportview::reverifyMessage(clean),
              QStringLiteral("All 1,234 copies still match \u00b7 2 can\u2019t be read back \u00b7 Could not open "
                             "/media/me/B/Photos: /media/me/B/Photos isn\u2019t connected"));
}

TEST(IngestReportView, ExportNameAndDatesIgnoreTheLocale) {
    // Holds the default locale so that it can be put back at the end. The checks in between are
    // EXPECT and not ASSERT: a failed ASSERT would return early and leave later tests running
    // under the German locale.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const IngestReport r(safeJob(1, {QStringLiteral("a")}));
    // The slash in "Card 1/2" can't stand in a file name and becomes an underscore; the time loses
    // its colon, so 10:05 is written 1005.
    EXPECT_EQ(reportview::exportBaseName(r), QStringLiteral("Card 1_2 2025-06-01 1005 report"));
    EXPECT_EQ(reportview::savedMessage(reportview::exportBaseName(r)),
              QStringLiteral("Saved Card 1_2 2025-06-01 1005 report.json and .html"));
    EXPECT_EQ(reportview::kicker(r), QStringLiteral("Ingest \u00b7 1 Jun 2025, 10:05"));
    SavedIngest s = safeJob(1, {QStringLiteral("a")});
    EXPECT_EQ(historyview::subtitle(s.record), QStringLiteral("1 Jun 2025, 10:05 \u00b7 1 destination"));
    QLocale::setDefault(before);
}

TEST(IngestReportView, HistorySubtitles) {
    SavedIngest s = job(1, {QStringLiteral("a"), QStringLiteral("b")});
    EXPECT_EQ(historyview::subtitle(s.record), QStringLiteral("1 Jun 2025, 10:05 \u00b7 2 destinations"));
    // Only the status changes; finishedAt stays set. FinishedRole being false below therefore
    // can't come from the finish time alone.
    s.record.status = QStringLiteral("cancelled");
    s.record.verify = false;
    EXPECT_EQ(historyview::subtitle(s.record),
              QStringLiteral("1 Jun 2025, 10:05 \u00b7 2 destinations \u00b7 cancelled \u00b7 not verified"));
    IngestHistoryModel model;
    model.setJobs({s.record});
    EXPECT_EQ(model.index(0).data().toString(), QStringLiteral("Card 1/2"));
    EXPECT_FALSE(model.index(0).data(IngestHistoryModel::FinishedRole).toBool());
}

// Covers the edge inputs of the folder check's texts: a path ending in a slash, a total of 0, an
// empty result, no result at all, and a list too long to show.
TEST(IngestReportView, FolderCheckTexts) {
    EXPECT_EQ(historyview::folderName(QStringLiteral("/media/Backup disk/")), QStringLiteral("Backup disk"));
    EXPECT_EQ(historyview::noChecksums(QStringLiteral("Backup")), QStringLiteral("There\u2019s no checksums.b3 in Backup."));
    EXPECT_EQ(historyview::progressText(0, 0), QStringLiteral("Reading\u2026"));
    EXPECT_EQ(historyview::progressText(1200, 4000), QStringLiteral("1,200 of 4,000 files"));

    FolderCheck empty;
    // A check that found nothing wrong counts as a match even with no files in it, while a null
    // result gets the neutral title.
    EXPECT_EQ(historyview::resultTitle(&empty), QStringLiteral("Everything matches"));
    EXPECT_EQ(historyview::resultBody(empty), QStringLiteral("0 of 0 files match their checksums."));
    EXPECT_EQ(historyview::resultTitle(nullptr), QStringLiteral("Check finished"));

    FolderCheck changed;
    changed.ok = 3;
    for (int i = 0; i < 120; ++i)
        changed.changed << QStringLiteral("c%1").arg(i);
    changed.missing << QStringLiteral("gone.jpg");
    const QStringList paragraphs = historyview::resultBody(changed).split(QStringLiteral("\n\n"));
    ASSERT_EQ(paragraphs.size(), 3);
    // The total is the sum of the three outcomes: 3 ok + 120 changed + 1 missing = 124.
    EXPECT_EQ(paragraphs[0], QStringLiteral("3 of 124 files match their checksums."));
    const QStringList listed = paragraphs[1].split(QLatin1Char('\n'));
    // The heading and the first 50 of the 120 names, c0 to c49.
    EXPECT_EQ(listed.size(), 51);
    EXPECT_EQ(listed.first(), QStringLiteral("Changed:"));
    EXPECT_EQ(listed.last(), QStringLiteral("c49"));
    EXPECT_EQ(paragraphs[2], QStringLiteral("Missing:\ngone.jpg"));
    EXPECT_EQ(historyview::resultTitle(&changed), QStringLiteral("Check finished"));
}

} // namespace
