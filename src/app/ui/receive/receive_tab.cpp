/*
 * Shows the receive server's switch on a card and, below it, either an empty-inbox message or the
 * list of received files. State flows in through signals: the watched providers refresh the card,
 * and the server's receivedChanged refills the model and picks the page. User actions flow out
 * through coroutines started with launch(), which await the server, settings or share service and
 * report failures in the log and a snack bar. Deleting does not touch the model here; rows change
 * when the server publishes its next list. The tab can be destroyed while a coroutine waits, so
 * each one checks a QPointer before using it again.
 */
#include "app/ui/receive/receive_tab.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/platform/share_service.h"
#include "app/services/server/receive_server.h"
#include "app/state/receive/received_list_model.h"
#include "app/ui/receive/received_list.h"
#include "app/ui/receive/received_thumbnails.h"
#include "app/ui/receive/server_card.h"
#include "app/ui/widgets/list_width.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/stock.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace mv {
namespace {

const QString kReceiveTabTag = QStringLiteral("server");
constexpr char16_t kDeleteSweep = 0xe16c;

// Outside the coroutine: a braced list must not live in a coroutine frame.
Dialog *askToClear(QWidget *over, qsizetype n)
{
    // The order of the buttons matters: clearTask() goes ahead on answer 1, the place of "Delete
    // all", so Cancel must stay at 0.
    return Dialog::open(over, QStringLiteral("Empty the inbox?"), ReceivedListModel::clearQuestion(n),
                        {QStringLiteral("Cancel"), QStringLiteral("Delete all")}, Dialog::Last::danger);
}

// The flag is captured by value because the returned function outlives this call. It builds on the
// settings it is handed, not on a copy taken earlier.
std::function<AppSettings(const AppSettings &)> serverEnabledChange(bool on)
{
    return [on](const AppSettings &s) { return s.copyWith({.serverEnabled = on}); };
}

} // namespace

ReceiveTab::ReceiveTab(ProviderContainer &container) : ReceiveTab(container, Deps()) {}

ReceiveTab::ReceiveTab(ProviderContainer &container, Deps deps, QWidget *parent)
    : PaintedView(parent), m_container(container), m_deps(deps), m_model(new ReceivedListModel(this)),
      m_thumbnails(new ReceivedThumbnails(this)), m_bar(new AppBar(QStringLiteral("Receive"))),
      m_body(new QStackedWidget)
{
    setObjectName(QStringLiteral("receiveTab"));
    // Filled in once here, so the rest of the class uses m_deps.server without a null check.
    if (!m_deps.server)
        m_deps.server = &ReceiveServer::instance();
    m_server = m_container.watch(serverProvider);
    m_settings = m_container.watch(settingsProvider);
    m_password = m_container.watch(serverPasswordProvider);

    m_emptyInbox = m_bar->addAction(kDeleteSweep, QStringLiteral("Empty inbox"), [this] { confirmClear(); });
    m_emptyInbox->setObjectName(QStringLiteral("emptyInbox"));

    m_card = new ServerCard([this](bool on) { toggleServer(on); },
                            [this](const QString &address) { copyAddress(address); });

    auto *emptyPage = new QWidget;
    // Left empty for now: refreshBody() puts the message in when the inbox is first found empty.
    m_emptyHolder = new QVBoxLayout(emptyPage);
    m_emptyHolder->setContentsMargins(0, 0, 0, 0);
    auto *inboxPage = new QWidget;
    auto *inbox = new QVBoxLayout(inboxPage);
    inbox->setContentsMargins(0, 0, 0, 0);
    inbox->setSpacing(0);
    m_summary = new MonoLabel(QString());
    m_summary->setObjectName(QStringLiteral("inboxSummary"));
    m_summary->role(&AppPalette::muted);
    inbox->addWidget(new SectionHeader(QStringLiteral("Inbox"), {}, m_summary));
    m_list = new ReceivedList(m_model, m_thumbnails, {[this](int row) { share(row); }, [this](int row) { remove(row); }});
    inbox->addWidget(m_list, 1);
    // Page 0 is the empty state and page 1 the inbox; refreshBody() and emptyState() rely on this
    // order.
    m_body->addWidget(emptyPage);
    m_body->addWidget(inboxPage);

    auto *cardRow = new QWidget;
    auto *cardLay = new QVBoxLayout(cardRow);
    cardLay->setContentsMargins(20, 16, 20, 8);
    cardLay->addWidget(m_card);
    cardRow->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const QList<Reveal *> entering = Stagger::list({cardRow, m_body});

    auto *column = new QWidget;
    auto *list = new QVBoxLayout(column);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    list->addWidget(entering.at(0));
    list->addWidget(entering.at(1), 1);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(m_bar);
    col->addWidget(new ListWidth(column, ContentWidths::list), 1);

    // The body depends on the server too, since the empty message differs between running and
    // stopped.
    connect(m_server.get(), &ProviderBase::changed, this, [this] {
        refreshCard();
        refreshBody();
    });
    connect(m_settings.get(), &ProviderBase::changed, this, &ReceiveTab::refreshCard);
    connect(m_password.get(), &ProviderBase::changed, this, &ReceiveTab::refreshCard);
    // Every list the server publishes replaces the one shown.
    ReceiveServer *server = m_deps.server;
    connect(server, &ReceiveServerApi::receivedChanged, this, [this, server] {
        // A remembered lookup is matched by path, size and pixel size only, so a file replaced by
        // another of the same length would keep its old picture. Forgetting makes the next paint
        // check the modification time again; an unchanged file still in the cache is not decoded
        // twice.
        m_thumbnails->forgetLookups();
        m_model->setFiles(server->received());
        refreshBody();
    });
    // The signal covers later lists only, so the current one is read here. refreshBody() counts
    // the model's rows and has to come after it.
    m_model->setFiles(server->received());
    refreshCard();
    refreshBody();
}

