/*
 * Turns a saved ingest job into a report: the constructor works out one outcome per file and
 * destination, and from these the summaries, the failure list, the `m_safe` flag and the status
 * word. The three exports then read those stored results and look up the per-file records again
 * through the pair of file index and destination id. `toJson` builds a tree, `toJsonString`
 * streams the same fields through `JsonWriter`, and `toHtml` assembles a page from escaped
 * strings. Text from the job passes through `clean` on its way into an export, and the fixed order
 * of `kOutcomes` keeps counts and columns aligned.
 */
#include "app/services/ingest/ingest_report.h"

#include "app/core/format.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>
#include <ctime>

namespace mv::ingest {

// The switch has no default, so a compiler that warns about unhandled enum values can point here
// when an outcome is added; the empty return only serves values outside the enum.
QString label(Outcome outcome) {
    switch (outcome) {
    case Outcome::verified: return QStringLiteral("Verified");
    case Outcome::identical: return QStringLiteral("Identical, skipped");
    case Outcome::verifiedSize: return QStringLiteral("Size only");
    case Outcome::copied: return QStringLiteral("Not checked");
    case Outcome::skipped: return QStringLiteral("Skipped, already there");
    case Outcome::failed: return QStringLiteral("Failed");
    case Outcome::pending: return QStringLiteral("Not done");
    }
    return {};
}

// Folds the item's state and its check method into one outcome. `verification` is optional, and an
// empty one compares unequal to every method, so a done item without a method ends as `copied`,
// while one checked by size ends as `verifiedSize`.
Outcome outcomeOf(const IngestItemRecord *item) {
    if (!item)
        return Outcome::pending;
    const bool hashChecked = item->verification == VerifyMethod::blake3 ||
                             item->verification == VerifyMethod::providerHash;
    switch (item->state) {
    case ItemState::done:
        if (hashChecked)
            return Outcome::verified;
        return item->verification == VerifyMethod::size ? Outcome::verifiedSize : Outcome::copied;
    // A skipped item counts as identical only if a digest comparison backs it. A skip after a size
    // check alone stays `skipped`, and that keeps `m_safe` false.
    case ItemState::skipped: return hashChecked ? Outcome::identical : Outcome::skipped;
    case ItemState::failed: return Outcome::failed;
    // States still in progress count as pending, so a report made while the job runs, or after it
    // stopped midway, lists these items as not done.
    case ItemState::queued:
    case ItemState::reading:
    case ItemState::writing:
    case ItemState::verifying: return Outcome::pending;
    }
    return Outcome::pending;
}

namespace {

// Text with every lone surrogate (from a file name that was not valid Unicode)
// replaced by U+FFFD, so both exports are valid UTF-8.
QString clean(const QString &text) {
    // Ordinary text takes this shortcut: without any surrogate the string is returned as it is,
    // sharing its data instead of being rebuilt character by character.
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSurrogate(); }))
        return text;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        // A high half directly followed by a low half is a valid pair and is copied whole, so
        // U+1F600 (D83D DE00) survives. In "a", D800, "b" the D800 has no partner and the result
        // is "a", U+FFFD, "b". The bound check keeps a high half at the very end from reading past
        // the text.
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            out.append(c).append(text.at(i + 1));
            // Steps over the low half just copied; otherwise the next round would see it alone and
            // add a replacement character after the pair.
            ++i;
        } else if (c.isSurrogate()) {
            out.append(QChar::ReplacementCharacter);
        } else {
            out.append(c);
        }
    }
    return out;
}

std::string utf8(const QString &text) { return clean(text).toStdString(); }

// Null stands for a value that was not recorded; a recorded but empty text stays an empty string,
// so the two remain distinguishable in the export.
Json textOrNull(const std::optional<QString> &text) { return text ? Json(utf8(*text)) : Json(nullptr); }

// Rebuilds the timestamp from its `ms()` value before formatting, so finer digits do not reach
// either JSON export.
std::string isoTime(Timestamp t) { return Timestamp::fromMs(t.ms()).toLocalIso().toStdString(); }

Json timeOrNull(const std::optional<Timestamp> &t) { return t ? Json(isoTime(*t)) : Json(nullptr); }

