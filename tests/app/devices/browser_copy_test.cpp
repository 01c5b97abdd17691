// Copies handed over by the device browser to the real copier, from a real folder
// source: to a folder the host's picker answers, from a drive's row, while another
// copy runs, with the Devices tab's bar over a copy held between its files; and to
// another running instance, its real receive server on loopback behind a relay that
// keeps every request it passes on.

#include "devices_rig.h"
#include "../services/ingest/ingest_test_support.h"

#include "app/core/format.h"
#include "app/services/explorer/explorer_copier.h"
#include "app/services/explorer/volume_backend.h"
#include "app/state/devices/source_registry.h"
#include "app/ui/devices/browser_actions.h"
#include "app/ui/devices/copy_bar.h"
#include "app/ui/devices/device_browser.h"
#include "app/ui/devices/device_grid.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/latch.h"
#include "mv_test/temp_home.h"
#include "server_rig.h"
#include "test_files.h"

#include <QDirIterator>
#include <QMenu>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace mv;
using namespace mv::test;

namespace {

// The real volume backend; with `hold` set, every file after the first waits for it.
class HeldVolume : public VolumeForwarder {
public:
    using VolumeForwarder::VolumeForwarder;
    // The arguments are moved into the coroutine's frame, so they stay alive while a file waits at
    // the latch. The volume itself goes in as a bare pointer and must outlive the copy.
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest digest) override {
        return held(this, std::move(entry), std::move(target), std::move(progress), std::move(token), std::move(tap),
                    std::move(digest));
    }
    std::shared_ptr<Latch> hold;
    // Counts files over the whole life of the backend and is not reset between copies.
    int started = 0;

private:
    static QCoro::Task<> held(HeldVolume *self, ExplorerEntry entry, QString target, CopyProgress progress,
                              std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest digest) {
        // A copy of its own keeps the latch alive through the wait, even if a test replaces hold
        // meanwhile.
        const std::shared_ptr<Latch> hold = self->hold;
        // The count goes up before hold is looked at, with or without a latch. The first file sees
        // 0 and passes, the second sees 1 and waits.
        if (self->started++ > 0 && hold) {
            auto waiting = hold->wait();
            co_await waiting;
        }
        QCoro::Task<> copying = self->m_inner.copyFile(std::move(entry), std::move(target), std::move(progress),
                                                       std::move(token), std::move(tap), std::move(digest));
        co_await std::move(copying);
    }
};

// Passes connections on to `port`, keeping what the clients sent.
class Relay : public QObject {
public:
    explicit Relay(quint16 port) : m_port(port) {
        // With no port given the system picks a free one, which port() then reports.
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection()) {
                // As a child of the client socket, the upstream socket is deleted together with
                // it.
                auto *upstream = new QTcpSocket(client);
                // Returns before the connection stands; Qt buffers what is written to the socket
                // until then.
                upstream->connectToHost(QHostAddress::LocalHost, m_port);
                // The bytes are kept before they are passed on, so whatever the server has acted
                // on is already in seen. Clients share the one buffer, in order of arrival.
                QObject::connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
                    const QByteArray bytes = client->readAll();
                    seen += bytes;
                    upstream->write(bytes);
                });
                // Replies go back without being kept, so a match in seen is something a client
                // sent.
                QObject::connect(upstream, &QTcpSocket::readyRead, client,
                                 [client, upstream] { client->write(upstream->readAll()); });
                // When the server closes, the client is closed too; disconnectFromHost() first
                // sends what is still waiting to be written.
                QObject::connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
                QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    QByteArray seen;

private:
    quint16 m_port;
    QTcpServer m_server;
};

// The source files lie behind one HeldVolume, which the card and the peer's source share. Its
// latch is null until a test sets one, so copies otherwise run straight through.
class BrowserCopyTest : public DevicesTest {
protected:
    // Separate folders, so that the files counted in a destination are copies and not the
    // originals.
    QTemporaryDir from, to, drive;
    std::shared_ptr<HeldVolume> backend;
    QStringList names{QStringLiteral("IMG_0001.JPG"), QStringLiteral("IMG_0002.JPG"), QStringLiteral("IMG_0003.JPG")};
    // Without a value the picker answers success with nothing in it, which stands for a cancelled
    // pick. pickFails goes before it.
    std::optional<QString> pickAnswer;
    bool pickFails = false;

