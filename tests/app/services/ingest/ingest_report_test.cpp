// The ingest report: outcomes, summaries, status and safe to format, and its JSON and
// HTML exports against golden files and hostile names.

#include "app/services/ingest/ingest_report.h"

#include "app/core/format.h"

#include "mv_test/tool_output.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

using namespace mv;
using namespace mv::ingest;

namespace {

// Pins the local zone for the times on the page and in the JSON.
class BerlinTime {
public:
    // The old value and whether there was one are read in the initializer list, before the body
    // overwrites TZ. The tzset call makes the C library take up the new zone, since changing the
    // variable alone need not reach times already set up for conversion.
    BerlinTime() : m_old(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", "Europe/Berlin");
        ::tzset();
    }
    // Puts the environment back as it was found. A variable that was unset must be unset again: an
    // empty TZ is a value of its own and need not mean the system's zone.
    ~BerlinTime() {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        ::tzset();
    }

private:
    QByteArray m_old;
    // Needed beside m_old because qgetenv answers an empty array both for an unset variable and
    // for one set to nothing.
    bool m_had;
};

// One entry of a job's destinations array. A folder or target id that is not given becomes a JSON
// null under its key, so the key is there in every entry.
Json plan(const QString &id, const std::optional<QString> &folder, const std::optional<QString> &targetId) {
    Json m = Json::object();
    m["id"] = id.toStdString();
    m["targetId"] = targetId ? Json(targetId->toStdString()) : Json(nullptr);
    m["folder"] = folder ? Json(folder->toStdString()) : Json(nullptr);
    m["root"] = "";
    m["priority"] = 0;
    m["sizeOnly"] = false;
    return m;
}

IngestItemRecord item(int idx, const QString &dest, ItemState state, std::optional<VerifyMethod> method = {}) {
    IngestItemRecord r;
    r.jobId = QStringLiteral("job-1");
    r.idx = idx;
    r.destId = dest;
    r.state = state;
    r.verification = method;
    return r;
}

// Inserting under a key that exists replaces its record. The status cases rely on this to
// overwrite single copies of a job that is already complete.
void put(SavedIngest &s, IngestItemRecord r) { s.items.insert({r.idx, r.destId}, std::move(r)); }

// The texts of the sample job that a test may swap while its files, records and outcomes stay the
// same. The defaults hold markup characters, both kinds of quotes and non-ASCII letters, so the
// golden files cover escaping too. `dir` is joined straight to the file names and must end with a
// slash.
struct Names {
    QString source = QStringLiteral("Card & Co / A");
    QString file0 = QStringLiteral("A&B <1>.jpg");
    QString file1 = QStringLiteral("\"quote\" 'é'.mov");
    QString dir = QStringLiteral("DCIM/100/");
    QString nas = QStringLiteral("NAS <main>");
    QString error = QStringLiteral("Can’t write: disk full & \"more\" / 'x'");
};

// 3 files × 3 destinations holding every outcome; the third destination's record is gone.
SavedIngest sampleJob(const Names &n = {}) {
    SavedIngest s;
    IngestJobRecord &job = s.record;
    job.id = QStringLiteral("job-1");
    job.sourceKey = QStringLiteral("volume:1234-ABCD");
    job.sourceName = n.source;
    job.started = Timestamp::fromUs(1748764800123456); // 2025-06-01 08:00:00.123456 UTC
    // The start carries 456 more microseconds than this whole-millisecond base, so the job lasts
    // 456 µs less than 12.345 s.
    job.finishedAt = Timestamp::fromMs(1748764800123 + 12345);
    job.status = QStringLiteral("finished");
    job.conflict = ConflictRule::skipIfSame;
    job.verify = true;
    job.destinations = Json::array({plan("dir:/media/Backup & Co", QStringLiteral("/media/Backup & Co"), {}),
                                    plan("nas", {}, QStringLiteral("nas")), plan("gone", {}, QStringLiteral("gone"))});
    // The sizes are 1000, 2500000 and unknown, and only the first file has a modification time, so
    // the exports meet both optional fields empty.
    s.files = {
        {n.dir + n.file0, QStringLiteral("100"), n.file0, 1000, Timestamp::fromMs(1748764000000)},
        {n.dir + n.file1, QStringLiteral("100"), n.file1, 2500000, std::nullopt},
        {QStringLiteral("DCIM/101/x.raw"), QStringLiteral("101"), QStringLiteral("x.raw"), std::nullopt, std::nullopt},
    };
    // The flag is `fromSource`: file 0's digest was read from the card, file 1's was not, and file
    // 2 has none at all. A job with such hashes cannot be safe to format, whatever its copies say.
    s.hashes.insert(0, {QString(64, u'a'), true});
    s.hashes.insert(1, {QString(64, u'b'), false});

    IngestItemRecord v = item(0, "dir:/media/Backup & Co", ItemState::done, VerifyMethod::blake3);
    v.writtenPath = QStringLiteral("2025/") + n.file0;
    v.found = QString(64, u'a');
    v.verifiedAt = Timestamp::fromUs(1748764805678999);
    put(s, v);
    IngestItemRecord same = item(0, "nas", ItemState::skipped, VerifyMethod::blake3);
    same.writtenPath = QStringLiteral("2025/") + n.file0;
    same.found = QString(64, u'a');
    put(s, same);
    // For a check by size, `found` holds the byte count as text instead of a digest; 1000 is the
    // size of file 0.
    IngestItemRecord size = item(0, "gone", ItemState::done, VerifyMethod::size);
    size.found = QStringLiteral("1000");
    size.remote = QStringLiteral("id:xyz/1");
    put(s, size);
    // A done record without a method counts as copied but not checked; the skipped one on the next
    // line counts as skipped, not as identical.
    put(s, item(1, "dir:/media/Backup & Co", ItemState::done));
    put(s, item(1, "nas", ItemState::skipped));
    IngestItemRecord failed = item(1, "gone", ItemState::failed);
    failed.error = n.error;
    failed.attempts = 3;
    put(s, failed);
    // file 2: no record at the folder, still being written to the NAS
    put(s, item(2, "nas", ItemState::writing));
    // Verified by its method alone, though this file has neither a known size nor a digest in the
    // job.
    put(s, item(2, "gone", ItemState::done, VerifyMethod::providerHash));
    return s;
}

// Display names by destination id. Only the NAS name follows `n`; the other two are fixed, so they
// are the same in the hostile and the plain report.
QMap<QString, QString> sampleNames(const Names &n = {}) {
    return {{QStringLiteral("dir:/media/Backup & Co"), QStringLiteral("/media/Backup & Co")},
            {QStringLiteral("nas"), n.nas},
            {QStringLiteral("gone"), QStringLiteral("Deleted connection")}};
}

// A file that cannot be opened reads as empty, which expectGolden turns into a failure.
QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Without MV_SOURCE_DIR the path starts at /tests, so the golden file is normally not found and
// the comparison fails instead of passing unnoticed.
QString goldenPath(const char *name) {
    return qEnvironmentVariable("MV_SOURCE_DIR") + QStringLiteral("/tests/app/services/ingest/") +
           QLatin1StringView(name);
}

// Compares with a golden file; MV_UPDATE_GOLDEN=1 rewrites it instead.
void expectGolden(const char *name, const QByteArray &actual) {
    const QString path = goldenPath(name);
    if (qEnvironmentVariableIsSet("MV_UPDATE_GOLDEN")) {
        QFile f(path);
        // ASSERT macros return from this function only, which is why it is void; the calling test
        // goes on with its next line.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(actual);
        return;
    }
    const QByteArray expected = readFile(path);
    ASSERT_FALSE(expected.isEmpty()) << path.toStdString();
    EXPECT_EQ(actual.toStdString(), expected.toStdString()) << name;
}

// Runs python3 with `script` on `input`; answers its output, or fails the test.
QByteArray python(const QString &script, const QByteArray &input, const QStringList &args = {}) {
    // The script is passed with -c, which leaves standard input free for the document under test.
    return mv::test::toolOutput(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script} + args, input);
}