// "2025-06-01 10:00" in local time, the year unpadded.
QString shortTime(Timestamp t) {
    // `localtime_r` fills the caller's own `tm` rather than a shared static one. The zone is that
    // of the process making the page, so the same job can show other clock times on another
    // machine.
    const std::time_t secs = std::time_t(t.seconds());
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
    return QString::fromLatin1(buf);
}

// Escapes text for the HTML page in a single pass over the input, so an ampersand it inserts
// itself is not escaped again: "a&<b" becomes "a&amp;&lt;b". Names, paths, hashes and error texts
// from the job must go through here before they are joined to markup.
QString esc(const QString &text) {
    const QString in = clean(text);
    QString out;
    out.reserve(in.size());
    for (const QChar c : in) {
        switch (c.unicode()) {
        case '&': out += QLatin1StringView("&amp;"); break;
        case '<': out += QLatin1StringView("&lt;"); break;
        case '>': out += QLatin1StringView("&gt;"); break;
        case '"': out += QLatin1StringView("&quot;"); break;
        case '\'': out += QLatin1StringView("&#39;"); break;
        case '/': out += QLatin1StringView("&#47;"); break;
        default: out += c;
        }
    }
    return out;
}

// Writes JSON text as nlohmann's dump(2) does (two spaces per level, ": " after keys,
// empty containers as "{}" and "[]", control characters escaped, other characters as
// they are), straight from the report: the whole tree of a large job need not be built.
class JsonWriter {
public:
    // Grows as calls are made, and the calls must follow the JSON structure: `key` before each
    // object member, `item` before each array element, then exactly one value or container.
    // Nothing checks this; a skipped `item`, for example, would lose the comma and the line break.
    std::string out;

    void openObject() { open('{'); }
    void closeObject() { close('}'); }
    void openArray() { open('['); }
    void closeArray() { close(']'); }
    void key(std::string_view name) {
        next();
        string(name);
        out += ": ";
    }
    // A string literal can convert to both `std::string_view` and `QString`; this exact match
    // keeps calls such as `key("job")` from being ambiguous.
    void key(const char *name) { key(std::string_view(name)); }
    void key(const QString &name) {
        next();
        text(name);
        out += ": ";
    }
    void item() { next(); }
    // Copies runs of ordinary bytes in one go and breaks off only at a byte needing an escape. For
    // ab"c, `plain` is 2 when the quote comes at index 2, so bytes 0 to 1 are appended, then the
    // escaped quote; c is left as a run of 1 for the append after the loop. The input must already
    // be valid UTF-8, since bytes are not checked here.
    void string(std::string_view text) {
        out += '"';
        std::size_t plain = 0; // characters written as they are, not yet appended
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // The cast matters where `char` is signed: UTF-8 bytes from 0x80 up would be negative,
            // fall below 0x20 and be escaped as control characters.
            if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) {
                ++plain;
                continue;
            }
            out.append(text.substr(i - plain, plain));
            plain = 0;
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                out += buf;
            }
        }
        out.append(text.substr(text.size() - plain, plain));
        out += '"';
    }
    void text(const QString &value) {
        const QByteArray bytes = clean(value).toUtf8();
        string(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    }
    void text(const std::optional<QString> &value) {
        if (value)
            text(*value);
        else
            null();
    }
    void number(qint64 value) { out += std::to_string(value); }
    void boolean(bool value) { out += value ? "true" : "false"; }
    void null() { out += "null"; }

private:
    // Works as a stack whose size is also the nesting depth used by `indent`. `next` and `close`
    // read its top, so both need an open container.
    std::vector<bool> m_empty; // per open container: nothing written in it yet

    void open(char c) {
        out += c;
        m_empty.push_back(true);
    }
    // Pops before indenting, so the closing bracket lines up with the line that opened the
    // container. With nothing written inside, no line break is added and the result is "{}" or
    // "[]".
    void close(char c) {
        const bool empty = m_empty.back();
        m_empty.pop_back();
        if (!empty) {
            out += '\n';
            indent();
        }
        out += c;
    }
    // Starts a new member or element: a comma if one came before in this container, then a new
    // line at the current depth. Two members "a" and "b" at the top level thus give "{", a line
    // with "a" and its comma, a line with "b", and "}".
    void next() {
        if (!m_empty.back())
            out += ',';
        m_empty.back() = false;
        out += '\n';
        indent();
    }
    void indent() { out.append(2 * m_empty.size(), ' '); }
};

