#pragma once

#include "app/state/browser_state.h"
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

class EmptyState;
class IconButton;
class ProviderContainer;
class Reveal;
class ScanCurtain;

// The sign-in prompt for another device: (user, password), or none when cancelled.
using PeerSignIn = std::optional<std::pair<QString, QString>>;
QCoro::Task<PeerSignIn> askPeerPassword(QWidget *over, QString name);

// What one source holds, as the media roll or folder by folder: a toolbar with the
// trail, the view switch, filter, order and selection buttons, and a body that shows
// the reading, an error, an empty listing or the listing itself.
class DeviceBrowser : public PaintedView {
    Q_OBJECT
public:
    struct Deps {
        BrowserState::Deps state;
        // The view of a loaded listing with at least one entry shown; a plain summary
        // when empty.
        std::function<QWidget *(BrowserState &)> loadedBody;
        // The sign-in prompt; askPeerPassword when empty.
        std::function<QCoro::Task<PeerSignIn>(QWidget *, QString)> askPassword;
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

private:
    void sync();
    void buildToolbar();
    void syncToolbar();
    void showBody(Body body, QWidget *view, QPushButton *action = nullptr);
    QWidget *errorScreen();
    QWidget *emptyScreen();
    QWidget *unreadableScreen();

    ProviderContainer &m_container;
    Deps m_deps;
    std::unique_ptr<BrowserState> m_state;
    QVBoxLayout *m_column;
    QWidget *m_toolbar = nullptr;
    QHBoxLayout *m_crumbRow = nullptr;
    QWidget *m_bodyHolder;
    QWidget *m_bodyView = nullptr;
    QPushButton *m_bodyAction = nullptr;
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