TEST(IngestReportTest, OutcomeOfEveryRecord) {
    struct Case {
        std::optional<ItemState> state;
        std::optional<VerifyMethod> method;
        Outcome outcome;
    };
    // The method decides only for done and skipped records: a failed or verifying record keeps its
    // outcome even with blake3 set. A skipped file of equal size is not called identical, because
    // only a digest shows that.
    const QList<Case> cases = {
        {std::nullopt, std::nullopt, Outcome::pending},
        {ItemState::done, VerifyMethod::blake3, Outcome::verified},
        {ItemState::done, VerifyMethod::providerHash, Outcome::verified},
        {ItemState::done, VerifyMethod::size, Outcome::verifiedSize},
        {ItemState::done, std::nullopt, Outcome::copied},
        {ItemState::skipped, VerifyMethod::blake3, Outcome::identical},
        {ItemState::skipped, VerifyMethod::providerHash, Outcome::identical},
        {ItemState::skipped, VerifyMethod::size, Outcome::skipped},
        {ItemState::skipped, std::nullopt, Outcome::skipped},
        {ItemState::failed, VerifyMethod::blake3, Outcome::failed},
        {ItemState::queued, std::nullopt, Outcome::pending},
        {ItemState::reading, std::nullopt, Outcome::pending},
        {ItemState::writing, std::nullopt, Outcome::pending},
        {ItemState::verifying, VerifyMethod::blake3, Outcome::pending},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state ? toName(*c.state).toStdString() : "none");
        // No state stands for no record, which outcomeOf takes as a null pointer. This has to come
        // before the state is dereferenced below.
        if (!c.state) {
            EXPECT_EQ(outcomeOf(nullptr), c.outcome);
            continue;
        }
        const IngestItemRecord r = item(0, "d", *c.state, c.method);
        EXPECT_EQ(outcomeOf(&r), c.outcome);
    }
    // Indexed by the enum's numeric value, so the order must be that of the enumerators. A new
    // outcome needs its label here and a further place in the count arrays of the next test.
    const QStringList labels = {"Verified",    "Identical, skipped", "Size only", "Not checked",
                                "Skipped, already there", "Failed", "Not done"};
    for (const Outcome o : enumValues<Outcome>())
        EXPECT_EQ(label(o), labels[int(o)]);
}

