/*
 * Loads an album in pages of fixed size and keeps the flat asset list and its day groups in step.
 * open() runs openTask() for the count, the sent ids and page 0; loadMore() runs pageTask() for
 * the page in m_page. The flags m_loading, m_opened and m_endReached, together with the error
 * text, decide which call may start work. Both tasks work on local copies while they wait and
 * check that the pager still exists before they store a result. Reading all or the unsent assets
 * goes beside the paging and changes none of its state.
 */
#include "app/state/albums/album_pager.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>
#include <limits>
#include <optional>

namespace mv {
namespace {

const QString kAlbumPagerTag = QStringLiteral("media");

// One read to the end of the album: a count first would walk it twice.
QCoro::Task<photolib::AssetList> readAll(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album) {
    QCoro::Task<photolib::AssetList> reading = library->assetRange(album, 0, std::numeric_limits<qint64>::max());
    photolib::AssetList all = co_await std::move(reading);
    co_return all;
}

// Everything comes by value, so the work goes on unharmed if the pager is destroyed meanwhile. A
// complete list is filtered without asking the library again.
QCoro::Task<photolib::AssetList> readUnsent(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album,
                                            photolib::AssetList loaded, bool complete, IdSet sent) {
    photolib::AssetList all;
    if (complete) {
        all = loaded;
    } else {
        QCoro::Task<photolib::AssetList> reading = readAll(library, album);
        all = co_await std::move(reading);
    }
    all.removeIf([&sent](const photolib::AssetPtr &asset) { return sent.contains(asset->id); });
    co_return all;
}

} // namespace

AlbumPager::AlbumPager(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album,
                       SentIdsReader sentIds, QObject *parent)
    : QObject(parent), m_library(std::move(library)), m_album(std::move(album)), m_readSentIds(std::move(sentIds)) {}

void AlbumPager::open() {
    if (m_loading || m_opened)
        return;
    // Set before the signal and the launch, so a slot that calls open() or loadMore() in response
    // to changed() is turned away.
    m_loading = true;
    m_error.clear();
    Q_EMIT changed();
    launch(openTask(), kAlbumPagerTag);
}

void AlbumPager::loadMore() {
    if (m_loading || m_endReached || !m_opened || !m_error.isEmpty())
        return;
    m_loading = true;
    Q_EMIT changed();
    launch(pageTask(), kAlbumPagerTag);
}

void AlbumPager::retry() {
    if (m_loading || m_error.isEmpty())
        return;
    // Cleared first because loadMore() refuses to run while an error stands. m_page did not move
    // on failure, so the same page is asked for again.
    m_error.clear();
    if (!m_opened)
        open();
    else
        loadMore();
}

QCoro::Task<> AlbumPager::openTask() {
    QPointer<AlbumPager> self(this);
    std::shared_ptr<photolib::PhotoLibrary> library = m_library;
    const photolib::Album album = m_album;
    SentIdsReader readSent = m_readSentIds;
    qint64 total = 0;
    IdSet sent;
    photolib::AssetList first;
    std::exception_ptr error;
    try {
        // The sent records are read while the album is counted and its first page read.
        std::optional<QCoro::Task<IdSet>> readingSent;
        // A QCoro task starts running when it is called, so this read is under way before it is
        // awaited further down.
        if (readSent)
            readingSent.emplace(readSent());
        QCoro::Task<qint64> counting = library->assetCount(album);
        total = co_await std::move(counting);
        QCoro::Task<photolib::AssetList> reading = library->assetPage(album, 0, kPageSize);
        first = co_await std::move(reading);
        // Without a reader there is nothing left to wait for, and the page goes straight into the
        // list. A slot may destroy the pager during the signal, so no member is touched after it
        // until `self` is checked again.
        if (readingSent && self) {
            // The pictures of the first frame can be read while the sent ids are.
            m_firstPage = first;
            Q_EMIT firstPageRead();
        }
        if (readingSent) {
            QCoro::Task<IdSet> waiting = std::move(*readingSent);
            sent = co_await std::move(waiting);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    m_loading = false;
    // Emptied on success and failure alike; on success the same assets enter the main list below.
    m_firstPage.clear();
    if (error) {
        fail(QStringLiteral("Could not open album"), error);
        co_return;
    }
    m_total = std::max<qint64>(0, total);
    m_sentIds = std::move(sent);
    m_opened = true;
    append(first);
    m_page = 1;
    // A page that is not full marks the end; the total is not consulted. 250 assets come as 120,
    // 120 and 10, while 240 need a third, empty page to find the end.
    if (first.size() < kPageSize)
        m_endReached = true;
    Q_EMIT changed();
}

QCoro::Task<> AlbumPager::pageTask() {
    QPointer<AlbumPager> self(this);
    std::shared_ptr<photolib::PhotoLibrary> library = m_library;
    const photolib::Album album = m_album;
    const qint64 page = m_page;
    photolib::AssetList answer;
    std::exception_ptr error;
    try {
        QCoro::Task<photolib::AssetList> reading = library->assetPage(album, page, kPageSize);
        answer = co_await std::move(reading);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    m_loading = false;
    if (error) {
        fail(QStringLiteral("Could not load page %1 of album").arg(page), error);
        co_return;
    }
    append(answer);
    // Advanced after success alone, so a failed page keeps its number. The size test below counts
    // null entries too, so skipping them in append() does not end the album early.
    ++m_page;
    if (answer.size() < kPageSize)
        m_endReached = true;
    Q_EMIT changed();
}

// Callers clear m_loading first, so a slot reacting to changed() can call retry() at once. The
// stored text also blocks loadMore() until then.
void AlbumPager::fail(const QString &what, const std::exception_ptr &error) {
    m_error = describeError(error);
    Log::w(kAlbumPagerTag, QStringLiteral("%1 %2: %3").arg(what, m_album.name, m_error));
    Q_EMIT changed();
}

void AlbumPager::append(const photolib::AssetList &page) {
    // Must come before the assets are appended: the list's present size is the index of the first
    // new one.
    groupInto(m_groups, m_assets.size(), page);
    for (const photolib::AssetPtr &asset : page) {
        if (asset)
            m_assets.append(asset);
    }
}

void AlbumPager::groupInto(QList<DayGroup> &groups, qsizetype first, const photolib::AssetList &page) {
    qsizetype at = first;
    for (const photolib::AssetPtr &asset : page) {
        if (!asset)
            continue;
        const QDate day = dayOf(*asset);
        // Compares with the last group alone, so a day split across two pages stays one group. If
        // that group holds 20 assets from index 100, a page at 120 with two of the same day and
        // one of another makes it 22 and starts a new group at 122.
        if (!groups.isEmpty() && groups.last().day == day)
            ++groups.last().count;
        else
            groups.append(DayGroup{day, at, 1});
        ++at;
    }
}

QDateTime takenAt(const photolib::Asset &asset) {
    return QDateTime::fromSecsSinceEpoch(asset.createdSeconds()).toLocalTime();
}

QDate AlbumPager::dayOf(const photolib::Asset &asset) { return takenAt(asset).date(); }

// At width 1000, density 3 gives 1000 / 260 = 3 columns, density 4 gives 5 and density 5 gives 7.
// At 640 with density 3 just 2 cells fit, and the maximum keeps it at 3.
int AlbumPager::columnsFor(int width, int density) {
    if (width < 640)
        return density;
    int cell = 130;
    if (density == 3)
        cell = 260;
    else if (density == 4)
        cell = 190;
    return std::max(density, width / cell);
}

QCoro::Task<photolib::AssetList> AlbumPager::allAssets() {
    if (m_endReached) {
        photolib::AssetList loaded = m_assets;
        co_return loaded;
    }
    QCoro::Task<photolib::AssetList> reading = readAll(m_library, m_album);
    photolib::AssetList all = co_await std::move(reading);
    co_return all;
}

QCoro::Task<photolib::AssetList> AlbumPager::newAssets() {
    // The sent ids are those read at opening, and the set is empty until then, so before that
    // nothing is filtered out.
    QCoro::Task<photolib::AssetList> reading = readUnsent(m_library, m_album, m_assets, m_endReached, m_sentIds);
    photolib::AssetList unsent = co_await std::move(reading);
    co_return unsent;
}

} // namespace mv