    void SetUp() override {
        DevicesTest::SetUp();
        // The sizes differ from file to file: 307200, 311299 and 315398 bytes.
        for (int i = 0; i < names.size(); ++i)
            writeRandomFile(from.filePath(names[i]), 300 * 1024 + i * 4099, 7 + i);
        backend = std::make_shared<HeldVolume>(from.path());
        // Both pick settings are read when the call arrives, so a test changes the outcome between
        // two picks just by setting them.
        answer = [this](const MethodCall &call, const MethodResult &r) {
            if (call.method == QLatin1String("file.pickFolder")) {
                if (pickFails)
                    r.error(QStringLiteral("unavailable"), QStringLiteral("no picker"));
                else if (pickAnswer)
                    r.success(Value(*pickAnswer));
                else
                    r.success();
                return true;
            }
            r.success();
            return true;
        };
    }
    // The id comes from the folder's path, so each call gives a source with the same id. That lets
    // browserIn() select the published card through a new one.
    ExplorerSource card() {
        return makeSource(QStringLiteral("vol:") + from.path(), SourceKind::volume, QStringLiteral("Card"), backend,
                          QStringLiteral("Card"));
    }
    // Has a plain volume backend of its own, so the latch does not touch it.
    ExplorerSource otherDrive() {
        return makeSource(QStringLiteral("vol:") + drive.path(), SourceKind::volume, QStringLiteral("Backup"),
                          std::make_shared<VolumeBackend>(drive.path()), QStringLiteral("Drive · 1 TB free"));
    }
    // The id ends in the id of the Peer that the test pushes, "desk"; the address and port to send
    // to are in that Peer, not here.
    ExplorerSource peerSource() {
        return makeSource(QStringLiteral("peer:desk"), SourceKind::peer, QStringLiteral("Desk"), backend,
                          QStringLiteral("Linux · 127.0.0.1"));
    }
    // Expects the card to be published and the tab to be open. The grid comes after an
    // asynchronous listing, so the wait lets tests index its entries at once. The result is null
    // when the tab shows no browser.
    DeviceBrowser *browserIn(DevicesTab *tab) {
        container.read(selectedSourceProvider).set(card().id);
        settle();
        DeviceBrowser *b = tab->browser();
        if (b)
            waitFor([&] { return b->grid() != nullptr; });
        return b;
    }
    // The copier gets a store on the same path that stored() reads, which is how a test sees the
    // remembered destination.
    DevicesTab *open() {
        DevicesTab::Deps deps;
        deps.browser.copy.prefs = PreferenceStore(prefsPath());
        return openTab({1100, 760}, Brightness::dark, deps);
    }
    // Asks the button for its rows anew at each call, so it can be polled until a row changes.
    // Gives the first row of the kind, or nothing.
    std::optional<CopyMenuRow> row(DeviceBrowser *b, CopyRowKind kind) {
        for (const CopyMenuRow &r : b->actionBar()->copyButton()->rows())
            if (r.kind == kind)
                return r;
        return std::nullopt;
    }
    // The calls pile up over a test and keep their order, so the size tells how many picks were
    // asked for and the index which one.
    QStringList pickCalls() const { return hostCalls.filter(QStringLiteral("file.pickFolder")); }
    // Reads through a new store on the file's path, so it sees what was written and not what the
    // copier remembers.
    std::optional<QString> stored() {
        std::optional<QString> out;
        // The lambda's captures live in the temporary closure, not in the coroutine, so the task
        // has to finish within this statement. runSync() sees to that.
        runSync([&]() -> QCoro::Task<> {
            QCoro::Task<std::optional<QString>> reading =
                PreferenceStore(prefsPath()).getString(QStringLiteral("explorer_last_destination"));
            out = co_await std::move(reading);
        }());
        return out;
    }
    // The state of a finished copy stays until it is dismissed and would end this wait at once. A
    // test that copies twice therefore calls dismiss() in between.
    void waitCopied() {
        ExplorerCopier &copier = container.read(explorerCopyProvider);
        waitFor([&] { return copier.state() && copier.state()->finished; });
        settle();
    }
};

