#pragma once

#include "app/data/db/id_set.h"
#include "photolib/photo_library.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QSet>

#include <functional>
#include <memory>

namespace mv {

// The loaded assets of one day, in loaded order: `count` assets from index `first`
// of the pager's list.
struct DayGroup {
    QDate day;
    qsizetype first = 0;
    qsizetype count = 0;
    friend bool operator==(const DayGroup &, const DayGroup &) = default;
};

// When an asset was taken, in local time; an absent creation time counts as 0 seconds
// since the epoch, so the grid's day headers and the viewer's details agree.
QDateTime takenAt(const photolib::Asset &asset);

// One album read page by page for the grid: the assets loaded so far, the album's
// total and the sent ids (both read once at opening), and the day groups, extended
// as pages arrive. One page request at a time; a failure clears the request, keeps
// what was loaded and waits for `retry`. A page answering after the pager is gone is
// dropped.
class AlbumPager : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPageSize = 120;
    using SentIdsReader = std::function<QCoro::Task<IdSet>()>;

    AlbumPager(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album, SentIdsReader sentIds = {},
               QObject *parent = nullptr);

    // Reads the count and the sent ids, then the first page.
    void open();
    // Asks for the next page unless one is under way, the end is reached, the opening
    // has not finished or the last request failed.
    void loadMore();
    // After a failure: the opening again, or the page that failed.
    void retry();

    const photolib::Album &album() const { return m_album; }
    // A copy is an immutable snapshot of the list as it stands.
    const photolib::AssetList &assets() const { return m_assets; }
    qint64 total() const { return m_total; }
    qint64 nextPage() const { return m_page; }
    bool opened() const { return m_opened; }
    bool loading() const { return m_loading; }
    bool endReached() const { return m_endReached; }
    // The last request's error; empty when it succeeded.
    const QString &error() const { return m_error; }
    bool openFailed() const { return !m_error.isEmpty() && !m_opened; }
    const IdSet &sentIds() const { return m_sentIds; }
    bool isSent(const QString &id) const { return m_sentIds.contains(id); }
    const QList<DayGroup> &dayGroups() const { return m_groups; }
    // The first page once read, while the opening still waits for the sent ids; empty
    // before and after. What the first frame will show can be prepared meanwhile.
    const photolib::AssetList &firstPage() const { return m_firstPage; }

    // `page` grouped by day into `groups`, its first asset at `first` of the list the
    // groups number (null assets are skipped, as the pager's list skips them).
    static void groupInto(QList<DayGroup> &groups, qsizetype first, const photolib::AssetList &page);

    // The local calendar day of an asset's creation (takenAt's date).
    static QDate dayOf(const photolib::Asset &asset);
    // The grid's columns for an available width: the density below 640 px, else at
    // least the density and as many cells as fit (260, 190 or 130 px for 3, 4, other).
    static int columnsFor(int width, int density);

    // Every asset of the album: the loaded list once the end is reached, else the
    // whole album in one read to its end. Does not touch the paging.
    QCoro::Task<photolib::AssetList> allAssets();
    // The same without the assets recorded as sent.
    QCoro::Task<photolib::AssetList> newAssets();

Q_SIGNALS:
    void changed();
    // The first page was read; the opening goes on (see `firstPage`).
    void firstPageRead();

private:
    QCoro::Task<> openTask();
    QCoro::Task<> pageTask();
    void fail(const QString &what, const std::exception_ptr &error);
    void append(const photolib::AssetList &page);

    std::shared_ptr<photolib::PhotoLibrary> m_library;
    photolib::Album m_album;
    SentIdsReader m_readSentIds;
    photolib::AssetList m_assets;
    photolib::AssetList m_firstPage;
    QList<DayGroup> m_groups;
    IdSet m_sentIds;
    qint64 m_page = 0;
    qint64 m_total = 0;
    bool m_opened = false;
    bool m_loading = false;
    bool m_endReached = false;
    QString m_error;
};

} // namespace mv
