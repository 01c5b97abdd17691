#pragma once

#include "app/services/explorer/copy_state.h"
#include "app/state/devices/browser_state.h"
#include "app/ui/devices/browser_actions.h"
#include "app/ui/devices/device_grid.h"
#include "app/ui/widgets/painted.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <functional>
#include <optional>
#include <utility>

class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

namespace mv {

class ActionBar;
class Appear;
class EmptyState;
class IconButton;
class ProviderContainer;
class Reveal;
class ScanCurtain;

// The sign-in prompt for another device: (user, password), or none when cancelled.
using SignInAnswer = std::optional<std::pair<QString, QString>>;
QCoro::Task<SignInAnswer> askPeerPassword(QWidget *over, QString name);

// What one source holds, as the media roll or folder by folder: a toolbar with the
// trail, the view switch, filter, order and selection buttons, and a body that shows
// the reading, an error, an empty listing or the listing itself.
class DeviceBrowser : public PaintedView {
    Q_OBJECT
public:
    struct Deps {
        BrowserState::Deps state;
        // The view of a loaded listing with at least one entry shown; the grid when empty.
        std::function<QWidget *(BrowserState &)> loadedBody;
        DeviceGrid::Deps grid;
        // The sign-in prompt; askPeerPassword when empty.
        std::function<QCoro::Task<SignInAnswer>(QWidget *, QString)> askPassword;
        // The copy menu's host calls, sign-in and stored folder; its askPassword is
        // this one's when empty.
        CopyToButton::Deps copy;
        // "Ingest…": the ingest dialog over the chosen entries; the Devices tab's hook
        // when empty, and with no hook the button is disabled.
        std::function<void(QWidget *over, QList<ExplorerEntry> entries, ExplorerSource source)> ingestSheet;
    };

    enum class Body { unreadable, curtain, error, empty, loaded };

    DeviceBrowser(ProviderContainer &container, ExplorerSource source, Deps deps = {}, QWidget *parent = nullptr);
    ~DeviceBrowser() override;

    // A newer record of the source this browser shows (same id).
    void setSource(ExplorerSource source);

    BrowserState &state() const { return *m_state; }
    Body body() const { return m_body; }
    QWidget *bodyView() const { return m_bodyView; }
    QWidget *toolbar() const { return m_toolbar; }
    ScanCurtain *curtain() const;
    EmptyState *emptyState() const;
    // The error screen's or the empty state's button, when there is one.
    QPushButton *bodyAction() const { return m_bodyAction; }
    QStringList crumbs() const;
    void tapCrumb(int index);
    IconButton *backButton() const { return m_back; }
    IconButton *mediaSegment() const { return m_mediaSegment; }
    IconButton *foldersSegment() const { return m_foldersSegment; }
    QPushButton *filterButton() const { return m_filterButton; }
    QPushButton *orderButton() const { return m_orderButton; }
    QPushButton *selectAllButton() const { return m_selectAll; }
    QPushButton *deselectButton() const { return m_deselect; }
    IconButton *refreshButton() const { return m_refresh; }

    // "Enter password" of the password error.
    QCoro::Task<> askPassword();

    // The grid of a loaded listing, else null.
    DeviceGrid *grid() const { return m_grid; }
    // The bar under the grid while it shows, else null.
    ActionBar *actionBar() const;
    // What "Ingest…" and the copy menu act on: the selection in join order, else
    // every entry shown.
    QList<ExplorerEntry> chosen() const;
    // Hands a copy to the copier, unless one runs already.
    void copy(QList<ExplorerEntry> entries, CopyDestination destination);
    void ingest();

private:
    void sync();
    void buildToolbar();
    void syncToolbar();
    void showBody(Body body, QWidget *view, QPushButton *action = nullptr);
    QWidget *errorScreen();
    QWidget *emptyScreen();
    QWidget *unreadableScreen();
    void syncActionBar();
    std::function<void(QWidget *, QList<ExplorerEntry>, ExplorerSource)> ingestHook() const;

    ProviderContainer &m_container;
    Deps m_deps;
    std::unique_ptr<BrowserState> m_state;
    QVBoxLayout *m_column;
    QWidget *m_toolbar = nullptr;
    QHBoxLayout *m_crumbRow = nullptr;
    QWidget *m_bodyHolder;
    QWidget *m_bodyView = nullptr;
    QPushButton *m_bodyAction = nullptr;
    QPointer<DeviceGrid> m_grid;
    Appear *m_barAppear = nullptr;
    QPointer<ActionBar> m_actionBar;
    Body m_body = Body::unreadable;
    // What the body was built for, so a change that leaves it alone rebuilds nothing.
    QString m_bodyKey;
    QString m_toolbarKey;
    IconButton *m_back = nullptr;
    IconButton *m_mediaSegment = nullptr;
    IconButton *m_foldersSegment = nullptr;
    QPushButton *m_filterButton = nullptr;
    QPushButton *m_orderButton = nullptr;
    QPushButton *m_selectAll = nullptr;
    QPushButton *m_deselect = nullptr;
    IconButton *m_refresh = nullptr;
};

} // namespace mv