// Six picks in a row, each adding one call: the waits count up from 1, and pickCalls()[3] is the
// fourth pick.
TEST_F(BrowserCopyTest, AFolderPickedOnTheHost) {
    publish({card(), otherDrive()});
    DevicesTab *tab = open();
    DeviceBrowser *b = browserIn(tab);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->state().shown().size(), 3);
    // The first and third entries are selected and the middle one left out, so a copy that ignored
    // the selection would show.
    b->state().select(b->grid()->visible()[0]);
    b->state().select(b->grid()->visible()[2]);

    // Cancelled, then failing: nothing is copied, the selection stays, nothing is stored.
    CopyToButton *button = b->actionBar()->copyButton();
    button->choose(*row(b, CopyRowKind::folder));
    waitFor([&] { return pickCalls().size() == 1; });
    pickFails = true;
    button->choose(*row(b, CopyRowKind::folder));
    waitFor([&] { return pickCalls().size() == 2; });
    // Neither outcome leaves a copy to wait for, so the checks that nothing happened need this
    // pause first.
    settle();
    EXPECT_FALSE(container.read(explorerCopyProvider).state().has_value());
    EXPECT_EQ(b->state().selection().size(), 2);
    EXPECT_FALSE(stored().has_value());
    // The whole call is compared: with no destination stored yet, it carries a title and no
    // "start".
    EXPECT_EQ(pickCalls()[0], "file.pickFolder {\"title\":\"Copy from Card to…\"}");

    // Chosen from the menu with the keyboard: the first row is "A folder on this computer…".
    pickFails = false;
    pickAnswer = to.path();
    QMenu *menu = button->openMenu();
    ASSERT_TRUE(menu);
    settle();
    const QList<QAction *> actions = menu->actions();
    ASSERT_FALSE(actions.isEmpty());
    EXPECT_EQ(actions.first()->text(), QStringLiteral("A folder on this computer…"));
    // Return triggers the menu's active row, so this goes through the menu's own key handling and
    // not straight to choose().
    menu->setActiveAction(actions.first());
    QTest::keyClick(menu, Qt::Key_Return);
    waitFor([&] { return pickCalls().size() == 3; });
    waitCopied();
    for (const qsizetype i : {0, 2}) {
        const ExplorerEntry &e = b->state().shown()[i];
        SCOPED_TRACE(e.name.toStdString());
        ASSERT_TRUE(QFile::exists(to.filePath(e.name)));
        EXPECT_EQ(b3sum(to.filePath(e.name)), b3sum(from.filePath(e.name)));
    }
    // Two files and no third: the unselected entry stayed behind.
    EXPECT_EQ(QDir(to.path()).entryList(QDir::Files).size(), 2);
    EXPECT_TRUE(b->state().selection().isEmpty());
    EXPECT_EQ(stored(), to.path());

    // A drive's row starts the picker on the drive; the folder row then at the last pick.
    container.read(explorerCopyProvider).dismiss();
    // The next pick is cancelled again, as just the arguments of its call matter.
    pickAnswer.reset();
    button->choose(*row(b, CopyRowKind::drive));
    waitFor([&] { return pickCalls().size() == 4; });
    // The last destination stored is the folder of the earlier pick, yet the drive's own path is
    // sent: for a drive's row the drive goes first.
    EXPECT_TRUE(pickCalls()[3].contains("\"start\":\"" + drive.path() + "\"")) << pickCalls()[3].toStdString();
    pickAnswer = drive.filePath(QStringLiteral("Photos"));
    QDir().mkpath(*pickAnswer);
    button->choose(*row(b, CopyRowKind::drive));
    waitFor([&] { return pickCalls().size() == 5; });
    waitCopied();
    // Nothing selected: every entry shown went.
    EXPECT_EQ(QDir(*pickAnswer).entryList(QDir::Files).size(), 3);
    container.read(explorerCopyProvider).dismiss();
    pickAnswer.reset();
    button->choose(*row(b, CopyRowKind::folder));
    waitFor([&] { return pickCalls().size() == 6; });
    // The folder picked through the drive's row has become the last destination, in place of the
    // first one.
    EXPECT_TRUE(pickCalls()[5].contains("\"start\":\"" + drive.filePath(QStringLiteral("Photos")) + "\""))
        << pickCalls()[5].toStdString();
}

