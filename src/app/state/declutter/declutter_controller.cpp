/*
 * Runs declutter scans, deletes assets and records marks, and keeps one published result in step
 * with all three. A scan hides the result and sets it aside; at the end the new result, or the
 * earlier one if there is no new one, is published less the ids handled meanwhile. Deletes and
 * marks both end in shrink, which works on a pool thread and starts over if the state changed
 * under it. The controller can go while a coroutine waits, which is why scan and shrink test a
 * QPointer after waiting. Saved summaries are read back by a separate provider.
 */
#include "app/state/declutter/declutter_controller.h"

#include "app/core/channels.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/data/db/app_database.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/media/media_library.h"
#include "app/state/common/app_providers.h"
#include "clock/clock.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <tuple>
#include <utility>

namespace mv {

using declutter::DeclutterNoAccess;
using declutter::DeclutterProgress;
using declutter::DeclutterResult;
using declutter::DeclutterScanner;

namespace {
const QString kDeclutterControllerTag = QStringLiteral("declutter");

// What a main file is now: its size and change time (which any rewrite moves, even
// one that puts the old modification time back).
struct FileNow {
    qint64 size = 0;
    // Nanoseconds since the epoch, the unit the scan's start time is compared in.
    qint64 changedNs = 0;
};

// The files of `files` (key, path) as they are on the disk, not as the library's
// index last saw them; none for a file that is gone or not a regular file. A path
// that is a link is the library's stand-in for a name Qt cannot spell: its target is
// looked at, without following further.
template <typename Key> QHash<Key, FileNow> filesNow(const QList<std::pair<Key, QString>> &files) {
    QHash<Key, FileNow> out;
    for (const auto &[key, path] : files) {
        QByteArray native = QFile::encodeName(path);
        struct stat st {};
        // A key missing from the answer is how callers learn that a file could not be looked at.
        if (::lstat(native.constData(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(native.constData(), target, sizeof target);
            // A target that fills the buffer may have been cut short, so it counts as unreadable.
            if (n <= 0 || n >= ssize_t(sizeof target))
                continue;
            // readlink writes no terminating zero, so the length has to be given.
            native = QByteArray(target, n);
            // lstat again, not stat: a link that leads to another link then fails the regular file
            // test below and is left out.
            if (::lstat(native.constData(), &st) != 0)
                continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
        out.insert(key, FileNow{qint64(st.st_size), qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec});
    }
    return out;
}

} // namespace

QString DeclutterState::errorText() const { return error ? describeError(error) : QString(); }

bool DeclutterState::noAccess() const {
    if (!error)
        return false;
    // An exception_ptr does not tell its type, so it is thrown again here and caught by type.
    try {
        std::rethrow_exception(error);
    } catch (const DeclutterNoAccess &) {
        return true;
    } catch (...) {
        return false;
    }
}

// A null `clock` means the system clock; saveSummary takes its time from it.
DeclutterController::DeclutterController(ProviderContainer &container, MediaLibrary &library, AppDatabase &database,
                                         PreferenceStore preferences, BinaryMessenger *messenger, Clock *clock,
                                         QObject *parent)
    : StateHolder<DeclutterState>(DeclutterState{}, parent), m_container(container), m_library(library),
      m_database(database), m_preferences(std::move(preferences)), m_clock(clock ? clock : &Clock::system()),
      m_scanner(std::make_unique<DeclutterScanner>(library, database, messenger)) {}

// A scan still running shares the token, so it can see the cancel after the controller is gone.
DeclutterController::~DeclutterController() {
    if (m_token)
        m_token->cancel();
}

// Counts each published state, progress reports included, so that shrink can tell whether the
// result it started from is still the current one.
void DeclutterController::publishState(DeclutterState state) {
    ++m_generation;
    publish(std::move(state));
}

QCoro::Task<> DeclutterController::scan() {
    if (state().scanning)
        co_return;
    // A fresh token for each scan: a cancel meant for an earlier one cannot stop this one.
    const std::shared_ptr<CancelToken> token = CancelToken::create();
    m_token = token;
    // Must come before the publish below, which drops the result from the state. deleteAssets also
    // reads it while the scan runs.
    m_remembered = state().result;
    m_handled.clear();
    publishState(DeclutterState{true, std::nullopt, std::nullopt, nullptr});

    QPointer<DeclutterController> self(this);
    DeclutterScanner::Progress progress = [self, token](const DeclutterProgress &p) {
        // Reports that arrive after a cancel are dropped here, even if the scanner has not stopped
        // yet.
        if (token->cancelled() || !self)
            return;
        self->publishState(DeclutterState{true, p, std::nullopt, nullptr});
    };
    std::optional<DeclutterResult> result;
    std::exception_ptr failure;
    try {
        QCoro::Task<DeclutterResult> scanning = m_scanner->scan(token, std::move(progress));
        // Stays empty when the scan is cancelled or fails; the Cancelled handler has to precede
        // the general one, or a cancel would be shown as an error.
        result = co_await std::move(scanning);
    } catch (const DeclutterScanner::Cancelled &) {
        // The result from before the scan comes back, without an error.
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        Log::w(kDeclutterControllerTag, QStringLiteral("scan failed: ") + describeError(failure));

    // What was deleted or marked while the scan ran stays away, from the new result or
    // from the one before it; ids handled while this is worked out are taken too.
    std::optional<DeclutterResult> shown = m_remembered;
    if (result)
        shown = result;
    QSet<QString> applied;
    // Say a was deleted during the scan and b is marked while a is being taken out: the first
    // round applies {a}, the second finds {b} pending, the third finds nothing and stops. Nothing
    // waits between that last look and the publish, so no id can slip in unseen.
    while (shown) {
        const QSet<QString> pending = m_handled - applied;
        if (pending.isEmpty())
            break;
        QCoro::Task<DeclutterResult> shrinking = without(*shown, pending);
        DeclutterResult shrunk = co_await std::move(shrinking);
        if (!self)
            co_return;
        shown = shrunk;
        applied.unite(pending);
    }
    m_handled.clear();
    m_remembered.reset();
    // After a failure the earlier result and the error are published together, so the user keeps
    // the old lists.
    publishState(DeclutterState{false, std::nullopt, shown, failure});
    // A new result always has its summary saved; the one from before only when it shrank.
    if (shown && (result || !applied.isEmpty())) {
        QCoro::Task<> saving = saveSummary(*shown);
        co_await std::move(saving);
    }
}

void DeclutterController::cancel() {
    // Only sets the token; the state stays at scanning until scan() itself ends and publishes.
    if (m_token)
        m_token->cancel();
}

QCoro::Task<DeclutterResult> DeclutterController::without(DeclutterResult result, QSet<QString> ids) {
    // The worker gets its own copies and no member is used, so the work does not depend on the
    // controller staying alive. The lists are worked out after the ids are gone, from what is
    // left.
    QCoro::Task<DeclutterResult> working = runInPool(*QThreadPool::globalInstance(), [result, ids] {
        DeclutterResult shrunk = result.without(ids);
        declutter::workOutLists(shrunk);
        return shrunk;
    });
    DeclutterResult shrunk = co_await std::move(working);
    co_return shrunk;
}

QCoro::Task<> DeclutterController::shrink(QSet<QString> ids) {
    QPointer<DeclutterController> self(this);
    if (state().scanning) {
        // The scan publishes its result (or the one from before it) without these.
        m_handled.unite(ids);
        co_return;
    }
    // Work on a worker, then publish unless the state moved on meanwhile; then again.
    for (;;) {
        if (!self || state().scanning || !state().result)
            co_return;
        // Two shrinks may start from the same generation, say 7. The first to finish publishes and
        // makes it 8; the other sees the difference and works again from the newer result, so both
        // sets of ids end up removed.
        const std::uint64_t generation = m_generation;
        QCoro::Task<DeclutterResult> shrinking = without(*state().result, ids);
        DeclutterResult shrunk = co_await std::move(shrinking);
        if (!self)
            co_return;
        if (state().scanning) {
            // A scan began during the work. The nested call sees it and adds the ids to m_handled,
            // as the shrunk list is no longer the one to publish.
            QCoro::Task<> again = shrink(ids);
            co_await std::move(again);
            co_return;
        }
        if (generation != m_generation)
            continue;
        // Publishing without an error also clears the message of an earlier failed scan.
        publishState(DeclutterState{false, std::nullopt, shrunk, nullptr});
        QCoro::Task<> saving = saveSummary(shrunk);
        co_await std::move(saving);
        co_return;
    }
}

// Drops repeated ids, leaves out files that changed since the scan, deletes the rest, then updates
// the database, the result and the albums for those that went. For [b, a, b] the work is done on
// [b, a], and the answer keeps that order.
QCoro::Task<QStringList> DeclutterController::deleteAssets(QStringList given) {
    QStringList ids;
    QSet<QString> unique;
    for (const QString &id : given) {
        if (!unique.contains(id)) {
            unique.insert(id);
            ids.append(id);
        }
    }
    if (ids.isEmpty())
        co_return QStringList{};
    QPointer<DeclutterController> self(this);

    // An id names a path here: a file rewritten since the scan, or a new photo saved
    // under a trashed one's name, is not what the user chose. Those are left alone.
    std::optional<DeclutterResult> known = state().result;
    // The published state has no result during a scan, so the files are checked against the one
    // set aside.
    if (state().scanning)
        known = m_remembered;
    QStringList toDelete;
    if (known) {
        QStringList inResult;
        for (const QString &id : ids) {
            if (known->assets().contains(id))
                inResult.append(id);
        }
        // The files themselves are looked at: the library's index may not have seen a
        // rewrite yet.
        QHash<QString, FileNow> now;
        QSet<QString> companionsChanged;
        if (!inResult.isEmpty()) {
            std::shared_ptr<photolib::PhotoLibrary> library = m_library.libraryPtr();
            QCoro::Task<QList<QList<photolib::AssetResource>>> reading = library->resourcesOfEach(inResult);
            const QList<QList<photolib::AssetResource>> found = co_await std::move(reading);
            QList<std::pair<QString, QString>> mains;
            QList<std::pair<QString, QString>> companions; // the other files the delete takes
            // Entry i of the answer belongs to id i. An id without a main file here gets no entry
            // in `now` and is not deleted below.
            for (qsizetype i = 0; i < inResult.size(); ++i) {
                for (const photolib::AssetResource &r : found.value(i)) {
                    if (r.kind == photolib::AssetResource::Kind::main)
                        mains.append({inResult[i], r.path});
                    else
                        companions.append({inResult[i], r.path});
                }
            }
            QCoro::Task<std::pair<QHash<QString, FileNow>, QSet<QString>>> looking =
                runInPool(*QThreadPool::globalInstance(), [mains, companions, startedNs = known->startedNs()] {
                    // An asset whose RAW, video or sidecar is gone, or was changed after
                    // the scan began, is not the one the user chose.
                    QSet<QString> changed;
                    if (startedNs > 0) {
                        // Keyed by position, not by id: an asset can have several companions, and
                        // under one key the last would hide the others.
                        QList<std::pair<qsizetype, QString>> keyed;
                        for (qsizetype i = 0; i < companions.size(); ++i)
                            keyed.append({i, companions[i].second});
                        const QHash<qsizetype, FileNow> seen = filesNow(keyed);
                        for (qsizetype i = 0; i < companions.size(); ++i) {
                            const auto file = seen.constFind(i);
                            // A change at the very start time still passes: with a start of 100,
                            // 100 is kept as unchanged and 101 is not.
                            if (file == seen.cend() || file->changedNs > startedNs)
                                changed.insert(companions[i].first);
                        }
                    }
                    return std::pair{filesNow(mains), changed};
                });
            std::tie(now, companionsChanged) = co_await std::move(looking);
        }
        for (const QString &id : ids) {
            const photolib::AssetPtr *before = known->assets().find(id);
            if (!before || !*before) {
                toDelete.append(id); // not in the result: goes as given
                continue;
            }
            const auto after = now.constFind(id);
            // Any difference counts, not just a later time: a file replaced by one with an older
            // change time is left alone too.
            if (after == now.cend() || after->size != (*before)->fileSize || after->changedNs != (*before)->changedNs ||
                companionsChanged.contains(id)) {
                Log::i(kDeclutterControllerTag, QStringLiteral("not deleted, changed since the scan: ") + id);
                continue;
            }
            toDelete.append(id);
        }
    } else {
        // Without a result there is nothing to compare with, so the ids go as given.
        toDelete = ids;
    }
    if (toDelete.isEmpty())
        co_return QStringList{};

    // If this throws, neither the database nor the published result has been touched yet.
    QCoro::Task<QStringList> deleting = m_library.deleteAssets(toDelete);
    const QStringList deletedList = co_await std::move(deleting);
    const QSet<QString> deleted(deletedList.begin(), deletedList.end());
    QStringList answer;
    // Built from the given ids, so the answer follows their order whatever order the library used.
    for (const QString &id : ids) {
        if (deleted.contains(id))
            answer.append(id);
    }
    // The files are gone even if the controller is too, so the caller still gets the answer.
    if (answer.isEmpty() || !self)
        co_return answer;
    const QSet<QString> gone(answer.begin(), answer.end());
    QCoro::Task<> forgetting = m_database.forgetAssets(gone);
    co_await std::move(forgetting);
    if (!self)
        co_return answer;
    QCoro::Task<> shrinking = shrink(gone);
    co_await std::move(shrinking);
    if (self && m_container.exists(&albumsProvider))
        m_container.read(albumsProvider).invalidate();
    co_return answer;
}

QCoro::Task<> DeclutterController::notClutter(QSet<QString> ids) {
    if (ids.isEmpty())
        co_return;
    QPointer<DeclutterController> self(this);
    // The mark is stored before the result shrinks: if storing fails, the caller gets the error
    // and the ids stay on screen.
    QCoro::Task<> marking = m_database.markNotClutter(ids);
    co_await std::move(marking);
    if (!self)
        co_return;
    QCoro::Task<> shrinking = shrink(ids);
    co_await std::move(shrinking);
}

QCoro::Task<> DeclutterController::saveSummary(DeclutterResult result) {
    QPointer<DeclutterController> self(this);
    // The store is copied and both values are worked out before the first wait, so the second
    // write needs nothing from the controller.
    const PreferenceStore preferences = m_preferences;
    const std::int64_t bytes = result.reclaimableBytes();
    const std::int64_t at = m_clock->now().ms();
    std::exception_ptr failure;
    try {
        QCoro::Task<> writingBytes = preferences.setInt(QString::fromLatin1(kBytesKey), bytes);
        co_await std::move(writingBytes);
        QCoro::Task<> writingAt = preferences.setInt(QString::fromLatin1(kAtKey), at);
        co_await std::move(writingAt);
    } catch (...) {
        // A failed save is only logged; the scan or delete that led here still completes normally.
        failure = std::current_exception();
    }
    if (failure)
        Log::w(kDeclutterControllerTag, QStringLiteral("could not save the summary: ") + describeError(failure));
    if (self && m_container.exists(&declutterSummaryProvider))
        m_container.read(declutterSummaryProvider).invalidate();
}

std::unique_ptr<FutureProvider<std::optional<DeclutterSummary>>> makeDeclutterSummaryProvider(PreferenceStore preferences) {
    return std::make_unique<FutureProvider<std::optional<DeclutterSummary>>>(
        [preferences]() -> QCoro::Task<std::optional<DeclutterSummary>> {
            // The store is passed as a parameter because a coroutine keeps its parameters in its
            // own frame, while a lambda's captures live only as long as the lambda object.
            return [](PreferenceStore store) -> QCoro::Task<std::optional<DeclutterSummary>> {
                QCoro::Task<std::optional<qint64>> readingBytes =
                    store.getInt(QString::fromLatin1(DeclutterController::kBytesKey));
                const std::optional<qint64> bytes = co_await std::move(readingBytes);
                QCoro::Task<std::optional<qint64>> readingAt = store.getInt(QString::fromLatin1(DeclutterController::kAtKey));
                const std::optional<qint64> at = co_await std::move(readingAt);
                // The time is read only to see that it is there; the summary carries just the
                // bytes.
                if (!bytes || !at)
                    co_return std::nullopt;
                co_return DeclutterSummary{*bytes};
            }(preferences);
        });
}

// No clock is given, so the controller uses the system one.
const Provider<DeclutterController> declutterProvider{[](ProviderContainer &container) {
    return std::make_unique<DeclutterController>(container, MediaLibrary::instance(), AppDatabase::instance(),
                                                 PreferenceStore(), appMessenger());
}};

const Provider<FutureProvider<std::optional<DeclutterSummary>>> declutterSummaryProvider{
    [](ProviderContainer &) { return makeDeclutterSummaryProvider(PreferenceStore()); }};

} // namespace mv
