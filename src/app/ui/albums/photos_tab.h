#pragma once

#include "app/state/common/app_providers.h"
#include "app/ui/albums/album_grid_screen.h"
#include "app/ui/widgets/painted.h"

#include <functional>
#include <optional>

class QPushButton;

namespace mv {

class AlbumList;
class IconButton;
class MediaLibrary;
class PermissionPrompt;

// The clean-up screen and the size its last scan found, from the screen that owns
// them; empty while there is none.
struct DeclutterHooks {
    std::function<QWidget *()> makeScreen;
    // Bytes the last scan could free; none without a scan.
    std::function<std::optional<std::int64_t>()> reclaimableBytes;
    // Calls `changed` each time the size may have changed, for as long as `owner` lives.
    std::function<void(QObject *owner, std::function<void()> changed)> watchSummary;
};
DeclutterHooks &declutterSlot();

// The Library tab: the albums of the photo library, each opening its grid; asks for
// access without it, says so with limited access, and shows a failed read with
// "Try again". A bar holds "Clean up" and the reload button.
class PhotosTab : public PaintedView {
    Q_OBJECT
public:
    struct Deps {
        MediaLibrary *media = nullptr; // the process's when none
        // The grid's; its library is the media library's and its selection the
        // container's when not set.
        AlbumGridScreen::Deps grid;
        DeclutterHooks declutter; // the slot's when empty
    };

    // On the process's services.
    explicit PhotosTab(ProviderContainer &container);
    PhotosTab(ProviderContainer &container, Deps deps, QWidget *parent = nullptr);
    ~PhotosTab() override;

    enum class Body { loading, error, permission, albums };
    Body body() const { return m_body; }
    QWidget *bodyView() const { return m_view; }
    AlbumList *albumList() const;
    PermissionPrompt *prompt() const;
    QString cleanUpLabel() const;
    QPushButton *cleanUpButton() const { return m_cleanUp; }
    IconButton *reloadButton() const { return m_reload; }

    void reload();
    // Pushes the album's grid on the root navigator.
    void openAlbum(const photolib::Album &album);

private:
    void rebuild();
    void openCleanUp();
    void allowAccess();
    QCoro::Task<> askAndReload();
    void show(QWidget *view, Body body);

    ProviderContainer &m_container;
    Deps m_deps;
    MediaLibrary *m_media;
    Watch<FutureProvider<QList<photolib::Album>>> m_albums;
    Watch<SelectionController> m_selection;
    QPushButton *m_cleanUp;
    IconButton *m_reload;
    QWidget *m_bodyHolder;
    QWidget *m_view = nullptr;
    Body m_body = Body::loading;
};

} // namespace mv