// The latch keeps the copy standing still for as long as the bar is looked at, so nothing here
// depends on how fast files are copied.
TEST_F(BrowserCopyTest, ACopyHeldBetweenFilesShowsInTheBarAndRefusesAnother) {
    publish({card()});
    DevicesTab *tab = open();
    DeviceBrowser *b = browserIn(tab);
    ASSERT_TRUE(b);
    // Set before the copy begins. Listing the card has not called copyFile(), so the count is
    // still 0 and the first file passes.
    backend->hold = std::make_shared<Latch>();
    pickAnswer = to.path();
    b->actionBar()->copyButton()->choose(*row(b, CopyRowKind::folder));
    ExplorerCopier &copier = container.read(explorerCopyProvider);
    // One waiter means that the second file has reached the latch and the first is behind it.
    waitFor([&] { return backend->hold->waiting() == 1; });
    // The bar may not exist yet and follows the copier in its own time, so it is waited for
    // separately.
    waitFor([&] { return tab->copyBar() && tab->copyBar()->headline().startsWith(QLatin1String("Copying 2 of 3")); });
    ASSERT_TRUE(tab->copyBar());
    EXPECT_TRUE(tab->copyBar()->headline().startsWith(QLatin1String("Copying 2 of 3")))
        << tab->copyBar()->headline().toStdString();
    // One file's bytes of all three.
    qint64 total = 0;
    // Which file went first is left open, so the finished amount may be the size of any of the
    // three. The total is 307200 + 311299 + 315398 = 933897 bytes.
    QStringList oneDone;
    for (const QString &n : names) {
        total += QFileInfo(from.filePath(n)).size();
        oneDone << formatBytes(QFileInfo(from.filePath(n)).size());
    }
    const QString detail = tab->copyBar()->detailLine();
    ASSERT_TRUE(detail.endsWith(" of " + formatBytes(total))) << detail.toStdString();
    // Takes the part before the first " of ", which is the amount copied so far.
    EXPECT_TRUE(oneDone.contains(detail.section(QStringLiteral(" of "), 0, 0))) << detail.toStdString();
    EXPECT_FALSE(tab->copyBar()->cancelButton()->isHidden());
    settle(800); // the bar has grown in
    app->shoot(QStringLiteral("grid"), QStringLiteral("copying-dark"));

    // Another copy while this one runs: the message, and the selection stays.
    b->state().select(b->state().shown().first());
    b->actionBar()->copyButton()->choose(*row(b, CopyRowKind::folder));
    waitFor([&] { return SnackBarHost::of(&app->window())->showing(); });
    EXPECT_EQ(SnackBarHost::of(&app->window())->message(), QStringLiteral("A copy is already running."));
    // A copy that starts clears the selection, as the folder test shows; a refused one must leave
    // it for another try.
    EXPECT_EQ(b->state().selection().size(), 1);

    // Without this the second file would wait for ever and the copy would not finish.
    backend->hold->open();
    waitCopied();
    // Three files, not the one selected for the refused copy: the running copy kept its state.
    EXPECT_EQ(copier.state()->filesDone, 3);
    EXPECT_TRUE(tab->copyBar()->headline().startsWith(QLatin1String("3 files copied from Card")));
}

