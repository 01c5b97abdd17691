#pragma once

#include "app/state/common/app_providers.h"
#include "app/ui/widgets/painted.h"

#include <QCoro/QCoroTask>

#include <functional>

class QStackedWidget;
class QVBoxLayout;

namespace mv {

class AppBar;
class EmptyState;
class IconButton;
class MonoLabel;
class ReceiveServer;
class ReceivedList;
class ReceivedListModel;
class ReceivedThumbnails;
class ServerCard;
class ShareService;
struct ReceivedFile;

// The Receive tab: the receive server's switch and address, and the files that
// arrived in its inbox, each with Share and Delete, with one action that empties
// the whole inbox. The server and its list belong to the receive server; the switch
// goes through the server controller and the settings.
class ReceiveTab : public PaintedView {
    Q_OBJECT
public:
    struct Deps {
        // The process's server when null; the one the server controller runs.
        ReceiveServer *server = nullptr;
        // The share service's slot when null.
        ShareService *share = nullptr;
    };

    explicit ReceiveTab(ProviderContainer &container);
    ReceiveTab(ProviderContainer &container, Deps deps, QWidget *parent = nullptr);
    ~ReceiveTab() override;

    AppBar *bar() const { return m_bar; }
    ServerCard *card() const { return m_card; }
    ReceivedList *list() const { return m_list; }
    ReceivedListModel *model() const { return m_model; }
    ReceivedThumbnails *thumbnails() const { return m_thumbnails; }
    // The "Empty inbox" action while it shows, else null.
    IconButton *emptyInboxAction() const;
    // The empty state while it shows, else null.
    EmptyState *emptyState() const;
    // A flip of the switch is under way.
    bool toggling() const { return m_toggling; }
    // The inbox header's "<n> · <bytes>".
    QString inboxSummary() const;

    // What the controls do.
    void toggleServer(bool on);
    void confirmClear();
    void copyAddress(const QString &address);
    void share(int row);
    void remove(int row);

private:
    QCoro::Task<> toggleTask(bool on);
    QCoro::Task<> clearTask();
    QCoro::Task<> shareTask(QString absPath);
    QCoro::Task<> removeTask(ReceivedFile file);
    void showError(const QString &what, const QString &why);
    void refreshCard();
    void refreshBody();

    ProviderContainer &m_container;
    Deps m_deps;
    Watch<ServerController> m_server;
    Watch<SettingsController> m_settings;
    Watch<ReceivePasswordController> m_password;
    ReceivedListModel *m_model;
    ReceivedThumbnails *m_thumbnails;
    AppBar *m_bar;
    IconButton *m_emptyInbox;
    ServerCard *m_card;
    QStackedWidget *m_body;
    QVBoxLayout *m_emptyHolder;
    EmptyState *m_empty = nullptr;
    bool m_emptyForRunning = false;
    MonoLabel *m_summary;
    ReceivedList *m_list;
    // A switch flip is under way: further flips wait for it.
    bool m_toggling = false;
    bool m_requested = false;
};

} // namespace mv