constexpr auto kOutcomes = enumValues<Outcome>();

// Each array entry becomes one line of the style block. Neighbouring literals without a comma
// between them join into one entry, as in the dark colour scheme rule, so a comma added or dropped
// there changes how the lines are split.
const char *kStyle[] = {
    ":root { color-scheme: light dark; --fg:#111; --muted:#666; --line:#ddd; --ok:#1a7f37; --bad:#c62828; --bg:#fff; }",
    "@media (prefers-color-scheme: dark) { :root { --fg:#eee; --muted:#999; --line:#333; --ok:#4cc36b; --bad:#ff6b6b; "
    "--bg:#111; } }",
    "body { margin:0; background:var(--bg); color:var(--fg); font:14px/1.45 -apple-system, system-ui, sans-serif; }",
    "main { max-width:1100px; margin:0 auto; padding:32px 16px; }",
    ".kicker { text-transform:uppercase; letter-spacing:.12em; font-size:11px; color:var(--muted); margin:0; }",
    "h1 { margin:4px 0 8px; font-size:28px; } h2 { margin-top:32px; font-size:16px; }",
    ".status { font-weight:600; } .ok { color:var(--ok); } .bad { color:var(--bad); }",
    "dl { display:grid; grid-template-columns:max-content 1fr; gap:4px 16px; } dt { color:var(--muted); } dd { "
    "margin:0; }",
    "table { width:100%; border-collapse:collapse; font-size:12.5px; display:block; overflow-x:auto; }",
    "th, td { text-align:left; padding:6px 8px; border-bottom:1px solid var(--line); white-space:nowrap; }",
    "th { font-weight:600; color:var(--muted); } .n { text-align:right; font-variant-numeric:tabular-nums; }",
    ".hash { font-family:ui-monospace, Menlo, monospace; font-size:11px; color:var(--muted); }",
    "@media print { main { max-width:none; } }",
};

} // namespace