TEST_F(BrowserCopyTest, WithoutAirDropPhoneRowsAreDisabled) {
    ExplorerSource phone = makeSource(QStringLiteral("cam:usb:001,002"), SourceKind::camera,
                                      QStringLiteral("Anna’s iPhone"), backend, QStringLiteral("iPhone · USB"));
    phone.isPhone = true;
    publish({card(), phone});
    // No AirDrop here: the phone's row is there, disabled, saying so; choosing it does nothing.
    DevicesTab *tab = open();
    DeviceBrowser *b = browserIn(tab);
    ASSERT_TRUE(b);
    // Needs this->, because the new variable's name already hides the method within its own
    // initializer.
    const std::optional<CopyMenuRow> row = this->row(b, CopyRowKind::phone);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->enabled);
    EXPECT_EQ(row->detail, QStringLiteral("AirDrop isn’t available on this computer"));
    // Calls choose() directly, past the menu, so the button itself has to turn the disabled row
    // down.
    b->actionBar()->copyButton()->choose(*row);
    settle();
    EXPECT_FALSE(container.read(explorerCopyProvider).state().has_value());
}

TEST_F(BrowserCopyTest, WithAirDropAPhoneRowHandsTheFilesToIt) {
    ExplorerSource phone = makeSource(QStringLiteral("cam:usb:001,002"), SourceKind::camera,
                                      QStringLiteral("Anna’s iPhone"), backend, QStringLiteral("iPhone · USB"));
    phone.isPhone = true;
    publish({card(), phone});
    // Overridden before the tab opens, so the browser meets this answer from the start and the
    // result does not depend on the computer.
    container.overrideWith(airDropAvailableProvider, [](ProviderContainer &) {
        return std::make_unique<FutureProvider<bool>>([]() -> QCoro::Task<bool> { co_return true; });
    });
    // Takes the place of the fixture's answer. The hand-over itself is made to fail, and the copy
    // must still reach its finished state, or waitCopied() would not see it end.
    answer = [](const MethodCall &call, const MethodResult &r) {
        if (call.method == QLatin1String("airdrop.send"))
            r.error(QStringLiteral("unavailable"), QStringLiteral("no AirDrop window in this test"));
        else
            r.success();
        return true;
    };
    DevicesTab *tab = open();
    DeviceBrowser *b = browserIn(tab);
    ASSERT_TRUE(b);
    // Availability comes from a future, so the row can be there before it is enabled.
    waitFor([&] { return row(b, CopyRowKind::phone) && row(b, CopyRowKind::phone)->enabled; });
    const std::optional<CopyMenuRow> row = this->row(b, CopyRowKind::phone);
    ASSERT_TRUE(row && row->enabled);
    EXPECT_EQ(this->row(b, CopyRowKind::nearby)->title, QStringLiteral("Another iPhone or iPad nearby"));
    b->actionBar()->copyButton()->choose(*row);
    waitCopied();
    const auto state = container.read(explorerCopyProvider).state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->airDrop);
    // Nothing was selected, so three files go, and they go in one call and not one each.
    EXPECT_EQ(hostCalls.filter(QStringLiteral("airdrop.send")).size(), 1);
}

// The first fields set up the server and the stored pair, the last three are the expected outcome.
// The test cancels a prompt whenever one comes, so in these cases prompted and sent are opposites.
struct PeerCase {
    const char *name;
    bool required;
    std::optional<QString> pairHost; // a stored pair typed for this address
    bool prompted;
    bool sent;
    bool basic;
};

