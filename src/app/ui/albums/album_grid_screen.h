#pragma once

#include "app/state/albums/album_pager.h"
#include "app/ui/widgets/painted.h"

#include <functional>
#include <memory>

class QStackedWidget;

namespace mv {

class AlbumGridView;
class EmptyState;
class GridToolbar;
class SelectionController;
class SendBar;
class Spinner;
class ThumbnailCache;

// One album as a paged grid grouped by day, pushed on the root navigator: the
// toolbar, the grid (a spinner until the first page, an empty state when the album
// cannot be opened) and, while anything is selected, the send bar.
class AlbumGridScreen : public PaintedView {
    Q_OBJECT
public:
    struct Deps {
        std::shared_ptr<photolib::PhotoLibrary> library;
        // The ids of every asset recorded as sent.
        AlbumPager::SentIdsReader sentIds;
        SelectionController *selection = nullptr;
        ThumbnailCache *cache = nullptr; // the shared cache when none
        // Opens the send sheet over `from` for `assets`, named after `sourceName`.
        std::function<void(QWidget *from, QString sourceName, QList<photolib::Asset> assets)> send;
    };

    AlbumGridScreen(photolib::Album album, Deps deps, QWidget *parent = nullptr);
    ~AlbumGridScreen() override;

    // "All photos" for the album of every item, else its name.
    static QString titleFor(const photolib::Album &album);

    AlbumPager *pager() const { return m_pager; }
    GridToolbar *toolbar() const { return m_toolbar; }
    AlbumGridView *grid() const { return m_grid; }
    SendBar *sendBar() const { return m_sendBar; }
    // What the body shows now.
    enum class Body { spinner, grid, failed };
    Body body() const;

    // The toolbar's actions (what its buttons do).
    void selectAll();
    void selectNew();
    void chooseDestination();
    // Pushes the viewer over the loaded assets, at `index`.
    void openViewer(qsizetype index);

protected:
    void showEvent(QShowEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void sync();
    // While the sent ids are read, the pictures of the first frame are asked for.
    void prepareFirstFrame();
    QCoro::Task<> addToSelection(bool onlyNew);

    photolib::Album m_album;
    Deps m_deps;
    AlbumPager *m_pager;
    GridToolbar *m_toolbar;
    QStackedWidget *m_body;
    Spinner *m_spinner;
    AlbumGridView *m_grid;
    EmptyState *m_failed = nullptr;
    QWidget *m_failedPage;
    SendBar *m_sendBar;
    bool m_preparing = false; // prepareFirstFrame's call is queued
};

} // namespace mv