// Order matters here: the names come first because the summary and failure passes walk them, and
// the status word comes last because it needs both the failures and `m_safe`. If the stored
// destinations are not an array, there are no names, no summaries and no failures, and `m_safe`
// stays false.
IngestReport::IngestReport(SavedIngest saved, const QMap<QString, QString> &givenNames) : m_saved(std::move(saved)) {
    QSet<QString> seen;
    if (m_saved.record.destinations.is_array()) {
        for (const Json &map : m_saved.record.destinations) {
            if (!map.is_object())
                continue;
            const std::optional<QString> id = json::readName(map, "id");
            // Entries without an id are left out, and of several with the same id the first wins.
            // Item records are looked up by id, so a repeated one would count the same records
            // twice and write a duplicate key into the JSON.
            if (!id || seen.contains(*id))
                continue;
            seen.insert(*id);
            QString name;
            if (const auto given = givenNames.constFind(*id); given != givenNames.cend())
                name = *given;
            else if (const auto folder = json::readName(map, "folder"))
                name = *folder;
            else if (const auto targetId = json::readName(map, "targetId"))
                name = *targetId;
            else
                name = *id;
            m_names.append({*id, name});
        }
    }

    // Each file's size is added once, however many destinations there are. Unknown and negative
    // sizes add 0.
    for (const IngestFile &file : m_saved.files)
        m_bytes += std::max<qint64>(0, file.size.value_or(0));

    const int fileCount = int(m_saved.files.size());
    // Starts false for a job without files or without destinations; otherwise the loops below
    // would find nothing to object to and an empty job would pass as fully checked.
    bool everyCopyChecked = fileCount > 0 && !m_names.isEmpty();
    for (const auto &[id, name] : m_names) {
        DestinationSummary summary{id, name, {}, 0};
        // Every file gets an outcome at every destination, record or not, so the counts of a
        // summary add up to the number of files. With three files, one done and checked by BLAKE3,
        // one skipped without a digest and one with no record, the counts are 1 verified, 1
        // skipped and 1 pending.
        for (int idx = 0; idx < fileCount; ++idx) {
            const auto item = m_saved.items.constFind({idx, id});
            const IngestItemRecord *record = item == m_saved.items.cend() ? nullptr : &*item;
            const Outcome o = outcomeOf(record);
            ++summary.counts[std::size_t(o)];
            // Only done items add to the bytes, as nothing was written for a skipped one; an
            // identical file therefore raises its count but not the amount shown as written.
            if (record && record->state == ItemState::done)
                summary.bytes += std::max<qint64>(0, m_saved.files[idx].size.value_or(0));
            if (o != Outcome::verified && o != Outcome::identical)
                everyCopyChecked = false;
        }
        m_summaries.append(summary);
    }

    // A second pass with files on the outside, so that the failures of one file at several
    // destinations stand together in the list; the pass above goes destination by destination.
    for (int idx = 0; idx < fileCount; ++idx) {
        for (const auto &[id, name] : m_names) {
            const auto item = m_saved.items.constFind({idx, id});
            if (item == m_saved.items.cend() || outcomeOf(&*item) != Outcome::failed)
                continue;
            m_failures.append({m_saved.files[idx].name, name, item->error.value_or(QStringLiteral("Failed"))});
        }
    }

    // A copy checked only against a digest of the landed file proves nothing about
    // the card: formatting also needs every digest taken from the source's bytes.
    bool hashedFromSource = true;
    for (int idx = 0; idx < fileCount; ++idx) {
        const auto hash = m_saved.hashes.constFind(idx);
        // A file with no stored digest weighs the same as one hashed from the landed copy: a
        // single such file is enough to keep `m_safe` false.
        if (hash == m_saved.hashes.cend() || !hash->fromSource)
            hashedFromSource = false;
    }
    m_safe = everyCopyChecked && hashedFromSource;

    const QString &jobStatus = m_saved.record.status;
    // The order of the tests is the precedence: a running job says so even if something has
    // already failed, and failures outrank a cancellation. The number counts file and destination
    // pairs, so one file failing at two destinations reads "2 failed". "Copied" is what remains,
    // for instance when some copies were checked by size only.
    if (jobStatus == QLatin1StringView("running"))
        m_status = QStringLiteral("Running");
    else if (!m_failures.isEmpty())
        m_status = QStringLiteral("%1 failed").arg(m_failures.size());
    else if (jobStatus == QLatin1StringView("cancelled"))
        m_status = QStringLiteral("Stopped");
    else if (m_safe)
        m_status = QStringLiteral("Verified");
    else
        m_status = QStringLiteral("Copied");
}

// Anything without a record answers `pending`, and that includes an index or a destination id the
// job does not have.
Outcome IngestReport::outcome(int fileIndex, const QString &destinationId) const {
    const auto item = m_saved.items.constFind({fileIndex, destinationId});
    return outcomeOf(item == m_saved.items.cend() ? nullptr : &*item);
}

std::optional<std::chrono::microseconds> IngestReport::duration() const {
    if (!m_saved.record.finishedAt)
        return std::nullopt;
    return std::chrono::microseconds(m_saved.record.finishedAt->us - m_saved.record.started.us);
}

std::optional<double> IngestReport::throughput() const {
    const auto d = duration();
    if (!d)
        return std::nullopt;
    // Whole milliseconds, rounded down, so 999 µs becomes 0 and gives no rate; the test also
    // rejects a finish time before the start and keeps the division away from zero. 10,000,000
    // bytes in 2,500,000 µs give 2500 ms and 4,000,000 bytes per second.
    const std::int64_t ms = d->count() / 1000;
    if (ms < 1)
        return std::nullopt;
    return double(m_bytes) * 1000.0 / double(ms);
}

