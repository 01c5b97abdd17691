/*
 * Builds one album's screen as a column of toolbar, stacked body and send bar, with one pager and
 * the caller's selection shared between them. The pager's change signal leads to a sync that picks
 * the body's page: spinner, grid or failure. Showing, resizing and the arrival of the first page
 * each try to prepare the grid's first frame before the grid is visible. Selecting reads the album
 * in a coroutine and adds the result to the selection, from which the send step later takes its
 * assets.
 */
#include "app/ui/albums/album_grid_screen.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/state/albums/selection_controller.h"
#include "app/ui/albums/album_grid_view.h"
#include "app/ui/albums/grid_toolbar.h"
#include "app/ui/albums/send_bar.h"
#include "app/ui/viewer/asset_viewer_screen.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/stock.h"

#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace mv {
namespace {

const QString kAlbumGridScreenTag = QStringLiteral("media");

} // namespace

// Both arguments are moved into members here, so the body must read m_album and m_deps, not the
// parameters.
AlbumGridScreen::AlbumGridScreen(photolib::Album album, Deps deps, QWidget *parent)
    : PaintedView(parent), m_album(std::move(album)), m_deps(std::move(deps))
{
    m_pager = new AlbumPager(m_deps.library, m_album, m_deps.sentIds, this);
    // Opened first: the album is read while the screen is made.
    m_pager->open();
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    GridToolbar::Actions actions;
    actions.all = [this] { selectAll(); };
    actions.fresh = [this] { selectNew(); };
    actions.clear = [this] { m_deps.selection->clear(); };
    // m_grid is read when the action runs, not when it is stored, so setting it on the next line
    // is early enough.
    actions.density = [this](int density) { m_grid->setDensity(density); };
    m_grid = new AlbumGridView(m_pager, m_deps.selection, m_deps.cache);
    m_toolbar = new GridToolbar(m_pager, m_deps.selection, m_grid->density(), std::move(actions));
    col->addWidget(m_toolbar);

    // The spinner page must be added first: sync selects it by index 0, and the other two by
    // pointer.
    m_body = new QStackedWidget;
    auto *spinnerPage = new QWidget;
    auto *centre = new QVBoxLayout(spinnerPage);
    m_spinner = new Spinner(18, 2);
    centre->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_body->addWidget(spinnerPage);
    m_body->addWidget(m_grid);
    m_failedPage = new QWidget;
    auto *failedColumn = new QVBoxLayout(m_failedPage);
    failedColumn->setContentsMargins(0, 0, 0, 0);
    m_body->addWidget(m_failedPage);
    col->addWidget(m_body, 1);

    m_sendBar = new SendBar(m_deps.selection, [this] { chooseDestination(); });
    col->addWidget(m_sendBar);

    m_grid->setOnOpen([this](qsizetype index) { openViewer(index); });
    connect(m_pager, &AlbumPager::changed, this, &AlbumGridScreen::sync);
    connect(m_pager, &AlbumPager::firstPageRead, this, &AlbumGridScreen::prepareFirstFrame);
    // The pager was opened before its signals were connected, so its present state is read once by
    // hand.
    sync();
}

AlbumGridScreen::~AlbumGridScreen() = default;

QString AlbumGridScreen::titleFor(const photolib::Album &album)
{
    if (album.isAll)
        return QStringLiteral("All photos");
    return album.name;
}

void AlbumGridScreen::showEvent(QShowEvent *e)
{
    PaintedView::showEvent(e);
    prepareFirstFrame();
}

void AlbumGridScreen::resizeEvent(QResizeEvent *e)
{
    PaintedView::resizeEvent(e);
    prepareFirstFrame();
}

// The body has its size once the screen is laid out; the grid, not yet shown, is
// given it. On the next turn of the loop: a screen being pushed is shown, then
// resized as the bars round it settle.
void AlbumGridScreen::prepareFirstFrame()
{
    // The page may arrive before or after the screen is shown. Whichever comes last passes this
    // test, and further calls while one is queued are dropped, so a show followed by two resizes
    // prepares once.
    if (m_preparing || !isVisible() || m_pager->firstPage().isEmpty())
        return;
    m_preparing = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the work so that a later resize can queue again. The conditions are
            // tested anew because the screen may have been hidden in between.
            m_preparing = false;
            if (isVisible() && !m_pager->firstPage().isEmpty())
                m_grid->prepareFirstFrame(m_body->contentsRect().size());
        },
        Qt::QueuedConnection);
}