class BrowserPeerCopyTest : public BrowserCopyTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(BrowserPeerCopyTest, SignInAsTheDeviceNeeds) {
    const PeerCase c = GetParam();
    ReceiveServerConfig config;
    config.bindAddress = QStringLiteral("127.0.0.1");
    // Left unstarted, because the password options are settled first and differ by case.
    ServerRig server{ServerRig::unstarted(), config};
    ReceiveServerApi::StartOptions options = ServerRig::openOptions(QStringLiteral("Desk"));
    if (c.required) {
        options.password = QStringLiteral("s3cret");
        options.passwordRequired = true;
    }
    server.start(options);
    // Can be made only now, as the server's port is known once it has started.
    Relay relay(server.server().port());
    Peer peer;
    peer.id = QStringLiteral("desk");
    peer.name = QStringLiteral("Desk");
    peer.platform = QStringLiteral("linux");
    peer.host = QStringLiteral("127.0.0.1");
    // The peer is announced at the relay's port, so that the upload passes through it and its
    // headers can be read.
    peer.port = relay.port();
    peer.passwordRequired = c.required;
    container.read(peersProvider).push({peer});
    if (c.pairHost)
        container.read(peerCredentialsProvider)
            .set({{QStringLiteral("desk"),
                   PeerCredentials{QStringLiteral("murnavelle"), QStringLiteral("s3cret"), *c.pairHost, peer.port}}});
    publish({card(), peerSource()});
    DevicesTab *tab = open();
    DeviceBrowser *b = browserIn(tab);
    ASSERT_TRUE(b);
    b->state().select(b->state().shown().first());
    const std::optional<CopyMenuRow> peerRow = row(b, CopyRowKind::peer);
    ASSERT_TRUE(peerRow);
    EXPECT_EQ(peerRow->title, QStringLiteral("Desk"));
    b->actionBar()->copyButton()->choose(*peerRow);
    settle();
    if (c.prompted) {
        ASSERT_TRUE(app->dialog());
        app->dialog()->action(0)->click(); // Cancel
        // A longer pause, giving an upload that should not happen time to show in the relay.
        settle(1000);
    } else {
        EXPECT_FALSE(app->dialog());
        waitCopied();
    }
    const bool any = relay.seen.contains("POST /api/upload");
    EXPECT_EQ(any, c.sent);
    // Header names may come in either case, so both sides are lowered, the Base64 text along with
    // them.
    const QByteArray basic = "authorization: basic " + QByteArray("murnavelle:s3cret").toBase64().toLower();
    EXPECT_EQ(relay.seen.toLower().contains(basic), c.basic);
    // Where no pair is expected there must be no such header at all, not merely a different one.
    if (!c.basic) {
        EXPECT_FALSE(relay.seen.toLower().contains("authorization:"));
    }
    if (c.sent) {
        ASSERT_TRUE(container.read(explorerCopyProvider).state());
        EXPECT_EQ(container.read(explorerCopyProvider).state()->filesDone, 1);
        QStringList arrived;
        // Searches subfolders too, so the check does not depend on where in the inbox the server
        // puts the file.
        for (QDirIterator it(server.inbox(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            arrived << QFileInfo(it.next()).fileName();
        EXPECT_TRUE(arrived.contains(b->state().shown().first().name)) << arrived.join('|').toStdString();
        EXPECT_TRUE(b->state().selection().isEmpty());
    } else {
        EXPECT_FALSE(container.read(explorerCopyProvider).state().has_value());
        EXPECT_EQ(b->state().selection().size(), 1);
    }
}

// The first and third cases differ in the pair's address alone, which turns a silent sign-in into
// a prompt. The second shows that a stored pair is sent even where no password is required. The
// names become part of the test names, where GoogleTest wants no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, BrowserPeerCopyTest,
    ::testing::Values(PeerCase{"RequiredPairStoredHere", true, QStringLiteral("127.0.0.1"), false, true, true},
                      PeerCase{"NotRequiredPairStored", false, QStringLiteral("127.0.0.1"), false, true, true},
                      PeerCase{"RequiredPairForAnotherAddress", true, QStringLiteral("127.0.0.2"), true, false, false},
                      PeerCase{"NotRequiredNoPair", false, std::nullopt, false, true, false}),
    [](const ::testing::TestParamInfo<PeerCase> &info) { return std::string(info.param.name); });

} // namespace

// The initializer runs before the tests start, and the comma makes its value 0. GoogleTest takes
// ownership of the environment.
int registered = (::testing::AddGlobalTestEnvironment(new TempHomeEnvironment), 0);
