/*
 * Runs the browsing of one source: it starts listings, filters and remembers their results, holds
 * the selection and folder trail, and words errors. load() replaces the current Load, announces
 * the loading state and launches run(), which stores the answer in its own Load and calls finish()
 * to show it. finish() ignores a Load that is no longer m_load, so late answers change nothing on
 * screen. Changes reach the views through changed(), after which they read the state again. The
 * last mode and sort order are shared by all browsers of the process.
 */
#include "app/state/devices/browser_state.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/platform_texts.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/iphone_wifi_backend.h"
#include "app/services/explorer/peer_backend.h"
#include "engine/method_channel.h"

#include <cerrno>

namespace mv {

namespace {

// The mode last set in any browser; a new one starts with it.
ExploreMode s_lastMode = ExploreMode::media;
// Keyed by whether the source is a phone, so phones and other sources each remember their own
// order.
std::map<bool, MediaOrder> s_lastOrder;

const QString kBrowserStateTag = QStringLiteral("devices");

} // namespace

QString label(MediaFilter filter) {
    switch (filter) {
    case MediaFilter::all:
        return QStringLiteral("All");
    case MediaFilter::photos:
        return QStringLiteral("Photos");
    case MediaFilter::videos:
        return QStringLiteral("Videos");
    case MediaFilter::raw:
        return QStringLiteral("RAW");
    }
    return {};
}

bool accepts(MediaFilter filter, const ExplorerEntry &entry) {
    switch (filter) {
    case MediaFilter::all:
        return true;
    case MediaFilter::photos:
        // RAW files count as photos too, so they appear under both the photo and the RAW filter.
        return entry.kind == EntryKind::image || entry.kind == EntryKind::raw;
    case MediaFilter::videos:
        return entry.kind == EntryKind::video;
    case MediaFilter::raw:
        return entry.kind == EntryKind::raw;
    }
    return false;
}

const QList<MediaFilter> &allMediaFilters() {
    static const QList<MediaFilter> filters{MediaFilter::all, MediaFilter::photos, MediaFilter::videos,
                                            MediaFilter::raw};
    return filters;
}

// A note blocks reading even when there is a backend. load() does nothing until both conditions
// hold.
bool isReadable(const ExplorerSource &source) { return source.backend && !source.note; }

BrowserErrorView describeBrowserError(const std::exception_ptr &error, const ExplorerSource &source) {
    BrowserErrorView view;
    try {
        // Rethrowing is the way to get at the type inside an exception_ptr. A null pointer throws
        // nothing and ends in the general view below, with no text set here.
        if (error)
            std::rethrow_exception(error);
    } catch (const PeerAuthRequired &) {
        view.kind = BrowserErrorView::Kind::password;
        view.title = QStringLiteral("%1 wants a password").arg(source.name);
        view.text = QStringLiteral("Enter the receive username and password set in Murnavelle on that device "
                                   "(Settings \u2192 Receiving).");
        view.eyebrow = QStringLiteral("Password");
        view.actionLabel = QStringLiteral("Enter password");
        view.action = BrowserErrorView::Action::askPassword;
        return view;
    } catch (const IPhoneUnreachable &e) {
        view.kind = BrowserErrorView::Kind::unreachable;
        view.title = QStringLiteral("%1 didn\u2019t answer").arg(source.name);
        view.text = e.message;
        view.eyebrow = QStringLiteral("Not answering");
        view.actionLabel = QStringLiteral("Try again");
        view.action = BrowserErrorView::Action::tryAgainFilled;
        return view;
    } catch (const PeerAccessDenied &e) {
        view.text = e.message;
        view.actionLabel = QStringLiteral("Try again");
        // One exception type covers two cases that share text and button: the device may not read
        // its own photos, or its owner has sharing switched off.
        if (e.noPhotoAccess) {
            view.kind = BrowserErrorView::Kind::noPhotoAccess;
            view.title = QStringLiteral("%1 can\u2019t see its own photos yet").arg(source.name);
            view.eyebrow = QStringLiteral("No photo access");
        } else {
            view.kind = BrowserErrorView::Kind::notShared;
            view.title = QStringLiteral("Library sharing is off");
            view.eyebrow = QStringLiteral("Not shared");
        }
        return view;
    } catch (const FileSystemError &e) {
        // Only a folder of this computer can be blocked by its permissions; a server
        // that refuses a listing reads as any other failure.
        if (source.kind == SourceKind::volume && (e.osCode() == EPERM || e.osCode() == EACCES)) {
            view.kind = BrowserErrorView::Kind::blocked;
            view.title = platform_texts::kFolderBlockedTitle.toString();
            view.text = platform_texts::kFolderBlockedText.toString();
            view.eyebrow = QStringLiteral("No access");
            view.actionLabel = QStringLiteral("Try again");
            return view;
        }
        // Sets the text alone; title, eyebrow and action come from the shared ending after the
        // handlers. The same goes for the two handlers below.
        view.text = describeError(error);
    } catch (const ChannelError &e) {
        view.text = e.message.isEmpty() ? describeError(error) : e.message;
    } catch (...) {
        view.text = describeError(error);
    }
    view.kind = BrowserErrorView::Kind::other;
    view.title = QStringLiteral("Something went wrong");
    view.eyebrow = QStringLiteral("Couldn\u2019t read it");
    view.actionLabel = QStringLiteral("Try again");
    view.action = BrowserErrorView::Action::tryAgain;
    return view;
}

UnreadableView describeUnreadable(const ExplorerSource &source) {
    UnreadableView view;
    // Saved sources are tested first, so a saved phone reads "Not connected" even if its kind is
    // wifiOnly.
    if (source.isSaved()) {
        view.eyebrow = QStringLiteral("Not connected");
        if (source.isPhone)
            view.icon = UnreadableView::Icon::phone;
        else if (source.kind == SourceKind::camera)
            view.icon = UnreadableView::Icon::camera;
        else
            view.icon = UnreadableView::Icon::card;
    } else if (source.kind == SourceKind::wifiOnly) {
        view.icon = UnreadableView::Icon::wifi;
        view.eyebrow = QStringLiteral("Wi-Fi");
    } else {
        view.icon = UnreadableView::Icon::lock;
        view.eyebrow = QStringLiteral("Waiting");
    }
    return view;
}

// One listing: it owns its result, its cancel token and its phone-scan progress, so
// a listing that ends late touches nothing of a newer one.
struct BrowserState::Load {
    // Differs for each load, which lets shown() tell whether its filtered list belongs to this
    // listing.
    int generation = 0;
    // The answer or error has arrived, though it may still be held back by the refresh floor.
    bool listed = false;
    // True from the start for an ordinary load; a refresh sets it to false until its timer fires.
    bool floorPassed = true;
    // Set by finish() alone. Until then the listing and error are kept from the accessors, even if
    // they are already stored.
    bool done = false;
    QList<ExplorerEntry> listing;
    std::exception_ptr error;
    std::shared_ptr<CancelToken> token;
    std::unique_ptr<StreamProvider<ScanProgress>> progress;
    std::shared_ptr<TimerHandle> floor;
};

BrowserState::BrowserState(ExplorerSource source, QObject *parent) : BrowserState(std::move(source), Deps(), parent) {}

BrowserState::BrowserState(ExplorerSource source, Deps deps, QObject *parent)
    : QObject(parent), m_source(std::move(source)), m_deps(std::move(deps)), m_mode(s_lastMode) {
    // Fills in only what the caller left empty, so a given scheduler or progress source stays in
    // use.
    if (!m_deps.schedule)
        m_deps.schedule = [](std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) {
            return Clock::system().schedule(delay, context, std::move(fn));
        };
    if (!m_deps.progressOf)
        m_deps.progressOf = [](const ExplorerBackend &backend) -> StreamProvider<ScanProgress>::Subscribe {
            if (const auto *wifi = dynamic_cast<const IPhoneWifiBackend *>(&backend))
                return wifi->scanProgress();
            // An empty function means that this backend reports no progress, and load() then
            // creates no stream.
            return {};
        };
    const std::optional<MediaOrder> stored = lastOrder(m_source.isPhone);
    // With no remembered order, phones start by the date added and other sources by the date
    // taken.
    m_order = stored ? *stored : (m_source.isPhone ? MediaOrder::added : MediaOrder::taken);
    // The first step is the source itself, with an empty path. Nothing here removes it, so the
    // trail has a last step to read at any time.
    m_trail = {TrailStep{QString(), m_source.name}};
    if (readable())
        load();
}

BrowserState::~BrowserState() {
    // Taken off first: a listing that ends while its token is cancelled finds no load
    // on screen to finish.
    const std::shared_ptr<Load> load = std::exchange(m_load, nullptr);
    if (load) {
        load->token->cancel();
        load->progress.reset();
        if (load->floor)
            load->floor->cancel();
    }
}

// Stops the token, the progress and the floor timer but leaves m_load in place; load() puts the
// new one there. The dropped coroutine still holds its Load and may write to it.
void BrowserState::dropLoad() {
    if (!m_load)
        return;
    m_load->token->cancel();
    m_load->progress.reset();
    if (m_load->floor)
        m_load->floor->cancel();
}

void BrowserState::setSource(ExplorerSource source) {
    const bool wasReadable = readable();
    // Holding the old backend keeps its address from being reused, so the comparison below can't
    // mistake a new backend for it.
    const std::shared_ptr<ExplorerBackend> before = m_source.backend;
    m_source = std::move(source);
    // Lists again only when the source has become readable or its backend was exchanged. A new
    // name or note alone just redraws, and a source that turns unreadable keeps its last listing.
    if (readable() && (!wasReadable || before != m_source.backend)) {
        load();
        return;
    }
    Q_EMIT changed();
}

void BrowserState::load(bool refresh) {
    if (!readable())
        return;
    dropLoad();
    auto load = std::make_shared<Load>();
    load->generation = ++m_generation;
    load->token = CancelToken::create();
    m_progress.reset();
    // The selection and its anchor belong to the old listing, so they go even when the same folder
    // is read again.
    m_selection.clear();
    m_selectedPaths.clear();
    m_anchor.reset();
    // The listing gets its own share of the backend, which keeps it alive if setSource() swaps the
    // source meanwhile.
    std::shared_ptr<ExplorerBackend> backend = m_source.backend;
    if (StreamProvider<ScanProgress>::Subscribe subscribe = m_deps.progressOf(*backend)) {
        load->progress = std::make_unique<StreamProvider<ScanProgress>>(std::move(subscribe));
        // The load owns the stream and the stream's connection owns this lambda, so a strong
        // pointer in it would form a circle that is never freed.
        std::weak_ptr<Load> weak = load;
        StreamProvider<ScanProgress> *stream = load->progress.get();
        connect(stream, &ProviderBase::changed, this, [this, weak, stream] {
            const std::shared_ptr<Load> current = weak.lock();
            // Drops reports from a load that has been replaced or whose progress has already
            // ended.
            if (!current || current != m_load || current->progress.get() != stream)
                return;
            // Waiting and error states are passed over, so the last known progress stays.
            if (const auto &state = stream->state(); state.hasValue()) {
                m_progress = *state.value;
                Q_EMIT changed();
            }
        });
        stream->state(); // starts it
    }
    // Must be set before the launch below: a listing that ends at once calls finish(), which
    // ignores any load other than m_load.
    m_load = load;
    // A refresh shows its loading state for at least kRefreshFloor. If the listing answers first,
    // the timer calls finish(); if the timer fires first, run() does. Either way it happens once.
    if (refresh) {
        load->floorPassed = false;
        std::weak_ptr<Load> weak = load;
        load->floor = m_deps.schedule(kRefreshFloor, this, [this, weak] {
            const std::shared_ptr<Load> current = weak.lock();
            if (!current)
                return;
            current->floorPassed = true;
            if (current->listed)
                finish(current);
        });
    }
    // Sent before the listing starts, so the views see the loading state ahead of any result.
    Q_EMIT changed();
    launch(run(QPointer<BrowserState>(this), load, std::move(backend), m_mode, folder(), refresh), kBrowserStateTag);
}

// Takes the mode, folder and backend as values, because the browser may move on while the listing
// is awaited. The QPointer tells afterwards whether the browser still exists.
QCoro::Task<> BrowserState::run(QPointer<BrowserState> self, std::shared_ptr<Load> load,
                                std::shared_ptr<ExplorerBackend> backend, ExploreMode mode, QString folder,
                                bool refresh) {
    Q_UNUSED(refresh);
    QList<ExplorerEntry> entries;
    std::exception_ptr error;
    try {
        if (mode == ExploreMode::media) {
            QCoro::Task<QList<ExplorerEntry>> listing = backend->media(load->token);
            entries = co_await std::move(listing);
        } else {
            QCoro::Task<QList<ExplorerEntry>> listing = backend->list(folder, load->token);
            entries = co_await std::move(listing);
        }
    } catch (...) {
        // Errors, a cancelled listing's among them, are kept as a result instead of leaving the
        // coroutine; error() hands them out once the load is done.
        error = std::current_exception();
    }
    // The browser went meanwhile: nobody is left to show the answer.
    if (!self)
        co_return;
    // Written to this call's own Load even when a newer one is on screen; finish() sorts out which
    // counts.
    load->listing = std::move(entries);
    load->error = error;
    load->listed = true;
    if (load->floorPassed)
        self->finish(load);
}

void BrowserState::finish(const std::shared_ptr<Load> &load) {
    // Its own progress ends with it, whether it is still the one on screen or not.
    load->progress.reset();
    // A newer load has taken over, so this result is neither shown nor announced.
    if (load != m_load)
        return;
    load->done = true;
    Q_EMIT changed();
}

bool BrowserState::loading() const { return m_load && !m_load->done; }

bool BrowserState::completed() const { return m_load && m_load->done; }

// Stays null during loading, also when a refresh has already failed but its floor hasn't passed.
std::exception_ptr BrowserState::error() const { return m_load && m_load->done ? m_load->error : nullptr; }

std::shared_ptr<CancelToken> BrowserState::loadToken() const { return m_load ? m_load->token : nullptr; }

bool BrowserState::progressWatched() const { return m_load && m_load->progress; }

const QList<ExplorerEntry> &BrowserState::listing() const {
    // An object that outlives the call, since a reference is returned. It answers while loading
    // and after an error, so callers needn't check first.
    static const QList<ExplorerEntry> none;
    if (!m_load || !m_load->done || m_load->error)
        return none;
    return m_load->listing;
}

const QList<ExplorerEntry> &BrowserState::shown() const {
    static const QList<ExplorerEntry> none;
    if (!m_load || !m_load->done || m_load->error)
        return none;
    // Reuses the filtered list while both the load and the filter are the same; callers such as
    // revealToken() and selectAll() can ask often without filtering anew.
    if (m_shownGeneration == m_load->generation && m_shownFilter == m_filter)
        return m_shown;
    m_shownGeneration = m_load->generation;
    m_shownFilter = m_filter;
    // Folder mode shows the listing whole, whatever filter is set, so folders don't vanish from
    // it.
    if (m_mode == ExploreMode::folders || m_filter == MediaFilter::all) {
        m_shown = m_load->listing;
    } else {
        m_shown.clear();
        for (const ExplorerEntry &entry : m_load->listing)
            if (accepts(m_filter, entry))
                m_shown.append(entry);
    }
    return m_shown;
}

RevealToken BrowserState::revealToken() const {
    // The count is taken after filtering, so it changes with the filter and is 0 while a listing
    // runs.
    return RevealToken{m_source.id, m_mode, folder(), static_cast<int>(shown().size())};
}

QString BrowserState::loadingLabel() const {
    if (m_mode == ExploreMode::media)
        return QStringLiteral("Finding photos and videos");
    return QStringLiteral("Reading ") + m_trail.last().label;
}

void BrowserState::setMode(ExploreMode mode) {
    if (mode == m_mode)
        return;
    // Remembered for the next browser before this one lists again.
    s_lastMode = mode;
    m_mode = mode;
    load();
}

void BrowserState::setOrder(MediaOrder order) {
    // No new listing is needed for another order: the entries are the same and the views sort them
    // on changed().
    m_order = order;
    s_lastOrder[m_source.isPhone] = order;
    Q_EMIT changed();
}

void BrowserState::setFilter(MediaFilter filter) {
    m_filter = filter;
    // Entries the new filter hides leave the selection, so nothing unseen stays chosen. The list
    // and the path set are trimmed in the same pass to keep them matched.
    QList<ExplorerEntry> kept;
    for (const ExplorerEntry &entry : std::as_const(m_selection))
        if (accepts(filter, entry))
            kept.append(entry);
        else
            m_selectedPaths.remove(entry.path);
    m_selection = std::move(kept);
    Q_EMIT changed();
}

void BrowserState::open(const ExplorerEntry &folder) {
    // The step goes on the trail before load(), which reads the folder to list from the browser's
    // state.
    m_trail.append(TrailStep{folder.path, folder.name});
    load();
}

void BrowserState::jumpTo(int index) {
    // The last step is where the browser already is, so it is ignored like an index out of range.
    // With three steps, 0 and 1 are accepted.
    if (index < 0 || index >= m_trail.size() - 1)
        return;
    // Keeps the chosen step and those before it: index 1 of four steps leaves two.
    m_trail = m_trail.mid(0, index + 1);
    load();
}

void BrowserState::select(const ExplorerEntry &entry) {
    if (m_selectedPaths.contains(entry.path))
        return;
    m_selectedPaths.insert(entry.path);
    m_selection.append(entry);
    Q_EMIT changed();
}

void BrowserState::deselect(const ExplorerEntry &entry) {
    if (!m_selectedPaths.remove(entry.path))
        return;
    m_selection.removeIf([&](const ExplorerEntry &e) { return e.path == entry.path; });
    Q_EMIT changed();
}

void BrowserState::selectAll() {
    // During loading or after an error there is no listing to select from, so no change is
    // announced either.
    if (!completed() || error())
        return;
    // Takes what the filter shows and skips paths already chosen. One signal follows for the whole
    // batch, where calling select() would send one per entry.
    for (const ExplorerEntry &entry : shown())
        if (!m_selectedPaths.contains(entry.path)) {
            m_selectedPaths.insert(entry.path);
            m_selection.append(entry);
        }
    Q_EMIT changed();
}

void BrowserState::clearSelection() {
    if (m_selection.isEmpty())
        return;
    m_selection.clear();
    m_selectedPaths.clear();
    Q_EMIT changed();
}

// A copy for functions that return a changed EntrySelection; the result comes back through
// setSelection().
EntrySelection BrowserState::selectionState() const {
    EntrySelection s;
    s.entries = m_selection;
    s.paths = m_selectedPaths;
    s.anchor = m_anchor;
    return s;
}

void BrowserState::setSelection(const EntrySelection &selection) {
    // Compares paths and sizes but not the order of the entries, so a mere reordering counts as no
    // change.
    const bool same = selection.anchor == m_anchor && selection.entries.size() == m_selection.size() &&
                      selection.paths == m_selectedPaths;
    // Stored ahead of the early return. In this method a moved anchor is announced like any other
    // difference, because it is part of the comparison above.
    m_anchor = selection.anchor;
    if (same)
        return;
    m_selection = selection.entries;
    m_selectedPaths = selection.paths;
    Q_EMIT changed();
}

ExploreMode BrowserState::lastMode() { return s_lastMode; }

std::optional<MediaOrder> BrowserState::lastOrder(bool phone) {
    const auto found = s_lastOrder.find(phone);
    // Tells "never set" apart from a stored order, so the constructor can choose its own default.
    if (found == s_lastOrder.end())
        return std::nullopt;
    return found->second;
}

// Clears what new browsers start from. Existing ones keep their mode and order, which they copied
// when they were made.
void BrowserState::resetShared() {
    s_lastMode = ExploreMode::media;
    s_lastOrder.clear();
}

} // namespace mv
