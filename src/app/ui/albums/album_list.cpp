#include "app/ui/albums/album_list.h"

#include "app/ui/albums/album_row.h"
#include "app/ui/albums/limited_access_banner.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/pull_to_refresh.h"

#include <QVBoxLayout>

namespace mv {

AlbumList::AlbumList(QList<photolib::Album> albums, bool limited, std::shared_ptr<photolib::PhotoLibrary> library,
                     Actions actions, ThumbnailCache *cache, QWidget *parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    auto *column = new QWidget;
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 8, 0, 0);
    col->setSpacing(0);
    if (limited) {
        m_banner = new LimitedAccessBanner(std::move(actions.manage));
        auto *inset = new QVBoxLayout;
        inset->setContentsMargins(20, 8, 20, 8);
        inset->addWidget(m_banner);
        col->addLayout(inset);
    }
    m_note = albumsText(albums.size());
    col->addWidget(new SectionHeader(QStringLiteral("Albums"), {}, new MonoLabel(m_note)));
    for (const photolib::Album &album : albums) {
        auto *row = new AlbumRow(library, album, [open = actions.open, album] {
            if (open)
                open(album);
        }, cache);
        m_rows.append(row);
        col->addWidget(row);
    }
    col->addSpacing(28);
    col->addStretch(1);
    auto *holder = new QWidget;
    auto *centre = new QVBoxLayout(holder);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addWidget(new ContentWidth(column, kContentWidth));
    setWidget(holder);
    m_pull = new PullToRefresh(this, std::move(actions.refresh));
    m_pull->track(holder);
}

QString AlbumList::albumsText(qsizetype count)
{
    if (count == 1)
        return QStringLiteral("1 album");
    return QStringLiteral("%1 albums").arg(count);
}

} // namespace mv