TEST(IngestReportTest, SummariesFailuresAndNames) {
    SavedIngest s = sampleJob();
    // Names without a given one: the folder, else the target id, else the id.
    Json extra = plan("other", {}, {});
    // This destination has neither folder nor target id, so its name falls back to "other", its
    // id.
    s.record.destinations.push_back(extra);
    s.record.destinations.push_back(plan("nas", {}, QStringLiteral("dup"))); // a second map of one id is ignored
    // Only the NAS is given a name, which leaves the other three destinations to the fallbacks.
    const IngestReport r(s, {{QStringLiteral("nas"), QStringLiteral("NAS")}});
    const QList<std::pair<QString, QString>> names = {{"dir:/media/Backup & Co", "/media/Backup & Co"},
                                                      {"nas", "NAS"},
                                                      {"gone", "gone"},
                                                      {"other", "other"}};
    EXPECT_EQ(r.names(), names);

    ASSERT_EQ(r.summaries().size(), 4);
    const auto counts = [](const DestinationSummary &d) { return d.counts; };
    // Counts stand in enum order: verified, identical, size only, copied, skipped, failed,
    // pending. At the folder, file 0 is verified, file 1 copied unchecked, and file 2 has no
    // record and so is pending.
    EXPECT_EQ(counts(r.summaries()[0]), (std::array<int, 7>{1, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(counts(r.summaries()[1]), (std::array<int, 7>{0, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(counts(r.summaries()[2]), (std::array<int, 7>{1, 0, 1, 0, 0, 1, 0}));
    // A destination without a single record still counts each of the three files as pending.
    EXPECT_EQ(counts(r.summaries()[3]), (std::array<int, 7>{0, 0, 0, 0, 0, 0, 3}));
    // Written bytes: files done there, whatever their check; unknown sizes count 0.
    EXPECT_EQ(r.summaries()[0].bytes, 2501000);
    // Nothing was written here: two files were skipped and the third is still in the writing
    // state.
    EXPECT_EQ(r.summaries()[1].bytes, 0);
    // File 0 gives 1000, the failed file 1 gives nothing, and file 2 is done but of unknown size.
    EXPECT_EQ(r.summaries()[2].bytes, 1000);
    // Each file of the card counts once, 1000 + 2500000 + 0. Adding up the destinations would give
    // 2502000.
    EXPECT_EQ(r.bytes(), 2501000);

    const QList<ReportFailure> failures = {{QStringLiteral("\"quote\" 'é'.mov"), "gone", Names().error}};
    EXPECT_EQ(r.failures(), failures);
    EXPECT_FALSE(r.safeToFormat());
    EXPECT_EQ(r.status(), "1 failed");

    // A failed item without an error text.
    s.items[{1, QStringLiteral("gone")}].error.reset();
    // `value(0)` answers a default entry if the list is empty, so a lost failure shows as a failed
    // comparison and not as an index out of range.
    EXPECT_EQ(IngestReport(s).failures().value(0).why, "Failed");
}

TEST(IngestReportTest, StatusAndSafeToFormat) {
    // Two files verified or found identical at two destinations, both hashed from the card.
    const auto base = [] {
        SavedIngest s;
        s.record.id = QStringLiteral("j");
        s.record.status = QStringLiteral("finished");
        s.record.destinations = Json::array({plan("a", QStringLiteral("/a"), {}), plan("b", {}, QStringLiteral("b"))});
        s.files = {{"x/1.jpg", "x", "1.jpg", 10, {}}, {"x/2.jpg", "x", "2.jpg", 20, {}}};
        for (int i = 0; i < 2; ++i) {
            s.hashes.insert(i, {QString(64, u'c'), true});
            put(s, item(i, "a", ItemState::done, VerifyMethod::blake3));
            // File 0 is skipped with a matching hash at "b" and file 1 is copied there, so the
            // base job shows that an identical copy found in place is as good as a verified one.
            put(s, item(i, "b", i == 0 ? ItemState::skipped : ItemState::done, VerifyMethod::providerHash));
        }
        return s;
    };
    struct Case {
        const char *what;
        std::function<void(SavedIngest &)> change;
        QString status;
        bool safe;
    };
    // Safe to format follows from the copies and digests, not from how the job ended: the
    // cancelled job whose copies are all verified reads "Stopped" and is still safe. Each of the
    // other changes breaks one condition and must turn it off.
    const QList<Case> cases = {
        {"every copy verified", [](SavedIngest &) {}, "Verified", true},
        {"running with a failure",
         [](SavedIngest &s) {
             // While the job runs, "Running" is shown in place of the failure count.
             s.record.status = "running";
             put(s, item(0, "a", ItemState::failed));
         },
         "Running", false},
        {"cancelled with two failures",
         [](SavedIngest &s) {
             // Once the job has ended, the failure count takes the place of "Stopped".
             s.record.status = "cancelled";
             put(s, item(0, "a", ItemState::failed));
             put(s, item(1, "b", ItemState::failed));
         },
         "2 failed", false},
        {"cancelled", [](SavedIngest &s) { s.record.status = "cancelled"; }, "Stopped", true},
        {"no files",
         [](SavedIngest &s) {
             // With no files, a check over every copy would hold with nothing to look at; an empty
             // job must not be reported as safe.
             s.files.clear();
             s.items.clear();
             s.hashes.clear();
         },
         "Copied", false},
        {"a digest taken from the landed file", [](SavedIngest &s) { s.hashes[1].fromSource = false; }, "Copied",
         false},
        {"a file without a digest", [](SavedIngest &s) { s.hashes.remove(0); }, "Copied", false},
        {"size only", [](SavedIngest &s) { put(s, item(1, "a", ItemState::done, VerifyMethod::size)); }, "Copied",
         false},
        {"skipped by the rule", [](SavedIngest &s) { put(s, item(0, "b", ItemState::skipped)); }, "Copied", false},
        {"a copy not yet made", [](SavedIngest &s) { s.items.remove({1, QStringLiteral("a")}); }, "Copied", false},
        {"no destinations",
         [](SavedIngest &s) {
             // The same trap with destinations: the files and records remain, but no destination
             // is left to hold a copy.
             s.record.destinations = Json::array();
         },
         "Copied", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case changes its own fresh job, so no change carries over to the next.
        SavedIngest s = base();
        c.change(s);
        const IngestReport r(s);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.safeToFormat(), c.safe);
        EXPECT_EQ(r.toJson()["safeToFormat"].get<bool>(), c.safe);
        // The phrase may appear on the page only when it is true, so the page cannot word the
        // opposite with the same three words.
        EXPECT_EQ(r.toHtml().contains("safe to format"), c.safe);
    }
    // A missing record is pending, not a failure; its cell is marked bad.
    SavedIngest s = base();
    s.items.remove({1, QStringLiteral("a")});
    const IngestReport r(s);
    EXPECT_TRUE(r.failures().isEmpty());
    EXPECT_EQ(r.summaries()[0].count(Outcome::pending), 1);
    EXPECT_TRUE(r.toHtml().contains("<td class=\"bad\">Not done</td>"));
}

TEST(IngestReportTest, DurationAndThroughput) {
    SavedIngest s;
    s.record.started = Timestamp::fromMs(1000000);
    s.record.destinations = Json::array({plan("a", QStringLiteral("/a"), {})});
    // The second file's unknown size counts 0, so the rates below are worked out from 3000000
    // bytes. No records are needed, since the total comes from the files.
    s.files = {{"1.jpg", "", "1.jpg", 3000000, {}}, {"2.jpg", "", "2.jpg", std::nullopt, {}}};
    struct Case {
        std::optional<std::int64_t> finishedUs; // after the start
        std::optional<double> throughput;
        QString average;
    };
    // 2000000 µs is 2 s, so 3000000 bytes give 1500000 a second. 1999 µs is cut to 1 ms and gives
    // 3000000000, where the exact time would give about half. 500 and 999 µs are cut to 0 ms and,
    // like a finish before the start, give no rate.
    const QList<Case> cases = {
        {std::nullopt, std::nullopt, "—"},
        {500, std::nullopt, "—"},
        {999, std::nullopt, "—"},
        {2000000, 1500000.0, formatBytes(1500000) + "/s"},
        {1999, 3000000000.0, formatBytes(3000000000) + "/s"}, // whole milliseconds, truncated
        {-5000, std::nullopt, "—"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.finishedUs.value_or(-1));
        s.record.status = c.finishedUs ? "finished" : "running";
        s.record.finishedAt = c.finishedUs ? std::optional(Timestamp::fromUs(s.record.started.us + *c.finishedUs))
                                           : std::nullopt;
        const IngestReport r(s);
        // A duration exists as soon as there is a finish time, even when it is zero or negative;
        // only the rate is withheld then.
        EXPECT_EQ(r.duration().has_value(), c.finishedUs.has_value());
        EXPECT_EQ(r.throughput(), c.throughput);
        EXPECT_TRUE(r.toHtml().contains("<dt>Average</dt><dd>" + c.average + "</dd>\n"));
    }
}

TEST(IngestReportTest, DestinationWithoutFilesHasOnlyItsNameAndBytes) {
    SavedIngest s = sampleJob();
    s.files.clear();
    s.items.clear();
    s.hashes.clear();
    const Json doc = IngestReport(s, sampleNames()).toJson();
    ASSERT_EQ(doc["destinations"].size(), 3u);
    for (const Json &d : doc["destinations"]) {
        ASSERT_EQ(d.size(), 3u);
        // "bytes" would come first if the keys were sorted, so this also shows that the document
        // keeps its keys in the order they were written.
        EXPECT_EQ(d.begin().key(), "id");
        EXPECT_EQ(d["bytes"], 0);
    }
    EXPECT_TRUE(doc["files"].empty());
    // The header row is followed at once by the end of the table, and "gone" is the target id
    // because this report is given no names.
    EXPECT_TRUE(IngestReport(s).toHtml().endsWith(
        "<th>gone</th></tr>\n</table></main></body></html>\n"));
}

TEST(IngestReportTest, ExportsMatchGoldenFiles) {
    BerlinTime zone;
    const IngestReport r(sampleJob(), sampleNames());
    const QByteArray json = r.toJsonString();
    expectGolden("ingest-report.json", json);
    expectGolden("ingest-report.html", r.toHtml().toUtf8());
    // Standard JSON, and what it holds reads back.
    EXPECT_EQ(python(QStringLiteral("import json,sys; json.load(sys.stdin); print('ok')"), json).trimmed(), "ok");
    const Json back = Json::parse(json.toStdString());
    EXPECT_EQ(back, r.toJson());
    // 08:00 UTC is 10:00 in Berlin in June, and the 123456 µs are cut to 123 ms. The text carries
    // no zone offset, so it depends on the pinned zone.
    EXPECT_EQ(back["started"], "2025-06-01T10:00:00.123");
}

// The structure python3's html.parser sees: every tag with its attributes, one a line.
const char *kTags = R"PY(
import sys
from html.parser import HTMLParser
class P(HTMLParser):
    def handle_starttag(self, tag, attrs): print('<', tag, attrs)
    def handle_endtag(self, tag): print('>', tag)
    def handle_startendtag(self, tag, attrs): print('</>', tag, attrs)
    def handle_decl(self, decl): print('!', decl)
p = P(convert_charrefs=True)
p.feed(sys.stdin.read())
p.close()
)PY";

// Every text of the job read back from the JSON, one a line.
const char *kTexts = R"PY(
import json, sys
d = json.load(sys.stdin)
print(d['source']['name'])
for x in d['destinations']: print(x['name'])
for f in d['files']:
    print(f['path'])
    for v in f['destinations'].values(): print(v['error'])
)PY";

TEST(IngestReportTest, HostileTextStaysText) {
    BerlinTime zone;
    const QString evil = QStringLiteral("<script>alert(\"x\" & 'y')</script>/");
    Names hostile;
    hostile.source = evil + QStringLiteral(" card");
    hostile.file0 = evil + QStringLiteral(".jpg");
    // Starts with a quote and a bracket, to break out of an attribute value if the name were ever
    // put into one unescaped.
    hostile.file1 = QStringLiteral("\"><img src=x onerror=alert(1)>.mov");
    hostile.dir = QStringLiteral("<b>/");
    hostile.nas = evil;
    hostile.error = evil + QStringLiteral(" error");
    // The same job with harmless texts gives the structure that the hostile page has to match.
    Names plain;
    plain.source = plain.file0 = plain.file1 = plain.nas = plain.error = QStringLiteral("plain");
    plain.dir = QStringLiteral("d/");

    const IngestReport bad(sampleJob(hostile), sampleNames(hostile));
    const IngestReport good(sampleJob(plain), sampleNames(plain));
    const QByteArray badTags = python(kTags, bad.toHtml().toUtf8());
    // Two empty outputs would compare equal below and prove nothing.
    EXPECT_FALSE(badTags.isEmpty());
    // Markup that got through would add tags. Attributes are printed as well, so text leaking into
    // one would also make the two listings differ.
    EXPECT_EQ(badTags.toStdString(), python(kTags, good.toHtml().toUtf8()).toStdString());

    const QStringList texts = QString::fromUtf8(python(kTexts, bad.toJsonString())).split(u'\n');
    EXPECT_EQ(texts.value(0), hostile.source);
    EXPECT_EQ(texts.value(2), hostile.nas);
    EXPECT_EQ(texts.value(4), hostile.dir + hostile.file0);
    EXPECT_TRUE(texts.contains(hostile.error));
    EXPECT_TRUE(texts.contains(hostile.dir + hostile.file1));
}

TEST(IngestReportTest, JsonTextIsTheDocumentAsNlohmannWritesIt) {
    BerlinTime zone;
    Names odd;
    // Control characters with a short escape, others without one, a backslash, quotes, DEL, and
    // characters of two and four UTF-8 bytes: the places where text written out separately could
    // differ from the library's.
    odd.file0 = QStringLiteral("tab\tnew\nline\r\b\f\x01\x1f \\ \"q\" \x7f é 😀.jpg");
    odd.error = QStringLiteral("bell\a");
    odd.source = QString();
    SavedIngest job = sampleJob(odd);
    // With the finish time gone and the status running, the comparison also covers the values that
    // are empty in an unfinished job.
    job.record.finishedAt.reset();
    job.record.status = QStringLiteral("running");
    for (const SavedIngest &s : {sampleJob(), job}) {
        const IngestReport r(s, sampleNames(odd));
        // Two spaces of indent, non-ASCII characters left as they are, and invalid UTF-8 replaced:
        // toJsonString has to match this form byte for byte.
        EXPECT_EQ(r.toJsonString().toStdString(), r.toJson().dump(2, ' ', false, Json::error_handler_t::replace));
    }
    // Empty arrays are laid out differently from filled ones. The records and digests stay in the
    // job although no file or destination refers to them any more.
    SavedIngest empty = job;
    empty.files.clear();
    empty.record.destinations = Json::array();
    const IngestReport r(empty);
    EXPECT_EQ(r.toJsonString().toStdString(), r.toJson().dump(2));
}

TEST(IngestReportTest, NamesThatAreNotUnicodeAreWrittenWithReplacementCharacters) {
    Names odd;
    // Lone surrogates in three positions: a high one in mid-text, here; a low one at the start, in
    // the source; a high one at the very end, in the error.
    odd.file0 = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b.jpg");
    odd.source = QChar(0xDC01) + QStringLiteral("card");
    odd.error = QStringLiteral("x") + QChar(0xDBFF);
    const IngestReport r(sampleJob(odd), sampleNames(odd));
    QByteArray json;
    QString html;
    // The library's dump throws on invalid UTF-8 unless told to replace it, so a name like these
    // could otherwise cost the whole report.
    ASSERT_NO_THROW(json = r.toJsonString());
    ASSERT_NO_THROW(html = r.toHtml());
    const Json back = Json::parse(json.toStdString());
    // One replacement character stands for each lone surrogate, and the text around it is kept.
    EXPECT_EQ(QString::fromStdString(back["files"][0]["path"].get<std::string>()),
              QStringLiteral("DCIM/100/a\uFFFDb.jpg"));
    EXPECT_EQ(QString::fromStdString(back["source"]["name"].get<std::string>()), QStringLiteral("\uFFFDcard"));
    EXPECT_TRUE(html.contains(QStringLiteral("<h1>\uFFFDcard</h1>")));
    EXPECT_TRUE(html.contains(QStringLiteral("a\uFFFDb.jpg")));
    EXPECT_TRUE(html.contains(QStringLiteral("x\uFFFD</td>")));
    // Nothing left that UTF-8 cannot carry.
    EXPECT_EQ(QString::fromUtf8(html.toUtf8()), html);
}

} // namespace