// Builds the report as a tree for callers that want to work on the values. `toJsonString` writes
// the same fields by hand, so a field added, renamed or removed here has to be changed there as
// well.
Json IngestReport::toJson() const {
    const IngestJobRecord &job = m_saved.record;
    Json doc = Json::object();
    doc["format"] = "murnavelle-ingest-report/1";
    doc["job"] = utf8(job.id);
    Json source = Json::object();
    source["name"] = utf8(job.sourceName);
    source["key"] = utf8(job.sourceKey);
    doc["source"] = std::move(source);
    doc["started"] = isoTime(job.started);
    doc["finished"] = timeOrNull(job.finishedAt);
    doc["status"] = utf8(m_status);
    doc["safeToFormat"] = m_safe;
    doc["verify"] = job.verify;
    doc["conflictRule"] = toName(job.conflict).toStdString();

    Json destinations = Json::array();
    for (const DestinationSummary &s : m_summaries) {
        Json d = Json::object();
        d["id"] = utf8(s.id);
        d["name"] = utf8(s.name);
        d["bytes"] = s.bytes;
        // Outcomes with a count of 0 are left out, so a reader must take a missing name as zero.
        for (const Outcome o : kOutcomes)
            if (s.count(o) > 0)
                d[toName(o).toStdString()] = s.count(o);
        destinations.push_back(std::move(d));
    }
    doc["destinations"] = std::move(destinations);

    Json files = Json::array();
    for (int idx = 0; idx < m_saved.files.size(); ++idx) {
        const IngestFile &file = m_saved.files[idx];
        Json f = Json::object();
        f["path"] = utf8(file.path);
        f["size"] = file.size ? Json(*file.size) : Json(nullptr);
        const auto hash = m_saved.hashes.constFind(idx);
        const bool hashed = hash != m_saved.hashes.cend();
        f["blake3"] = hashed ? Json(utf8(hash->hex)) : Json(nullptr);
        // Tells whether the digest was taken from the source's bytes or from the copy read back;
        // without a digest both this and `blake3` are null.
        f["hashedFrom"] = hashed ? Json(hash->fromSource ? "source" : "download") : Json(nullptr);
        Json at = Json::object();
        for (const auto &[id, name] : m_names) {
            const auto item = m_saved.items.constFind({idx, id});
            // A file with no record at this destination still gets an entry, with status "pending"
            // and null in the other fields, so each file lists the same set of destinations.
            const IngestItemRecord *record = item == m_saved.items.cend() ? nullptr : &*item;
            Json e = Json::object();
            e["path"] = record ? textOrNull(record->writtenPath) : Json(nullptr);
            e["remote"] = record ? textOrNull(record->remote) : Json(nullptr);
            e["status"] = toName(outcomeOf(record)).toStdString();
            e["method"] = record && record->verification ? Json(toName(*record->verification).toStdString())
                                                         : Json(nullptr);
            e["found"] = record ? textOrNull(record->found) : Json(nullptr);
            e["checked"] = record ? timeOrNull(record->verifiedAt) : Json(nullptr);
            e["error"] = record ? textOrNull(record->error) : Json(nullptr);
            at[utf8(id)] = std::move(e);
        }
        f["destinations"] = std::move(at);
        files.push_back(std::move(f));
    }
    doc["files"] = std::move(files);
    return doc;
}