ReceiveTab::~ReceiveTab() = default;

// isHidden() looks at the action's own flag, so the answer is right even while the tab itself is
// not on screen, where isVisible() would be false.
IconButton *ReceiveTab::emptyInboxAction() const { return m_emptyInbox->isHidden() ? nullptr : m_emptyInbox; }

EmptyState *ReceiveTab::emptyState() const { return m_body->currentIndex() == 0 ? m_empty : nullptr; }

QString ReceiveTab::inboxSummary() const { return m_summary->text(); }

void ReceiveTab::refreshCard()
{
    const ServerState &state = m_server->state();
    const AppSettings &settings = m_settings->state();
    ServerCard::Shown shown;
    shown.running = state.running;
    shown.address = state.address;
    shown.port = settings.serverPort();
    // The user name is passed on only when a password is both required and set; otherwise the
    // field keeps its default.
    if (settings.serverRequiresPassword() && !m_password->state().isEmpty())
        shown.user = settings.serverUsername();
    m_card->setShown(shown);
    // A refresh in the middle of a flip must not undo the switch: with "on" requested and the
    // server still stopped, it stays on until toggleTask() ends.
    if (m_toggling)
        m_card->showSwitch(m_requested);
}

void ReceiveTab::refreshBody()
{
    const bool empty = m_model->rowCount() == 0;
    m_emptyInbox->setVisible(!empty);
    if (!empty) {
        m_summary->setText(m_model->summary());
        m_body->setCurrentIndex(1);
        return;
    }
    const bool running = m_server->state().running;
    // The message is rebuilt only when there is none or when the server's running state no longer
    // matches its text. While files are listed it is left as it was, and checked again once the
    // inbox is empty.
    if (!m_empty || m_emptyForRunning != running) {
        if (m_empty) {
            // deleteLater() acts only once control is back in the event loop. Hiding takes the old
            // message out of the layout at once, so the two don't share the page.
            m_empty->hide();
            m_empty->deleteLater();
        }
        m_empty = new EmptyState(Icons::inbox, QStringLiteral("Nothing received"),
                                 running ? QStringLiteral("Anything sent to this device lands here.")
                                         : QStringLiteral("Turn on receiving above to accept incoming files."),
                                 nullptr, QStringLiteral("Inbox empty"));
        m_empty->setObjectName(QStringLiteral("inboxEmpty"));
        m_emptyForRunning = running;
        m_emptyHolder->addWidget(m_empty);
    }
    m_body->setCurrentIndex(0);
}

void ReceiveTab::toggleServer(bool on)
{
    if (m_toggling)
        return;
    // Set before the task starts, because a task that finishes without suspending clears the flag
    // itself; setting it afterwards would lock the switch for good.
    m_toggling = true;
    m_requested = on;
    // The switch slides at once; it settles on what the server does.
    m_card->showSwitch(on);
    launch(toggleTask(on), kReceiveTabTag);
}

