/*
 * Shows the photo library's albums under a bar with clean-up and reload buttons, and swaps one
 * body view for another as the albums provider changes. The constructor fills in the dependencies
 * left unset, watches the provider and calls rebuild(), which turns the provider's state into a
 * loading, error, permission or album view and installs it through show(). Reloading only
 * invalidates the provider; the new view follows from its changed signal. show() sets m_view and
 * m_body together, and the typed accessors depend on that pairing.
 */
#include "app/ui/albums/photos_tab.h"

#include "app/core/format.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/ui/albums/album_list.h"
#include "app/ui/albums/library_loading.h"
#include "app/ui/albums/permission_prompt.h"
#include "app/ui/albums/pick_target_sheet.h"
#include "app/ui/widgets/button_icon.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/module_notice.h"
#include "app/ui/widgets/painted_icons.h"
#include "app/ui/widgets/stock.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {
namespace {

const QString kPhotosTabTag = QStringLiteral("media");
constexpr char16_t kCleaning = 0xf0ff, kRefresh = 0xe5d5, kError = 0xe000;

} // namespace

// One instance for the whole process, made on the first call. A tab copies the hooks in its
// constructor, so they have to be set before the tab is made; later changes to the slot do not
// reach it.
DeclutterHooks &declutterSlot()
{
    static DeclutterHooks hooks;
    return hooks;
}

PhotosTab::PhotosTab(ProviderContainer &container) : PhotosTab(container, Deps()) {}

PhotosTab::PhotosTab(ProviderContainer &container, Deps deps, QWidget *parent)
    : PaintedView(parent), m_container(container), m_deps(std::move(deps)),
      m_media(m_deps.media ? m_deps.media : &MediaLibrary::instance())
{
    // The slot is taken as a whole, and only when both of these hooks are empty. A caller that
    // sets just one of them keeps its own set, with the other hook still empty.
    if (!m_deps.declutter.makeScreen && !m_deps.declutter.reclaimableBytes)
        m_deps.declutter = declutterSlot();
    if (!m_deps.grid.library)
        m_deps.grid.library = m_media->libraryPtr();
    // The grid gets the raw pointer out of this watch, which the tab holds as a member for its
    // whole life.
    m_selection = m_container.watch(selectionProvider);
    if (!m_deps.grid.selection)
        m_deps.grid.selection = m_selection.get();
    if (!m_deps.grid.send) {
        // Captures the container's address instead of the tab, so a send depends on the container
        // being alive and not on this widget.
        m_deps.grid.send = [container = &m_container](QWidget *from, QString sourceName,
                                                      QList<photolib::Asset> assets) {
            SendSheetDeps send = SendSheetDeps::system();
            // Replaces the process's container, so that the sheet reads the same selection and
            // settings as this tab.
            send.container = container;
            launch(showPickTargetSheet(from, std::move(sourceName), std::move(assets), std::move(send)),
                   QStringLiteral("transfer"));
        };
    }
    if (!m_deps.grid.sentIds)
        m_deps.grid.sentIds = [] { return AppDatabase::instance().allTransferredAssetIds(); };

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(20, 14, 12, 10);
    bar->setSpacing(6);
    bar->addWidget(new TextLabel(QStringLiteral("Library"), AppText::headline), 1);
    m_cleanUp = new QPushButton(cleanUpLabel());
    m_cleanUp->setProperty("variant", QStringLiteral("text"));
    setButtonIcon(m_cleanUp, kCleaning, &AppPalette::accent);
    connect(m_cleanUp, &QPushButton::clicked, this, &PhotosTab::openCleanUp);
    bar->addWidget(m_cleanUp);
    m_reload = new IconButton(kRefresh, QStringLiteral("Reload albums"), [this] { reload(); });
    bar->addWidget(m_reload);
    col->addLayout(bar);
    // Without the media module no album shows a thumbnail: said here, with the reason.
    col->addWidget(new ModuleNotice(m_container, mediaModuleNoticeProvider));
    m_bodyHolder = new QWidget;
    auto *body = new QVBoxLayout(m_bodyHolder);
    body->setContentsMargins(0, 0, 0, 0);
    col->addWidget(m_bodyHolder, 1);

    // The label follows each saved scan, not only the album changes that rebuild the tab.
    if (m_deps.declutter.watchSummary)
        m_deps.declutter.watchSummary(this, [this] { m_cleanUp->setText(cleanUpLabel()); });

    m_albums = m_container.watch(albumsProvider);
    connect(m_albums.get(), &ProviderBase::changed, this, &PhotosTab::rebuild);
    // Draws the state the provider has now, without waiting for its next changed signal.
    rebuild();
}

PhotosTab::~PhotosTab() = default;

AlbumList *PhotosTab::albumList() const
{
    // The cast holds because rebuild() pairs Body::albums with an AlbumList and with no other
    // view. Keep that so when adding a body.
    return m_body == Body::albums ? static_cast<AlbumList *>(m_view) : nullptr;
}

PermissionPrompt *PhotosTab::prompt() const
{
    return m_body == Body::permission ? static_cast<PermissionPrompt *>(m_view) : nullptr;
}