QByteArray IngestReport::toJsonString() const {
    const IngestJobRecord &job = m_saved.record;
    JsonWriter w;
    // A rough size guess to avoid repeated regrowth: 1000 files at 2 destinations reserve 1024 +
    // 1000 * (400 + 600) = 1,001,024 bytes. A report that needs more simply grows the string.
    w.out.reserve(std::size_t(1024 + m_saved.files.size() * (400 + 300 * m_names.size())));
    w.openObject();
    w.key("format");
    w.string("murnavelle-ingest-report/1");
    w.key("job");
    w.text(job.id);
    w.key("source");
    w.openObject();
    w.key("name");
    w.text(job.sourceName);
    w.key("key");
    w.text(job.sourceKey);
    w.closeObject();
    w.key("started");
    w.string(isoTime(job.started));
    w.key("finished");
    if (job.finishedAt)
        w.string(isoTime(*job.finishedAt));
    else
        w.null();
    w.key("status");
    w.text(m_status);
    w.key("safeToFormat");
    w.boolean(m_safe);
    w.key("verify");
    w.boolean(job.verify);
    w.key("conflictRule");
    // The name is picked by the enum's numeric value, so the name table must list its entries in
    // the order of the enum; the same holds for the outcome and method names below.
    w.string(EnumNames<ConflictRule>::names[std::size_t(job.conflict)]);

    w.key("destinations");
    w.openArray();
    for (const DestinationSummary &s : m_summaries) {
        w.item();
        w.openObject();
        w.key("id");
        w.text(s.id);
        w.key("name");
        w.text(s.name);
        w.key("bytes");
        w.number(s.bytes);
        for (const Outcome o : kOutcomes) {
            if (s.count(o) > 0) {
                w.key(EnumNames<Outcome>::names[std::size_t(o)]);
                w.number(s.count(o));
            }
        }
        w.closeObject();
    }
    w.closeArray();

    w.key("files");
    w.openArray();
    for (int idx = 0; idx < m_saved.files.size(); ++idx) {
        const IngestFile &file = m_saved.files[idx];
        w.item();
        w.openObject();
        w.key("path");
        w.text(file.path);
        w.key("size");
        if (file.size)
            w.number(*file.size);
        else
            w.null();
        const auto hash = m_saved.hashes.constFind(idx);
        const bool hashed = hash != m_saved.hashes.cend();
        w.key("blake3");
        if (hashed)
            w.text(hash->hex);
        else
            w.null();
        w.key("hashedFrom");
        if (hashed)
            w.string(hash->fromSource ? "source" : "download");
        else
            w.null();
        w.key("destinations");
        w.openObject();
        for (const auto &[id, name] : m_names) {
            const auto item = m_saved.items.constFind({idx, id});
            const IngestItemRecord *record = item == m_saved.items.cend() ? nullptr : &*item;
            w.key(id);
            w.openObject();
            w.key("path");
            // Both branches give an optional text, which selects the overload of `text` that
            // writes null for a missing record as well as for an unset field.
            w.text(record ? record->writtenPath : std::nullopt);
            w.key("remote");
            w.text(record ? record->remote : std::nullopt);
            w.key("status");
            w.string(EnumNames<Outcome>::names[std::size_t(outcomeOf(record))]);
            w.key("method");
            if (record && record->verification)
                w.string(EnumNames<VerifyMethod>::names[std::size_t(*record->verification)]);
            else
                w.null();
            w.key("found");
            w.text(record ? record->found : std::nullopt);
            w.key("checked");
            if (record && record->verifiedAt)
                w.string(isoTime(*record->verifiedAt));
            else
                w.null();
            w.key("error");
            w.text(record ? record->error : std::nullopt);
            w.closeObject();
        }
        // Closes the file's map of destinations; the call after it closes the file's own object.
        w.closeObject();
        w.closeObject();
    }
    w.closeArray();
    w.closeObject();
    // Copies the finished text into the byte array, so for a moment both buffers exist and peak
    // memory is about twice the size of the export.
    return QByteArray(w.out.data(), qsizetype(w.out.size()));
}