AlbumGridScreen::Body AlbumGridScreen::body() const
{
    if (m_body->currentWidget() == m_failedPage)
        return Body::failed;
    if (m_body->currentWidget() == m_grid)
        return Body::grid;
    return Body::spinner;
}

void AlbumGridScreen::sync()
{
    if (m_pager->openFailed()) {
        // One empty state per failure: its text is the error of that attempt.
        if (!m_failed) {
            auto *retry = new QPushButton(QStringLiteral("Try again"));
            connect(retry, &QPushButton::clicked, this, [this] { m_pager->retry(); });
            m_failed = new EmptyState(Icons::brokenImage, QStringLiteral("Could not open this album"),
                                      m_pager->error(), retry, QStringLiteral("Album unavailable"));
            m_failedPage->layout()->addWidget(m_failed);
        }
        m_body->setCurrentWidget(m_failedPage);
        return;
    }
    // Dropping the old state lets a second failure build one with its own error text. Deletion is
    // deferred because the click on its own button may have led here.
    if (m_failed) {
        m_failed->deleteLater();
        m_failed = nullptr;
    }
    // An album that has finished loading with no assets shows the grid, not an endless spinner.
    if (m_pager->assets().isEmpty() && m_pager->loading())
        m_body->setCurrentIndex(0);
    else
        m_body->setCurrentWidget(m_grid);
}

void AlbumGridScreen::selectAll()
{
    if (m_pager->assets().isEmpty())
        return;
    launch(addToSelection(false), kAlbumGridScreenTag);
}

void AlbumGridScreen::selectNew()
{
    if (m_pager->assets().isEmpty())
        return;
    launch(addToSelection(true), kAlbumGridScreenTag);
}

QCoro::Task<> AlbumGridScreen::addToSelection(bool onlyNew)
{
    // Either object may be destroyed while the read is suspended, so after it each is reached only
    // through its guarded pointer. Closing the screen loses the error message, but a selection
    // that still lives is still filled.
    QPointer<AlbumGridScreen> self(this);
    QPointer<SelectionController> selection(m_deps.selection);
    photolib::AssetList assets;
    try {
        if (onlyNew) {
            QCoro::Task<photolib::AssetList> reading = m_pager->newAssets();
            assets = co_await std::move(reading);
        } else {
            QCoro::Task<photolib::AssetList> reading = m_pager->allAssets();
            assets = co_await std::move(reading);
        }
    } catch (...) {
        const QString error = describeError(std::current_exception());
        Log::w(kAlbumGridScreenTag, QStringLiteral("Could not read the album to select it: %1").arg(error));
        if (self)
            SnackBarHost::of(self)->show(QStringLiteral("Could not read the album: %1").arg(error));
        co_return;
    }
    // Reached only when the whole read succeeded; a failed one adds nothing.
    if (selection)
        selection->addAll(assets);
}

void AlbumGridScreen::openViewer(qsizetype index)
{
    Navigator *navigator = rootNavigator(this);
    if (!navigator)
        return;
    // A snapshot: pages loaded later are not in the viewer.
    auto loaded = std::make_shared<const photolib::AssetList>(m_pager->assets());
    AssetViewerScreen::Deps deps;
    deps.library = m_deps.library;
    QCoro::Task<std::optional<QVariant>> pushed =
        navigator->push(new AssetViewerScreen(std::move(loaded), index, deps), titleFor(m_album));
    Q_UNUSED(pushed);
}

void AlbumGridScreen::chooseDestination()
{
    // With nothing selected or no send callback, the press does nothing.
    const QList<photolib::Asset> assets = m_deps.selection->assets();
    if (assets.isEmpty() || !m_deps.send)
        return;
    // The library's own name, also for the album of every item.
    m_deps.send(this, m_album.name, assets);
}

} // namespace mv
