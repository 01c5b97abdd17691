/*
 * Opens the send sheet and carries the choice made on it through to the transfer engine.
 * showPickTargetSheet() probes for peers, gathers what a transfer needs into a Sending, and gives
 * the body callbacks that hold copies of it. A saved destination goes straight to send(); a peer
 * first passes through sendToPeer(), which may ask for a password; adding a destination opens the
 * editor page instead. These steps can outlast the sheet and the widgets around it, so sheet,
 * window and selection are held as QPointers and tested before use.
 */
#include "app/ui/albums/pick_target_sheet.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/service_interfaces.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/state/common/app_providers.h"
#include "app/ui/albums/pick_target_body.h"
#include "app/ui/home/home_destination_rows.h"
#include "app/ui/widgets/stock.h"

#include <QLineEdit>
#include <QPointer>

namespace mv {
namespace {

const QString kPickTargetSheetTag = QStringLiteral("transfer");
const QString kRunning = QStringLiteral("A transfer is already running.");

// What a send needs after the sheet has gone.
struct Sending {
    // A plain pointer, unlike the guarded ones below: the engine has to outlive each send that was
    // started with it.
    TransferEngine *engine = nullptr;
    QPointer<SelectionController> selection;
    QPointer<QWidget> window;
    photolib::AssetList assets;
    QString sourceName;
    // Left at its defaults when the sheet opens and filled in at the moment of the tap.
    AppSettings settings;
};

// Drops the message when the window has gone in the meantime.
void toast(const QPointer<QWidget> &window, const QString &message)
{
    if (window)
        SnackBarHost::of(window)->show(message);
}

// Built outside the coroutine: GCC 12 mishandles some initializers in a coroutine frame.
TransferRequest requestFor(const Sending &sending, const TransferTarget &target)
{
    return TransferRequest{.target = target,
                           .assets = sending.assets,
                           .albumName = sending.sourceName,
                           .deviceName = sending.settings.deviceName(),
                           .automatic = false,
                           .skipAlreadyTransferred = sending.settings.skipAlreadyTransferred(),
                           .concurrency = sending.settings.concurrency()};
}

// Takes both arguments by value, so the coroutine's frame owns them while it is suspended and the
// row or sheet they came from may disappear.
QCoro::Task<> send(Sending sending, TransferTarget target)
{
    // A paused job is refused too: starting would cancel it under the user.
    if (const std::shared_ptr<const TransferJob> job = sending.engine->current();
        job && (job->state() == JobState::running || job->state() == JobState::paused)) {
        toast(sending.window, kRunning);
        co_return;
    }
    TransferRequest request = requestFor(sending, target);
    bool refused = false;
    QString failure;
    try {
        QCoro::Task<TransferJob> starting = sending.engine->start(std::move(request));
        co_await std::move(starting);
    } catch (const StateError &) {
        refused = true;
    } catch (...) {
        failure = describeError(std::current_exception());
    }
    if (refused) {
        toast(sending.window, kRunning);
        co_return;
    }
    if (!failure.isEmpty()) {
        Log::w(kPickTargetSheetTag, QStringLiteral("Could not start the transfer: %1").arg(failure));
        toast(sending.window, QStringLiteral("Could not start the transfer: %1").arg(failure));
        co_return;
    }
    // Reached only when start() went through. After a refusal or a failure the selection is kept,
    // so the user can try again with the same items.
    if (sending.selection)
        sending.selection->clear();
}

// The typed password, or none when the dialog was cancelled or dismissed.
QCoro::Task<std::optional<QString>> askTargetPassword(QWidget *over, QString name)
{
    auto *field = new TextField(QStringLiteral("RECEIVE PASSWORD"));
    field->edit()->setEchoMode(QLineEdit::Password);
    // The field goes into the dialog and can be deleted while the answer is awaited, so it is read
    // afterwards only through this guard.
    QPointer<TextField> typed(field);
    Dialog *dialog = Dialog::open(over, QStringLiteral("Password for ") + name, field,
                                  {QStringLiteral("Cancel"), QStringLiteral("Send")});
    field->edit()->setFocus();
    QCoro::Task<std::optional<QVariant>> answering = dialog->result();
    const std::optional<QVariant> answer = co_await std::move(answering);
    // The answer is the button's index: 0 is "Cancel" and 1 is "Send", while a dismissed dialog
    // gives no value. Pressing "Send" on an empty field still returns a password, an empty one,
    // which is not the same as none.
    if (!answer || answer->toInt() != 1 || !typed)
        co_return std::nullopt;
    QString password = typed->text();
    co_return password;
}

QCoro::Task<> sendToPeer(QPointer<BottomSheet> sheet, Sending sending, Peer peer)
{
    QString password;
    if (peer.passwordRequired) {
        if (!sheet)
            co_return;
        QCoro::Task<std::optional<QString>> asking = askTargetPassword(sheet, peer.name);
        const std::optional<QString> typed = co_await std::move(asking);
        if (!typed)
            co_return; // the sheet stays open
        password = *typed;
    }
    // The sheet may have been closed while the password dialog was up; that counts as a change of
    // mind, and nothing is sent.
    if (!sheet || sheet->finished())
        co_return;
    // Closed only now, after the password, so that cancelling the dialog leads back to the list of
    // destinations.
    sheet->dismiss();
    QCoro::Task<> sendingTask = send(std::move(sending), peerTarget(peer, password));
    co_await std::move(sendingTask);
}

} // namespace

SendSheetDeps SendSheetDeps::system()
{
    SendSheetDeps deps;
    deps.container = &ProviderContainer::root();
    deps.engine = &TransferEngine::instance();
    // Both lambdas read their slot when called, not when these dependencies are built, so a slot
    // filled later is still picked up.
    deps.discovery = [] { return peerDiscoverySlot(); };
    deps.editor = [](const std::optional<TransferTarget> &target) -> QWidget * {
        const TargetEditorPage &page = targetEditorPageSlot();
        return page ? page(target) : nullptr;
    };
    return deps;
}

// Starts from a blank peer destination and sets the connection from the peer. The organize rules
// are fixed here, so the templates of saved destinations have no influence on a send to a device.
TransferTarget peerTarget(const Peer &peer, const QString &password)
{
    const OrganizeRules organize = OrganizeRules().copyWith({.folderTemplate = QStringLiteral("{device}/{yyyy}-{MM}-{dd}"),
                                                             .filenameTemplate = QStringLiteral("{name}"),
                                                             .avoidOverwrite = true});
    return TransferTarget::blank(TargetKind::peer)
        .copyWith({.name = peer.name,
                   .host = peer.host,
                   .port = peer.port,
                   .username = QStringLiteral("murnavelle"),
                   .password = password,
                   .basePath = QString(),
                   .organize = organize});
}

QCoro::Task<> showPickTargetSheet(QWidget *over, QString sourceName, QList<photolib::Asset> assets,
                                  SendSheetDeps deps)
{
    // With nothing to send, or without a window, container or engine, it completes at once and no
    // sheet appears.
    if (assets.isEmpty() || !over || !deps.container || !deps.engine)
        co_return;
    if (deps.discovery) {
        // Probing comes before the sheet opens; peers that answer later reach the open list
        // through the peers provider.
        if (PeerDiscoveryApi *discovery = deps.discovery())
            discovery->probe();
    }
    Sending sending;
    sending.engine = deps.engine;
    sending.selection = &deps.container->read(selectionProvider);
    // The window is kept instead of the widget that opened the sheet, so messages still appear
    // after that widget has gone.
    sending.window = over->window();
    // Each asset is copied once into a shared constant object. The copies of Sending made below
    // then share the assets instead of duplicating them.
    for (const photolib::Asset &asset : assets)
        sending.assets.append(std::make_shared<const photolib::Asset>(asset));
    sending.sourceName = sourceName;

    // Shared with the body's actions, which may outlive this frame until the sheet is deleted.
    const auto sheet = std::make_shared<QPointer<BottomSheet>>();
    PickTargetBody::Actions actions;
    SettingsController *settings = &deps.container->read(settingsProvider);
    actions.send = [sheet, sending, settings](const TransferTarget &target) {
        // Each tap works on its own copy, with the settings as they are at that moment, so a
        // change made while the sheet is open counts.
        Sending now = sending;
        now.settings = settings->state();
        if (*sheet)
            (*sheet)->dismiss();
        launch(send(std::move(now), target), kPickTargetSheetTag);
    };
    actions.sendToPeer = [sheet, sending, settings](const Peer &peer) {
        Sending now = sending;
        now.settings = settings->state();
        launch(sendToPeer(*sheet, std::move(now), peer), kPickTargetSheetTag);
    };
    QPointer<QWidget> from(over);
    actions.addDestination = [sheet, from, editor = deps.editor] {
        // The sheet closes before the editor is looked for, so it is gone even when the user is
        // then told that there is no editor.
        if (*sheet)
            (*sheet)->dismiss();
        QWidget *page = nullptr;
        Navigator *navigator = from ? rootNavigator(from) : nullptr;
        // The page is made only when a navigator exists, so a non-null page means that the push
        // below has a navigator to work with.
        if (editor && navigator)
            page = editor(std::nullopt); // a new route
        if (!page) {
            Log::w(kPickTargetSheetTag, QStringLiteral("destination editor not available"));
            toast(from ? QPointer<QWidget>(from->window()) : QPointer<QWidget>(), QStringLiteral("The destination editor isn\u2019t available yet"));
            return;
        }
        QCoro::Task<std::optional<QVariant>> pushed = navigator->push(page, QStringLiteral("New route"));
        Q_UNUSED(pushed);
    };
    // The actions need the sheet, but the sheet needs the finished body. The shared pointer is
    // therefore still null here and is filled right after open(), before a tap can arrive.
    auto *body = new PickTargetBody(*deps.container, assets.size(), std::move(actions));
    BottomSheet *opened = BottomSheet::open(over, body, /*draggable=*/true);
    *sheet = opened;
    QCoro::Task<std::optional<QVariant>> closing = opened->result();
    // Waits for the sheet to close and ignores its result, as the callbacks have already acted on
    // the choice.
    co_await std::move(closing);
}

} // namespace mv