QString IngestReport::toHtml() const {
    const IngestJobRecord &job = m_saved.record;
    QString h;
    const auto line = [&h](const QString &text) {
        h += text;
        h += u'\n';
    };
    const auto tail = [](bool safe) {
        return safe ? QStringLiteral(" · every file verified at every destination — safe to format") : QString();
    };

    line(QStringLiteral("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"));
    line(QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
    line(QStringLiteral("<title>Ingest report: ") + esc(job.sourceName) + QStringLiteral("</title><style>"));
    for (const char *style : kStyle)
        line(QString::fromUtf8(style));
    line(QString());
    line(QStringLiteral("</style></head><body><main>"));
    line(QStringLiteral("<p class=\"kicker\">Murnavelle ingest report</p>"));
    line(QStringLiteral("<h1>") + esc(job.sourceName) + QStringLiteral("</h1>"));
    // Red follows from the failures and not from the status word, so a job still running with a
    // failure shows "Running" in red. With neither full verification nor a failure the class stays
    // empty and the normal text colour applies.
    const QString statusClass = m_safe ? QStringLiteral("ok") : !m_failures.isEmpty() ? QStringLiteral("bad") : QString();
    line(QStringLiteral("<p class=\"status ") + statusClass + QStringLiteral("\">") + esc(m_status) + tail(m_safe) +
         QStringLiteral("</p>"));
    line(QStringLiteral("<dl>"));
    line(QStringLiteral("<dt>Started</dt><dd>") + shortTime(job.started) + QStringLiteral("</dd>"));
    line(QStringLiteral("<dt>Finished</dt><dd>") +
         (job.finishedAt ? shortTime(*job.finishedAt) : QStringLiteral("—")) + QStringLiteral("</dd>"));
    line(QStringLiteral("<dt>Files</dt><dd>") + QString::number(m_saved.files.size()) + QStringLiteral(" · ") +
         formatBytes(m_bytes) + QStringLiteral("</dd>"));
    // A dash stands in when there is no rate, as for an unfinished job, so the row itself is
    // present in every report.
    const auto rate = throughput();
    line(QStringLiteral("<dt>Average</dt><dd>") +
         (rate ? formatBytes(std::llround(*rate)) + QStringLiteral("/s") : QStringLiteral("—")) +
         QStringLiteral("</dd>"));
    line(QStringLiteral("</dl>"));

    if (!m_failures.isEmpty()) {
        line(QStringLiteral("<h2>Failures</h2><table><tr><th>File</th><th>Destination</th><th>Why</th></tr>"));
        for (const ReportFailure &f : m_failures)
            line(QStringLiteral("<tr class=\"bad\"><td>") + esc(f.file) + QStringLiteral("</td><td>") +
                 esc(f.destination) + QStringLiteral("</td><td>") + esc(f.why) + QStringLiteral("</td></tr>"));
        line(QStringLiteral("</table>"));
    }

    // This table is left open on purpose of the layout: its closing tag is at the start of
    // `filesHead`, and the files table is closed by the last line of the page. Moving or dropping
    // one of these sections means moving the tags too.
    QString head = QStringLiteral("<h2>Destinations</h2><table><tr><th>Destination</th>");
    for (const Outcome o : kOutcomes)
        head += QStringLiteral("<th>") + label(o) + QStringLiteral("</th>");
    line(head + QStringLiteral("<th>Written</th></tr>"));
    for (const DestinationSummary &s : m_summaries) {
        QString row = QStringLiteral("<tr><td>") + esc(s.name) + QStringLiteral("</td>");
        // Walks the same `kOutcomes` as the header row, which keeps every number under its
        // heading. A zero becomes an empty cell rather than no cell, or the later columns would
        // shift left.
        for (const Outcome o : kOutcomes)
            row += QStringLiteral("<td class=\"n\">") + (s.count(o) > 0 ? QString::number(s.count(o)) : QString()) +
                   QStringLiteral("</td>");
        line(row + QStringLiteral("<td class=\"n\">") + formatBytes(s.bytes) + QStringLiteral("</td></tr>"));
    }

    QString filesHead = QStringLiteral("</table><h2>Files</h2><table><tr><th>File</th><th>Size</th><th>BLAKE3</th>");
    for (const auto &[id, name] : m_names)
        filesHead += QStringLiteral("<th>") + esc(name) + QStringLiteral("</th>");
    line(filesHead + QStringLiteral("</tr>"));
    for (int idx = 0; idx < m_saved.files.size(); ++idx) {
        const IngestFile &file = m_saved.files[idx];
        const auto hash = m_saved.hashes.constFind(idx);
        QString row = QStringLiteral("<tr><td>") + esc(file.path) + QStringLiteral("</td><td class=\"n\">") +
                      (file.size ? formatBytes(*file.size) : QString()) + QStringLiteral("</td><td class=\"hash\">") +
                      (hash != m_saved.hashes.cend() ? esc(hash->hex) : QString()) + QStringLiteral("</td>");
        for (const auto &[id, name] : m_names) {
            const Outcome o = outcome(idx, id);
            // Green is kept for copies confirmed by a digest. Size only, not checked and skipped
            // stay uncoloured, while pending shares the red of failed, so a file that was never
            // reached stands out.
            const QString cls = (o == Outcome::verified || o == Outcome::identical) ? QStringLiteral("ok")
                                : (o == Outcome::failed || o == Outcome::pending) ? QStringLiteral("bad")
                                                                                  : QString();
            row += QStringLiteral("<td class=\"") + cls + QStringLiteral("\">") + label(o) + QStringLiteral("</td>");
        }
        line(row + QStringLiteral("</tr>"));
    }
    line(QStringLiteral("</table></main></body></html>"));
    return h;
}

} // namespace mv::ingest