QString PhotosTab::cleanUpLabel() const
{
    std::optional<std::int64_t> bytes;
    if (m_deps.declutter.reclaimableBytes)
        bytes = m_deps.declutter.reclaimableBytes();
    // A scan that found 0 bytes reads the same as no scan or no hook: plain "Clean up" without a
    // size.
    if (bytes && *bytes != 0)
        return QStringLiteral("Clean up \u00B7 ") + formatBytes(*bytes);
    return QStringLiteral("Clean up");
}

void PhotosTab::reload()
{
    m_albums->invalidate();
}

// Replaces the body view, which ends the life of the old one: pointers got earlier from
// bodyView(), albumList() or prompt() must not be kept across a rebuild.
void PhotosTab::show(QWidget *view, Body body)
{
    if (m_view) {
        m_view->hide();
        m_bodyHolder->layout()->removeWidget(m_view);
        // Deleted later and not at once, because this can run while a button inside the old view
        // is still handling its click, as with "Try again". Hiding it and taking it out of the
        // layout keeps it off the screen until then.
        m_view->deleteLater();
    }
    m_view = view;
    m_body = body;
    m_bodyHolder->layout()->addWidget(view);
}

void PhotosTab::rebuild()
{
    // Done before the early returns below, so the label is refreshed even when the body stays as
    // it is.
    m_cleanUp->setText(cleanUpLabel());
    const AsyncValue<QList<photolib::Album>> &state = m_albums->state();
    // A reload keeps what is shown until its outcome arrives.
    if (state.loading && m_view && m_body != Body::loading)
        return;
    if (state.loading) {
        // A loading view already on screen is kept, so repeated loading states do not replace it.
        // m_body starts out as loading with no view behind it, which is why m_view is tested too.
        if (m_body != Body::loading || !m_view)
            show(new LibraryLoading, Body::loading);
        return;
    }
    if (state.hasError()) {
        auto *retry = new QPushButton(QStringLiteral("Try again"));
        connect(retry, &QPushButton::clicked, this, [this] { reload(); });
        show(new ContentWidth(new EmptyState(kError, QStringLiteral("Could not read your library"), *state.error, retry,
                                             QStringLiteral("Library unavailable")),
                              AlbumList::kContentWidth),
             Body::error);
        return;
    }
    // A state that is neither loading nor an error but carries no value counts as an empty list,
    // and so leads to the permission prompt.
    const QList<photolib::Album> albums = state.value.value_or(QList<photolib::Album>());
    // The permission is not asked about here: denied access and a library without albums both end
    // in this prompt.
    if (albums.isEmpty()) {
        show(new PermissionPrompt([this] { allowAccess(); }, [this] { m_media->openSettings(); }), Body::permission);
        return;
    }
    AlbumList::Actions actions;
    actions.open = [this](const photolib::Album &album) { openAlbum(album); };
    actions.manage = [this] { m_media->presentLimitedPicker(); };
    actions.refresh = [this] { reload(); };
    // Read on each rebuild, so a change of permission shows up in the list only after the next
    // reload.
    const bool limited = m_media->permission() == photolib::PermissionState::limited;
    show(new AlbumList(albums, limited, m_deps.grid.library, std::move(actions), m_deps.grid.cache), Body::albums);
}

void PhotosTab::allowAccess()
{
    launch(askAndReload(), kPhotosTabTag);
}

QCoro::Task<> PhotosTab::askAndReload()
{
    // The tab can be destroyed while the permission question is open. The guard turns null then,
    // and reload() is not called on a dead object.
    QPointer<PhotosTab> self(this);
    QCoro::Task<photolib::PermissionState> asking = m_media->requestPermission();
    // The answer is dropped on purpose: whatever it was, the albums are read again and rebuild()
    // picks the body from the outcome.
    co_await std::move(asking);
    if (self)
        reload();
}

void PhotosTab::openAlbum(const photolib::Album &album)
{
    Navigator *navigator = rootNavigator(this);
    // Checked before the grid screen is created, since without a navigator nothing would take the
    // new widget over.
    if (!navigator) {
        Log::w(kPhotosTabTag, QStringLiteral("no navigator to open the album grid"));
        return;
    }
    QCoro::Task<std::optional<QVariant>> pushed =
        navigator->push(new AlbumGridScreen(album, m_deps.grid), AlbumGridScreen::titleFor(album));
    Q_UNUSED(pushed);
}

void PhotosTab::openCleanUp()
{
    QWidget *screen = nullptr;
    Navigator *navigator = rootNavigator(this);
    // The screen is made only when there is a navigator to push it on. A non-null screen therefore
    // implies a non-null navigator at the push below, while a missing hook, a missing navigator or
    // a hook returning null all end in the snack bar.
    if (m_deps.declutter.makeScreen && navigator)
        screen = m_deps.declutter.makeScreen();
    if (!screen) {
        Log::i(kPhotosTabTag, QStringLiteral("clean-up screen not available"));
        SnackBarHost::of(this)->show(QStringLiteral("Clean up isn\u2019t available yet"));
        return;
    }
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(screen, QStringLiteral("Clean up"));
    Q_UNUSED(pushed);
}

} // namespace mv