QCoro::Task<> ReceiveTab::toggleTask(bool on)
{
    QPointer<ReceiveTab> self(this);
    // Both controllers are fetched before the first co_await, as the members can't be read once
    // the tab is gone.
    ServerController *server = m_server.get();
    SettingsController *settings = m_settings.get();
    // A refusal is a message that start() returns, while an exception is kept in error and
    // reported after the choice is saved.
    std::optional<QString> refused;
    std::exception_ptr error;
    try {
        if (on) {
            QCoro::Task<std::optional<QString>> starting = server->start();
            refused = co_await std::move(starting);
        } else {
            QCoro::Task<> stopping = server->stop();
            co_await std::move(stopping);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (refused && self)
        SnackBarHost::of(self)->show(*refused);
    // The stored choice follows the switch even when the start failed: the next
    // launch tries again.
    try {
        QCoro::Task<> saving = settings->patch(serverEnabledChange(on));
        co_await std::move(saving);
    } catch (...) {
        // The first failure is the one reported; a failed save does not replace it.
        if (!error)
            error = std::current_exception();
    }
    if (self) {
        // Cleared before the refresh, or refreshCard() would go on showing the requested position.
        // After a refused start with the server still stopped, this is what moves the switch back
        // to off.
        self->m_toggling = false;
        self->refreshCard();
    }
    if (error) {
        const QString why = describeError(error);
        Log::w(kReceiveTabTag, QStringLiteral("receive switch failed: %1").arg(why));
        if (self)
            SnackBarHost::of(self)->show(QStringLiteral("Couldn\u2019t turn receiving %1: %2")
                                             .arg(on ? QStringLiteral("on") : QStringLiteral("off"), why));
    }
}

void ReceiveTab::confirmClear()
{
    if (m_model->rowCount() == 0)
        return;
    launch(clearTask(), kReceiveTabTag);
}

QCoro::Task<> ReceiveTab::clearTask()
{
    QPointer<ReceiveTab> self(this);
    // Copied to a local because the tab may be gone when the dialog is answered; the clearing then
    // still goes ahead.
    ReceiveServer *server = m_deps.server;
    Dialog *dialog = askToClear(this, m_model->rowCount());
    dialog->setObjectName(QStringLiteral("emptyInboxDialog"));
    QCoro::Task<std::optional<QVariant>> answering = dialog->result();
    const std::optional<QVariant> answer = co_await std::move(answering);
    // No answer counts as Cancel, and so does a value that can't be read as a number, since
    // toInt() gives 0 for it.
    if (!answer || answer->toInt() != 1)
        co_return;
    std::optional<QString> error;
    try {
        QCoro::Task<> clearing = server->clearInbox();
        co_await std::move(clearing);
    } catch (...) {
        error = describeError(std::current_exception());
    }
    if (!error)
        co_return;
    Log::w(kReceiveTabTag, QStringLiteral("could not empty the inbox: %1").arg(*error));
    if (self)
        SnackBarHost::of(self)->show(QStringLiteral("Couldn\u2019t empty the inbox: %1").arg(*error));
}

void ReceiveTab::copyAddress(const QString &address)
{
    QGuiApplication::clipboard()->setText(address);
    SnackBarHost::of(this)->show(QStringLiteral("Address copied"));
}

void ReceiveTab::share(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return;
    launch(shareTask(m_model->file(row).absPath), kReceiveTabTag);
}

// The path is taken by value so that it lives in the coroutine frame; a reference into the model
// could dangle when a new list arrives.
QCoro::Task<> ReceiveTab::shareTask(QString absPath)
{
    QPointer<ReceiveTab> self(this);
    // Looked up at each share, so a service put into the slot after the tab was built is still
    // found.
    ShareService *service = m_deps.share ? m_deps.share : shareServiceSlot();
    if (!service) {
        Log::w(kReceiveTabTag, QStringLiteral("sharing is not available"));
        SnackBarHost::of(this)->show(QStringLiteral("Sharing isn\u2019t available here"));
        co_return;
    }
    std::optional<QString> error;
    try {
        QCoro::Task<bool> sharing = service->share(absPath);
        co_await std::move(sharing);
    } catch (...) {
        error = describeError(std::current_exception());
    }
    if (!error)
        co_return;
    Log::w(kReceiveTabTag, QStringLiteral("could not share a received file: %1").arg(*error));
    if (self)
        SnackBarHost::of(self)->show(QStringLiteral("Couldn\u2019t share it: %1").arg(*error));
}

void ReceiveTab::remove(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return;
    launch(removeTask(m_model->file(row)), kReceiveTabTag);
}

// Works on its own copy of the file, not on a row number, which could point at another file after
// the list changes.
QCoro::Task<> ReceiveTab::removeTask(ReceivedFile file)
{
    QPointer<ReceiveTab> self(this);
    ReceiveServer *server = m_deps.server;
    // Kept for the error message, because file is moved from below.
    const QString path = file.path;
    std::optional<QString> error;
    try {
        // A file already gone only leaves the list.
        QCoro::Task<> deleting = server->deleteReceived(std::move(file));
        co_await std::move(deleting);
    } catch (...) {
        error = describeError(std::current_exception());
    }
    if (!error)
        co_return;
    Log::w(kReceiveTabTag, QStringLiteral("could not delete a received file: %1").arg(*error));
    if (self)
        SnackBarHost::of(self)->show(QStringLiteral("Couldn\u2019t delete %1: %2").arg(path, *error));
}

} // namespace mv
