// The destinations of an ingest run: each lane's queue and counters, and the
// writers that name, upload, verify and rewrite its files.

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/name_template.h"
#include "app/core/run_in_pool.h"
#include "app/services/explorer/explorer_entry.h"
#include "app/services/ingest/folder_transport.h"
#include "app/services/ingest/ingest_run.h"
#include "app/services/transport/remote_path.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cmath>

#include <sys/stat.h>

namespace mv::ingest {
namespace {

const QString kIngestLanesTag = QStringLiteral("ingest");
// sizeof counts the terminating NUL, so one is taken off to get the bytes the suffix adds to a
// file name.
constexpr int kSuffixBytes = int(sizeof(durable::kPartialSuffix) - 1);
// The highest number resolve() will try before it gives up: the plain name first, then " (2)" up
// to " (9999)".
constexpr int kLastCandidate = 9999;

// A failure a transport answered as Err: its message as the item's error.
class AttemptError : public std::runtime_error {
public:
    explicit AttemptError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// An exception_ptr can only be inspected by throwing it again, so the cause is rethrown and caught
// by type. Just a FileSystemError carrying EEXIST answers true; a null cause or another exception
// is false, which writer() then treats as an ordinary failed attempt.
bool isNameTaken(const std::exception_ptr &cause) {
    if (!cause)
        return false;
    try {
        std::rethrow_exception(cause);
    } catch (const FileSystemError &e) {
        return e.osCode() == EEXIST;
    } catch (...) {
        return false;
    }
}

// A settled item counts as verified only if its content was compared by digest. A match on size
// alone, or no check, leaves it out of the verified count though the item is done.
bool countsVerified(const IngestItemRecord &item) {
    return (item.state == ItemState::done || item.state == ItemState::skipped) &&
           (item.verification == VerifyMethod::blake3 || item.verification == VerifyMethod::providerHash);
}


// Blocking call, so writer() runs it in the file system pool. A failure throws and so costs the
// item one attempt.
qint64 lengthOf(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw FileSystemError(QStringLiteral("Could not read the landed copy"), path, errno);
    return st.st_size;
}

// "<stem> (<n>)<ext>" with the stem cut so the name takes the partial suffix.
QString numbered(const QString &stem, int n, const QString &ext) {
    const QString tail = QStringLiteral(" (%1)").arg(n) + ext;
    // Limits are in UTF-8 bytes, not characters. For n = 2 and ".jpg" the tail " (2).jpg" takes 8
    // bytes, and the stem gets what is left of kNameMax after those 8 and the partial suffix.
    const int room = kNameMax - kSuffixBytes - int(tail.toUtf8().size());
    QByteArray cut = stem.toUtf8();
    if (cut.size() > room) {
        // max() guards against a tail so long that room is negative, since left() with a negative
        // count would return the whole stem.
        cut = cut.left(std::max(0, room));
        // The cut may fall inside a multi-byte character: first its continuation bytes (10xxxxxx)
        // go, then the lead byte below. A multi-byte character that just fitted is dropped as
        // well, which only shortens the name; a final ASCII byte stays.
        while (!cut.isEmpty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80)
            cut.chop(1);
        if (!cut.isEmpty() && (static_cast<unsigned char>(cut.back()) & 0x80) != 0)
            cut.chop(1);
    }
    return QString::fromUtf8(cut) + tail;
}

QString extensionOf(const QString &leaf) {
    const qsizetype dot = leaf.lastIndexOf(QLatin1Char('.'));
    // A dot in first place marks a hidden file, not an extension: ".profile" has none, "a.tar.gz"
    // gives ".gz". The dot is part of the result, so stem plus extension is the whole leaf again.
    if (dot <= 0)
        return {};
    return leaf.mid(dot);
}

} // namespace

// ---------------------------------------------------------------------------------
// Lane

IngestLane::IngestLane(IngestRun &run, DestinationPlan plan, bool landing)
    : m_run(run), m_plan(std::move(plan)), m_landing(landing) {}

// A lane without a target is named by its folder, or has an empty name if the plan has neither.
QString IngestLane::name() const {
    if (m_plan.target())
        return m_plan.target()->name();
    return m_plan.folder().value_or(QString());
}

QCoro::Task<std::optional<int>> IngestLane::next() {
    // A loop, not a single check: wake() fires every waiter, and another one may have taken the
    // item by the time this one resumes. The closed flag is looked at only when the queue is
    // empty, so items queued before close() are still handed out, and nullopt means closed and
    // drained.
    while (m_queue.empty()) {
        if (m_closed)
            co_return std::nullopt;
        auto shot = std::make_shared<OneShot>();
        // Registered before suspending, so the next append() or close() finds it. The shot is
        // shared because the list and this coroutine both hold it.
        m_waiters.push_back(shot);
        auto waiting = shot->wait();
        co_await waiting;
    }
    const int idx = m_queue.front();
    m_queue.pop_front();
    co_return idx;
}

void IngestLane::append(int idx) {
    m_queue.push_back(idx);
    wake();
}

void IngestLane::close() {
    m_closed = true;
    wake();
}

void IngestLane::wake() {
    std::vector<std::shared_ptr<OneShot>> waiters;
    // The list is emptied before anything fires: a waiter that resumes, finds the queue empty and
    // waits again registers in the fresh list, not in the one being walked.
    waiters.swap(m_waiters);
    for (const auto &shot : waiters)
        shot->fire();
}

// Builds the counters from the stored items. transition() and resized() then keep them current
// step by step, so a change to what is counted here must be made there too, or the totals drift
// apart.
void IngestLane::recount() {
    m_total = m_done = m_skipped = m_failed = m_verified = 0;
    m_bytesTotal = m_bytesDone = m_bytesFailed = 0;
    m_failures.clear();
    const QList<IngestFile> &files = m_run.files();
    for (int idx = 0; idx < files.size(); ++idx) {
        // A file may have no item for this destination; it then counts in none of the lane's
        // totals.
        if (!m_run.hasItem(idx, m_plan.id()))
            continue;
        const IngestItemRecord item = m_run.item(idx, m_plan.id());
        const qint64 size = files[idx].size.value_or(0);
        ++m_total;
        m_bytesTotal += size;
        if (countsVerified(item))
            ++m_verified;
        if (qint64 *bytes = settledBytes(item.state))
            *bytes += size;
        switch (item.state) {
        case ItemState::done:
            ++m_done;
            break;
        case ItemState::skipped:
            ++m_skipped;
            break;
        case ItemState::failed:
            ++m_failed;
            m_failures.append({files[idx].name, item.error.value_or(QStringLiteral("Failed"))});
            break;
        default:
            break;
        }
    }
}

// Takes the old state out of the counters and puts the new one in; states other than done, skipped
// and failed touch none. A failed file of 500 bytes that is retried first lowers the failed count
// by one and its bytes by 500, then on success raises done by one and 500. The size must be the
// one already counted, so a changed size goes through resized().
void IngestLane::transition(const IngestItemRecord &before, const IngestItemRecord &after, const IngestFile &file) {
    const qint64 size = file.size.value_or(0);
    if (countsVerified(before))
        --m_verified;
    if (countsVerified(after))
        ++m_verified;
    auto counter = [this](ItemState state) -> int * {
        switch (state) {
        case ItemState::done:
            return &m_done;
        case ItemState::skipped:
            return &m_skipped;
        case ItemState::failed:
            return &m_failed;
        default:
            return nullptr;
        }
    };
    if (int *c = counter(before.state))
        --*c;
    if (int *c = counter(after.state))
        ++*c;
    if (qint64 *bytes = settledBytes(before.state))
        *bytes -= size;
    if (qint64 *bytes = settledBytes(after.state))
        *bytes += size;
    if (before.state == ItemState::failed) {
        m_failures.removeIf([&](const QPair<QString, QString> &f) { return f.first == file.name; });
    }
    if (after.state == ItemState::failed)
        m_failures.append({file.name, after.error.value_or(QStringLiteral("Failed"))});
}

// The delta may be negative. It goes to the total and, for a settled item, to the same byte
// counter its old size was added to, so that a later transition() subtracts the right amount.
void IngestLane::resized(qint64 delta, ItemState state) {
    m_bytesTotal += delta;
    if (qint64 *bytes = settledBytes(state))
        *bytes += delta;
}

// Where a settled file's size is counted: a file written or skipped was read, one that
// failed was not (a source that left fails the rest unread).
qint64 *IngestLane::settledBytes(ItemState state) {
    switch (state) {
    case ItemState::done:
    case ItemState::skipped:
        return &m_bytesDone;
    case ItemState::failed:
        return &m_bytesFailed;
    default:
        return nullptr;
    }
}

void IngestLane::sampleBytes(qint64 bytes) {
    const std::int64_t now = m_run.clock().now().us;
    m_samples.emplace_back(now, bytes);
    // Keeps a window of 8 seconds, in microseconds. The sample just added has age zero, so it
    // stays; after a long pause it is the only one left, and progress() gives no new rate until a
    // second arrives.
    while (m_samples.size() >= 2 && now - m_samples.front().first > 8'000'000)
        m_samples.pop_front();
}

LaneProgress IngestLane::progress() const {
    LaneProgress p;
    p.id = m_plan.id();
    p.name = name();
    p.landing = m_landing;
    p.total = m_total;
    p.done = m_done;
    p.skipped = m_skipped;
    p.failed = m_failed;
    p.verified = m_verified;
    p.bytesTotal = m_bytesTotal;
    p.bytesDone = m_bytesDone;
    p.bytesFailed = m_bytesFailed;
    // Bytes of uploads under way are added to the copy only. m_bytesDone itself moves when the
    // item settles, so the same bytes aren't kept twice.
    for (auto it = m_inFlight.cbegin(); it != m_inFlight.cend(); ++it)
        p.bytesDone += it.value();
    if (m_samples.size() >= 2) {
        const std::int64_t spanMs = (m_samples.back().first - m_samples.front().first) / 1000;
        qint64 sum = 0;
        // The first sample only marks where the span begins, as its bytes were sent before that
        // moment. Samples of 10, 20 and 20 MB at 0, 2 and 4 seconds give 40 MB over 4000 ms, a
        // rate of 10 MB per second.
        for (std::size_t i = 1; i < m_samples.size(); ++i)
            sum += m_samples[i].second;
        // Guards the division: samples less than a millisecond apart yield no rate.
        if (spanMs >= 1)
            p.rate = double(sum) * 1000.0 / double(spanMs);
    }
    p.failures = m_failures;
    return p;
}

// Reserves a path for one file of this run and returns false if it is taken already. Paths are
// compared in lower case, so "IMG_1.JPG" and "img_1.jpg" can't both be given out, as they would be
// one file on a volume that ignores case.
bool IngestLane::claim(const QString &path) {
    const QString key = path.toLower();
    if (m_claimed.contains(key))
        return false;
    m_claimed.insert(key);
    return true;
}

bool IngestLane::claimed(const QString &path) const { return m_claimed.contains(path.toLower()); }

// Must fold case just as claim() does, or the entry would not be found.
void IngestLane::release(const QString &path) { m_claimed.remove(path.toLower()); }

// Failed bytes count as passed, so a lane with failures still reaches the end: 600 done and 100
// failed of 1000 give 0.7. With no known sizes the items are counted instead, and a lane with
// nothing to do is at 1.0. The clamp covers bytes in flight that exceed the recorded size.
double LaneProgress::fraction() const {
    if (bytesTotal > 0)
        return std::clamp(double(bytesDone + bytesFailed) / double(bytesTotal), 0.0, 1.0);
    if (total > 0)
        return double(done + skipped + failed) / double(total);
    return 1.0;
}

bool LaneProgress::complete() const { return done + skipped + failed >= total; }

std::optional<std::chrono::seconds> LaneProgress::eta() const {
    const qint64 left = bytesTotal - bytesDone - bytesFailed;
    // Without a positive rate or remaining bytes there is nothing to divide, so no estimate is
    // given rather than zero or infinity.
    if (complete() || rate <= 0 || left <= 0)
        return std::nullopt;
    // Rounded up, so work that remains never shows as zero seconds: 250 bytes at 100 per second
    // give 3.
    return std::chrono::seconds(qint64(std::ceil(double(left) / rate)));
}

// ---------------------------------------------------------------------------------
// Names

QString IngestRun::relativePath(const DestinationPlan &plan, const IngestFile &file) const {
    return IngestEngine::relativePath(m_record, plan, file);
}

// Builds the wanted path from the record, plan and file alone, without looking at the destination;
// resolve() handles names already in use. It either mirrors the source folders or expands the
// organizing templates, then puts the plan's root in front.
QString IngestEngine::relativePath(const IngestJobRecord &record, const DestinationPlan &plan,
                                   const IngestFile &file) {
    QString name = NameTemplate::sanitizeSegment(file.name);
    QString folder;
    if (record.keepStructure) {
        QStringList segments;
        for (const QString &segment : file.relDir.split(QLatin1Char('/'))) {
            const QString clean = NameTemplate::sanitizeSegment(segment);
            // Empty segments are dropped, so "a//b" becomes "a/b" and a file at the top of the
            // source gets no folder.
            if (!clean.isEmpty())
                segments.append(clean);
        }
        folder = segments.join(QLatin1Char('/'));
        // A name that sanitizing emptied still keeps its extension, so the copy's type can be
        // recognised.
        if (name.isEmpty())
            name = QStringLiteral("item") + NameTemplate::sanitizeSegment(extensionOf(file.name));
    } else {
        OrganizeRules rules;
        if (plan.target())
            rules = plan.target()->organize();
        NameContext context;
        // An undated file takes the job's start, so a resume next month files it
        // where the first run did.
        const Timestamp date = file.modified.value_or(record.started);
        context.date = QDateTime::fromMSecsSinceEpoch(date.ms());
        context.isVideo = entryKindFor(file.name) == EntryKind::video;
        context.album = record.sourceName;
        context.device = record.sourceName;
        context.source = record.sourceName;
        context.filename = file.name;
        context.camera = record.sourceInfo.value(QStringLiteral("camera"));
        context.card = record.sourceInfo.value(QStringLiteral("card"));
        QString folderPattern = rules.folderTemplate();
        QString namePattern = rules.filenameTemplate();
        // A layout stored with the job overrides both of the target's templates: it decides the
        // folder, and files keep their own name.
        if (record.layout) {
            folderPattern = *record.layout;
            namePattern = QStringLiteral("{name}");
        }
        folder = NameTemplate::expand(folderPattern, context, true);
        name = NameTemplate::fileNameFor(namePattern, context);
    }
    if (name.isEmpty())
        name = QStringLiteral("item");
    // Room is left for the partial suffix, since an upload is written under the name plus that
    // suffix first.
    name = fitName(name, kSuffixBytes);
    QString path = name;
    if (!folder.isEmpty())
        path = folder + QLatin1Char('/') + name;
    const QString root = IngestEngine::sanitizedRoot(plan.root());
    if (!root.isEmpty())
        path = root + QLatin1Char('/') + path;
    return path;
}

// Decides where an item goes. A path in the answer means write there, with replace set if
// something is to be overwritten; noFreeName means fail the item; neither means skip it, with
// identical telling that an equal copy was found. A returned path is claimed in the lane, so the
// caller must release it if it gives the name up.
QCoro::Task<Resolved> IngestRun::resolve(IngestLane *lane, Transport *transport, int idx, QString local,
                                         qint64 length) {
    const IngestItemRecord current = item(idx, lane->plan().id());
    if (current.writtenPath) {
        // The name was stored before the copy took it: it is this file's only while
        // nothing else is there, or what is there is this file's own (a copy of
        // exactly its bytes). An upload cut short is in its partial, never under the
        // name, so a resume token proves nothing about the file there. Anything else
        // another job may have placed meanwhile, and the rule decides as for a new name.
        const std::optional<QString> stored = checkRemotePath(*current.writtenPath);
        // A stored path that checkRemotePath() doesn't accept is ignored, and the item gets a name
        // as if it were new.
        if (stored && !stored->isEmpty()) {
            // Claimed before the first suspension, so no other file of the lane can pick the name
            // while the destination is being asked. The result doesn't matter: on a retry the
            // claim may still stand from this file's earlier attempt.
            lane->claim(*stored);
            QCoro::Task<bool> looking = transport->exists(*stored);
            const bool there = co_await std::move(looking);
            bool ours = !there;
            // A check of this job read its own placed copy there and found it changed:
            // retrying rewrites that copy, while the name still leads to just what the
            // check found (not a file moved or copied there since).
            const auto changed = m_changedCopies.constFind({idx, lane->plan().id()});
            if (there && !ours && changed != m_changedCopies.cend()) {
                const FoundCopy found = changed.value();
                QCoro::Task<bool> checking = stillAsFound(transport, *stored, found);
                ours = co_await std::move(checking);
            }
            if (there && !ours) {
                QCoro::Task<bool> comparing = identical(transport, *stored, idx, local, length);
                ours = co_await std::move(comparing);
            }
            if (ours) {
                Resolved r;
                r.path = *stored;
                r.replace = there;
                co_return r;
            }
            // Given back before the search below. The stored name is often the base name itself,
            // and a claim left on it would make the loop pass over it without applying the
            // conflict rule.
            lane->release(*stored);
        }
    }
    const QString base = relativePath(lane->plan(), m_files[idx]);
    // Without a slash the index is -1, so dir is empty and leaf, taken from position 0, is the
    // whole path.
    const qsizetype slash = base.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash >= 0 ? base.left(slash + 1) : QString();
    const QString leaf = base.mid(slash + 1);
    const QString ext = extensionOf(leaf);
    const QString stem = leaf.left(leaf.size() - ext.size());
    for (int n = 1; n <= kLastCandidate; ++n) {
        QString candidate = base;
        if (n > 1)
            candidate = dir + numbered(stem, n, ext);
        // A name claimed within this run is passed over whatever the conflict rule says. Even with
        // overwrite, two source files that map to one name don't replace each other: the second
        // becomes " (2)".
        if (lane->claimed(candidate))
            continue;
        QCoro::Task<bool> looking = transport->exists(candidate);
        const bool there = co_await std::move(looking);
        // Asked again because exists() suspended, and another file may have claimed the name
        // meanwhile. From here to claim() nothing suspends, so check and claim are one step.
        if (lane->claimed(candidate))
            continue;
        if (!there) {
            lane->claim(candidate);
            Resolved r;
            r.path = candidate;
            co_return r;
        }
        // The conflict rule applies to the base name alone. A numbered name that is taken is
        // simply passed over for the next number.
        if (n > 1)
            continue;
        // An answer without path or noFreeName makes writer() mark the item as skipped.
        if (m_record.conflict == ConflictRule::skip)
            co_return Resolved{};
        if (m_record.conflict == ConflictRule::skipIfSame) {
            QCoro::Task<bool> comparing = identical(transport, candidate, idx, local, length);
            if (co_await std::move(comparing)) {
                Resolved r;
                r.identical = true;
                co_return r;
            }
            // Same name but other content, or a comparison that could not be made: both files are
            // kept, and this one gets a number.
            continue;
        }
        if (m_record.conflict == ConflictRule::overwrite) {
            lane->claim(base);
            Resolved r;
            r.path = base;
            r.replace = true;
            co_return r;
        }
    }
    Resolved none;
    none.noFreeName = QStringLiteral("No free name for %1").arg(base);
    co_return none;
}

// True only if a digest shows the file at path to hold the source's bytes. A missing hash, an
// inconclusive check, a match on size alone or an error all give false, so a doubtful file is
// neither skipped as equal nor replaced as this item's own.
QCoro::Task<bool> IngestRun::identical(Transport *transport, QString path, int idx, QString local, qint64 length) {
    const auto hash = m_hashes.constFind(idx);
    if (hash == m_hashes.cend())
        co_return false;
    const QString hex = hash->hex;
    std::exception_ptr error;
    try {
        VerifyInput input{Blake3Digest::parse(hex), length, std::nullopt, false};
        if (!local.isEmpty())
            input.localFile = local;
        QCoro::Task<std::optional<VerifyResult>> checking = transport->verify(path, path, input);
        const std::optional<VerifyResult> result = co_await std::move(checking);
        co_return result && result->ok && result->method != VerifyMethod::size;
    } catch (...) {
        error = std::current_exception();
    }
    Log::w(kIngestLanesTag, QStringLiteral("couldn’t compare %1 with %2: %3")
                     .arg(m_files[idx].name, path, describeIngestError(error)));
    co_return false;
}

// Tells whether the copy a check found changed is still that very file with that very content,
// which allows overwriting it. In a folder the size and inode are compared before and after the
// digest is read; for other transports the digest alone decides.
QCoro::Task<bool> IngestRun::stillAsFound(Transport *transport, QString path, FoundCopy found) {
    auto *folder = dynamic_cast<FolderTransport *>(transport);
    std::optional<FileIdentity> before;
    if (folder) {
        // A copy checked before its size and inode were kept is never rewritten.
        if (!found.size || !found.inode)
            co_return false;
        QCoro::Task<std::optional<FileIdentity>> identifying = folder->identify(path);
        before = co_await std::move(identifying);
        // An empty answer from identify() differs from any identity, so a file that can't be
        // identified is refused here too.
        if (before != FileIdentity{*found.size, *found.inode})
            co_return false;
    }
    std::exception_ptr error;
    try {
        // The found length where it is known; else the digest alone is compared.
        VerifyInput input{Blake3Digest::parse(found.hex), found.size.value_or(-1), std::nullopt, false};
        QCoro::Task<std::optional<VerifyResult>> checking = transport->verify(path, path, input);
        const std::optional<VerifyResult> result = co_await std::move(checking);
        // Compares the digest the check read, rather than relying on its ok flag. Only the read
        // side is lowered, so found.hex has to be in lower case to match.
        if (!result || result->method != VerifyMethod::blake3 || !result->detail ||
            result->detail->toLower() != found.hex)
            co_return false;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        Log::w(kIngestLanesTag, QStringLiteral("couldn’t check %1 again: %2").arg(path, describeIngestError(error)));
        co_return false;
    }
    if (!folder)
        co_return true;
    // The path could have been given to another file while the digest was read; an unchanged
    // identity ties the bytes read to the file identified before.
    QCoro::Task<std::optional<FileIdentity>> identifying = folder->identify(path);
    const std::optional<FileIdentity> after = co_await std::move(identifying);
    co_return after == before;
}

// ---------------------------------------------------------------------------------
// Writers

QCoro::Task<> IngestRun::writer(IngestLane *lane) {
    const DestinationPlan plan = lane->plan();
    const QString destId = plan.id();
    const QString destName = lane->name();
    std::unique_ptr<Transport> transport = m_engine.transportFactory()(plan);
    auto *folder = dynamic_cast<FolderTransport *>(transport.get());
    // The connection is kept from item to item and made anew only after an error closed it.
    bool connected = false;
    std::exception_ptr unexpected;
    try {
        while (true) {
            QCoro::Task<std::optional<int>> waiting = lane->next();
            const std::optional<int> next = co_await std::move(waiting);
            if (!next || m_token->cancelled())
                break;
            const int idx = *next;
            if (!m_landed.contains(idx))
                continue;
            QString landedPath;
            const IngestFile file = m_files[idx];
            std::optional<FileHash> hash;
            if (m_hashes.contains(idx))
                hash = m_hashes.value(idx);
            bool completed = false;
            bool stopped = false;
            std::exception_ptr lastError;
            // An attempt ends in an exception, which leads to the next one, or with completed set.
            // Completed means settled, not successful: a skipped item or one with no free name
            // sets it too, as a retry would change nothing.
            for (int attempt = 1; attempt <= 3 && !completed; ++attempt) {
                if (m_token->cancelled()) {
                    stopped = true;
                    break;
                }
                QCoro::Task<> pausing = waitBeforeAttempt(attempt);
                co_await std::move(pausing);
                // Checked again, since the run may have been cancelled during the pause.
                if (m_token->cancelled()) {
                    stopped = true;
                    break;
                }
                // Again each time: a landing drive pulled meanwhile is read through the
                // folder the run holds.
                landedPath = readablePath(idx);
                // A coroutine may not co_await inside a catch handler, so the exception is kept
                // here and the closing done after the try block.
                std::exception_ptr error;
                try {
                    if (!connected) {
                        // Only into the folder the job's first write here went to.
                        const auto stored = m_record.folders.constFind(destId);
                        if (folder && stored != m_record.folders.cend())
                            folder->expectFolder(*stored);
                        QCoro::Task<Result<void>> connecting = transport->connect();
                        const Result<void> c = co_await std::move(connecting);
                        if (c.isErr())
                            throw AttemptError(c.message());
                        if (folder && folder->folderIdentity()) {
                            QCoro::Task<std::optional<QString>> owning =
                                ownFolder(destId, folder->folder(), *folder->folderIdentity());
                            if (const std::optional<QString> refused = co_await std::move(owning))
                                throw AttemptError(*refused);
                            m_heldFolders[destId] = folder->heldFolder();
                        }
                        // Set only once the folder is accepted too. If ownFolder() refuses, the
                        // next attempt goes through connecting and that check again.
                        connected = true;
                    }
                    QCoro::Task<qint64> measuring =
                        runInPool(fileSystemPool(), [landedPath] { return lengthOf(landedPath); });
                    const qint64 length = co_await std::move(measuring);
                    // Counts how often a name that looked free was lost to another writer; again
                    // sends the item back to resolve() for a new one.
                    int taken = 0;
                    bool again = true;
                    while (again) {
                        again = false;
                        QCoro::Task<Resolved> resolving = resolve(lane, transport.get(), idx, landedPath, length);
                        const Resolved r = co_await std::move(resolving);
                        if (r.noFreeName) {
                            ItemChange failing;
                            failing.error = r.noFreeName;
                            QCoro::Task<> marking = set(idx, destId, ItemState::failed, failing);
                            co_await std::move(marking);
                            completed = true;
                            break;
                        }
                        if (!r.path) {
                            QCoro::Task<> marking = set(idx, destId, ItemState::skipped, skippedChange(r, hash));
                            co_await std::move(marking);
                            completed = true;
                            break;
                        }
                        const QString path = *r.path;
                        // Up to three writes under one resolved name, repeated only when the check
                        // finds a difference. An upload error leaves the loop by exception and
                        // costs an attempt instead.
                        for (int write = 1; write <= 3; ++write) {
                            ItemChange writing;
                            // Stored before the first byte is sent, so that a later attempt or a
                            // resumed job finds in resolve() which name this item had.
                            writing.writtenPath = path;
                            // Counted once per attempt: neither a rewrite after a failed check nor
                            // a second round for a lost name adds to it.
                            writing.attempt = write == 1 && taken == 0;
                            QCoro::Task<> marking = set(idx, destId, ItemState::writing, writing);
                            co_await std::move(marking);
                            UploadRequest request;
                            request.file = landedPath;
                            request.path = path;
                            request.contentType = QStringLiteral("application/octet-stream");
                            // Only the first write may continue an earlier upload. After a failed
                            // check the bytes already sent are in doubt, so a rewrite starts from
                            // the beginning.
                            if (write == 1)
                                request.resumeToken = item(idx, destId).resume;
                            request.replace = r.replace;
                            request.onResumeToken = [this, idx, destId](std::optional<QString> token) {
                                return saveResume(idx, destId, std::move(token));
                            };
                            if (hash)
                                request.blake3Hex = hash->hex;
                            ProgressCallback progress = [this, lane, idx](qint64 sent, qint64) {
                                lane->setInFlight(idx, sent);
                                push();
                            };
                            Result<QString> uploaded = Err{QString()};
                            // When the name looked free, a folder is written with uploadNew(),
                            // whose "name exists" error is handled below. Other transports, and
                            // replacements, use the plain upload.
                            if (folder && !r.replace) {
                                QCoro::Task<Result<QString>> uploading = folder->uploadNew(request, progress);
                                uploaded = co_await std::move(uploading);
                            } else {
                                QCoro::Task<Result<QString>> uploading = transport->upload(request, progress);
                                uploaded = co_await std::move(uploading);
                            }
                            lane->clearInFlight(idx);
                            if (uploaded.isErr()) {
                                if (!r.replace && isNameTaken(uploaded.cause())) {
                                    // Another writer took the name after it looked free: the
                                    // rule decides again, now that the name is there.
                                    lane->release(path);
                                    // The stored name is cleared as well as released, or the next
                                    // resolve() would take the other writer's file for a possible
                                    // copy of this item's own.
                                    ItemChange clearing;
                                    clearing.clearWrittenPath = true;
                                    QCoro::Task<> unnaming = set(idx, destId, ItemState::writing, clearing);
                                    co_await std::move(unnaming);
                                    // The first loss only picks another name; the second fails the
                                    // attempt, so two writers can't chase each other's names
                                    // without end.
                                    if (++taken >= 2)
                                        throw AttemptError(uploaded.message());
                                    again = true;
                                    break;
                                }
                                throw AttemptError(uploaded.message());
                            }
                            lane->sampleBytes(length);
                            const QString remote = uploaded.value();
                            // Without a hash there is nothing to compare with, so the item is done
                            // as soon as it is uploaded and has no verification method.
                            if (!m_record.verify || !hash) {
                                ItemChange done;
                                done.remote = remote;
                                QCoro::Task<> finishing = set(idx, destId, ItemState::done, done);
                                co_await std::move(finishing);
                                completed = true;
                                break;
                            }
                            ItemChange verifying;
                            verifying.remote = remote;
                            QCoro::Task<> checkingState = set(idx, destId, ItemState::verifying, verifying);
                            co_await std::move(checkingState);
                            VerifyInput input{Blake3Digest::parse(hash->hex), length, landedPath, plan.sizeOnly()};
                            QCoro::Task<std::optional<VerifyResult>> checking = transport->verify(path, remote, input);
                            const std::optional<VerifyResult> result = co_await std::move(checking);
                            // No result means the destination offered no check: the item is done,
                            // but with no method stored it isn't counted as verified.
                            if (!result || result->ok) {
                                ItemChange done;
                                done.remote = remote;
                                if (result) {
                                    done.verification = result->method;
                                    done.found = result->detail;
                                }
                                QCoro::Task<> finishing = set(idx, destId, ItemState::done, done);
                                co_await std::move(finishing);
                                completed = true;
                                break;
                            }
                            QString reason = QStringLiteral("Checksum differs from the source");
                            if (result->method == VerifyMethod::size)
                                reason = QStringLiteral("Size differs: %1 bytes, expected %2")
                                             .arg(result->detail.value_or(QStringLiteral("?")))
                                             .arg(length);
                            Log::w(kIngestLanesTag, QStringLiteral("%1: %2 %3 (write %4)").arg(destName, file.name, reason).arg(write));
                            // The third mismatch settles the item as failed without throwing, so
                            // the connection stays open and the outer attempts aren't used on it.
                            if (write == 3) {
                                ItemChange failing;
                                failing.error = reason + QStringLiteral(" after 3 writes");
                                failing.found = result->detail;
                                failing.remote = remote;
                                QCoro::Task<> marking = set(idx, destId, ItemState::failed, failing);
                                co_await std::move(marking);
                                completed = true;
                            }
                        }
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                if (error) {
                    // Otherwise progress() would go on counting the bytes of an upload that has
                    // ended.
                    lane->clearInFlight(idx);
                    lastError = error;
                    Log::w(kIngestLanesTag, QStringLiteral("%1: %2 failed (attempt %3): %4")
                                     .arg(destName, file.name)
                                     .arg(attempt)
                                     .arg(describeIngestError(error)));
                    // After an error the state of the connection is unknown, so the next attempt
                    // starts with a new connect().
                    QCoro::Task<> closing = transport->close();
                    co_await std::move(closing);
                    connected = false;
                }
            }
            // A cancelled item keeps the state last stored and isn't marked as failed, so its
            // written name and resume token are there for a later run.
            if (stopped)
                break;
            // All three attempts ended in an exception; the last one gives the item its message.
            if (!completed) {
                ItemChange failing;
                failing.error = describeIngestError(lastError);
                QCoro::Task<> marking = set(idx, destId, ItemState::failed, failing);
                co_await std::move(marking);
            }
            // Asked after this lane has settled its item, so the last lane to finish with a
            // spooled file is the one that drops it.
            if (m_landed.contains(idx) && m_landed.value(idx).spooled && !anyNeeds(idx)) {
                QCoro::Task<> dropping = dropSpool(idx, m_landed.value(idx).path);
                co_await std::move(dropping);
            }
        }
    } catch (...) {
        unexpected = std::current_exception();
    }
    // Reached on a normal end, on cancelling and after an unexpected exception alike, so the
    // transport is closed before the error is passed on to the caller.
    QCoro::Task<> closing = transport->close();
    co_await std::move(closing);
    if (unexpected)
        std::rethrow_exception(unexpected);
}

} // namespace mv::ingest
