// The send sheet on its own container, over a real transfer engine: a folder photo
// library of generated JPEGs, the asset preparation, a local folder destination and
// a temporary app database. The sheet opens over the program's window
// (mv_test/app_window.h), as it does from the album grid.

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/media/media_processor.h"
#include "app/services/service_interfaces.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/services/transport/local_folder_transport.h"
#include "app/state/common/app_providers.h"
#include "app/ui/albums/pick_target_body.h"
#include "app/ui/albums/pick_target_sheet.h"
#include "app/ui/targets/target_edit_screen.h"
#include "app/ui/widgets/stock.h"
#include "photolib/folder_photo_library.h"

#include "mv_test/transfer_fakes.h"
#include "../widgets/ui_fixture.h"
#include "mv_test/app_window.h"
#include "mv_test/screen_checks.h"
#include "app/ui/widgets/focus_order.h"
#include "mv_test/async.h"
#include "mv_test/memory_settings.h"
#include "mv_test/private_home.h"
#include "tree.h"

#include <QDirIterator>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace mv {
namespace {

using test::processEventsUntil;

// Counts the probes the sheet asks for. It finds no peers itself: those on the sheet come from
// peersProvider, which the fixture overrides.
class RecordingDiscovery : public PeerDiscoveryApi {
public:
    int probes = 0;
    QCoro::Task<> refreshInterfaces() override { co_return; }
    QCoro::Task<> start(bool, bool, QString, QString, int) override { co_return; }
    QCoro::Task<> stop() override { co_return; }
    void probe() override { ++probes; }
    QList<Peer> current() const override { return {}; }
};

// A local folder whose uploads wait at a door while one is set, so that a job stays running.
class HeldTransport : public Transport {
public:
    // The base is built before the members, so it reads the target while `inner` still holds the
    // transport; only then does `m_inner` take it over. The door is not owned and must outlive the
    // uploads waiting at it.
    HeldTransport(std::unique_ptr<Transport> inner, test::Latch *door)
        : Transport(inner->target()), m_inner(std::move(inner)), m_door(door) {}
    QCoro::Task<Result<void>> connect() override { return m_inner->connect(); }
    QCoro::Task<Result<QString>> test() override { return m_inner->test(); }
    QCoro::Task<bool> exists(QString path) override { return m_inner->exists(std::move(path)); }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override
    {
        // The wait comes before the inner upload is even called, so nothing is copied while the
        // door is shut. Without a door the upload goes straight through.
        if (m_door) {
            test::Latch::Awaiter waiting = m_door->wait();
            co_await waiting;
        }
        QCoro::Task<Result<QString>> uploading = m_inner->upload(std::move(request), std::move(onProgress));
        Result<QString> result = co_await std::move(uploading);
        co_return result;
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override
    {
        return m_inner->verify(std::move(path), std::move(remote), std::move(input));
    }
    QCoro::Task<> close() override { return m_inner->close(); }

private:
    std::unique_ptr<Transport> m_inner;
    test::Latch *m_door;
};

// Every destination is a folder: a saved one its base path, a peer one `peerFolder`.
class FolderTransports : public TransportFactory {
public:
    QString peerFolder;
    // Read in build(), so a test sets it before it sends; a transport already built keeps the door
    // it was given.
    test::Latch *door = nullptr;
    // Each destination the engine asked for, in order. A peer's one-off destination is saved
    // nowhere, so this is where a test can look at it.
    QList<TransferTarget> built;
    std::unique_ptr<Transport> build(const TransferTarget &target) override
    {
        built.append(target);
        // A peer's destination has an empty base path, so its folder has to come from
        // `peerFolder`.
        const QString folder = target.kind() == TargetKind::peer ? peerFolder : target.basePath();
        auto local = std::make_unique<LocalFolderTransport>(
            target, [folder](TransferTarget) -> QCoro::Task<std::optional<QString>> { co_return folder; });
        return std::make_unique<HeldTransport>(std::move(local), door);
    }
};

// Holds the whole chain from library to engine, made anew for each test; only the private home is
// shared by the suite. Tests change members such as `m_net`, `m_peers` or `m_targets`, then call
// makeContainer() to have the sheet see them.
class SendSheet : public test::UiTest {
protected:
    // The home is redirected once, before the first test, so that nothing written there by a test
    // reaches the user's own. The pointer is static because this runs without a fixture object.
    static void SetUpTestSuite()
    {
        s_home = new QTemporaryDir;
        test::usePrivateHome(s_home->path());
    }
    static void TearDownTestSuite()
    {
        delete s_home;
        s_home = nullptr;
    }

    void SetUp() override
    {
        test::UiTest::SetUp();
        // The log is one for the whole process; cleared, it holds this test's entries alone when
        // the password is searched for in it.
        Log::instance().clear();
        const QString root = m_dir.path() + QStringLiteral("/library");
        for (int i = 0; i < 2; ++i)
            test::MediaMaker::image(root + QStringLiteral("/IMG_%1.JPG").arg(i), 64, 48);
        photolib::FolderPhotoLibrary::Options options;
        options.root = root;
        options.cacheDir = m_dir.path() + QStringLiteral("/index");
        // Nothing watches the folder, so the pictures written above are found only through the
        // reindex() below, which has to come after them and before the albums are read.
        options.watch = false;
        m_library = std::make_shared<photolib::FolderPhotoLibrary>(options);
        test::runSync(m_library->reindex());
        const auto albums = test::runSync(
            m_library->albums(photolib::MediaTypes::imagesAndVideos, MediaLibrary::newestFirst(), true));
        // A failed ASSERT in SetUp() skips the test body, but TearDown() still runs, with the
        // members below not yet made.
        ASSERT_EQ(albums.size(), 1);
        // The range asks for up to 10 assets, more than the two written, so a stray extra one
        // would show in the size check.
        for (const photolib::AssetPtr &asset : test::runSync(m_library->assetRange(albums[0], 0, 10)))
            m_assets.append(*asset);
        ASSERT_EQ(m_assets.size(), 2);

        m_processor = std::make_unique<MediaProcessor>(m_library, m_dir.path() + QStringLiteral("/prep"));
        m_media = std::make_unique<MediaLibrary>(m_library);
        m_transports->peerFolder = m_dir.path() + QStringLiteral("/peer");
        QDir().mkpath(m_transports->peerFolder);
        TransferServices services;
        // Shared with the engine and kept by the fixture, so that a test can set the door and read
        // `built` while the engine uses it.
        services.transports = m_transports;
        services.preparer = std::make_shared<MediaProcessorPreparer>(*m_processor);
        services.deleter = std::make_shared<MediaLibraryDeleter>(*m_media);
        services.records = std::make_shared<AppDatabaseRecords>(m_database);
        // The engine's view of the network, separate from `m_net`: that one reaches only the
        // container's provider, so it changes what the sheet shows and not what the engine sees.
        services.network = std::make_shared<test::FixedNetwork>();
        services.notifier = std::make_shared<test::RecordingNotifier>();
        m_engine = std::make_unique<TransferEngine>(services);

        m_folder = m_dir.path() + QStringLiteral("/archive");
        QDir().mkpath(m_folder);
        // The one saved destination, which makes it row 0 in targetRows(). Its folder has to exist
        // before anything is sent.
        m_targets = {TransferTarget(QStringLiteral("arch")).copyWith({.name = QStringLiteral("Archive"),
                                                                      .kind = TargetKind::localFolder,
                                                                      .basePath = m_folder,
                                                                      .wifiPhotoQuality = TransferQuality::original})};
        makeContainer();
        showWindow(Brightness::dark);
    }

    // The program's window, the system in brightness `b`; the sheet opens over its shell.
    void showWindow(Brightness b)
    {
        // The old window goes first, so two never exist together; pointers taken from it, a body
        // or a navigator, end here.
        m_app.reset();
        test::AppWindow::Options o;
        o.size = {960, 800};
        o.brightness = b;
        // The window gets a container of its own, so makeContainer() can replace the sheet's
        // without touching the window.
        m_app = std::make_unique<test::AppWindow>(m_windowContainer, o);
        // Points into the new window, so it has to be set again each time one is made.
        m_over = &m_app->shell();
    }

    // A container over the current settings, network status and peers.
    void makeContainer()
    {
        // This destroys the container before it, while deps() hands out a plain pointer to it:
        // close the sheet before calling this.
        m_container = std::make_unique<ProviderContainer>();
        m_container->overrideWith(targetsProvider, [this](ProviderContainer &) {
            TargetsController::Deps d;
            // Reads `m_targets` when load() runs at the end of makeContainer(), so a later change
            // to the member needs a new container.
            d.load = [this]() -> QCoro::Task<QList<TransferTarget>> {
                QList<TransferTarget> out = m_targets;
                co_return out;
            };
            // Only records what would be saved. `m_targets` stays as it was, so the next container
            // starts again from the same destinations.
            d.save = [this](QList<TransferTarget> list) -> QCoro::Task<> {
                m_saved.append(list);
                co_return;
            };
            d.deleteSecrets = [](QString) -> QCoro::Task<> { co_return; };
            d.clearTransferred = [](QString) -> QCoro::Task<> { co_return; };
            return std::make_unique<TargetsController>(std::move(d));
        });
        m_container->overrideWith(settingsProvider, [this](ProviderContainer &) {
            return std::make_unique<SettingsController>(test::memorySettings(
                AppSettings::defaults().copyWith({.allowCellular = m_allowCellular, .deviceName = QStringLiteral("desk")}),
                QStringLiteral("desk")));
        });
        m_container->overrideWith(netStatusProvider, [this](ProviderContainer &) {
            return std::make_unique<StreamProvider<NetStatus>>([this](StreamProvider<NetStatus> &provider) {
                // Without a status nothing is pushed at all, so the provider is left with no
                // value; the "no-status" case rests on this.
                if (m_net)
                    provider.push(*m_net);
                return std::make_unique<QObject>();
            });
        });
        m_container->overrideWith(peersProvider, [this](ProviderContainer &) {
            return std::make_unique<StreamProvider<QList<Peer>>>([this](StreamProvider<QList<Peer>> &provider) {
                provider.push(m_peers);
                return std::make_unique<QObject>();
            });
        });
        // Destinations and settings are loaded before this returns, so a sheet opened next finds
        // them and does not catch them half way.
        test::runSync(m_container->read(targetsProvider).load());
        test::runSync(m_container->read(settingsProvider).load());

    }

    // The window goes first, while the container and the engine behind its sheet are still there.
    // A job left unfinished is cancelled, and settled() is waited for before the members it works
    // with are destroyed. The checks for a null engine matter when SetUp() stopped early.
    void TearDown() override
    {
        m_app.reset();
        if (m_engine && m_engine->current() && !isFinal(m_engine->current()->state()))
            test::runSync(m_engine->cancel());
        if (m_engine)
            test::runSync(m_engine->settled());
        test::UiTest::TearDown();
    }

    SendSheetDeps deps()
    {
        SendSheetDeps d;
        d.container = m_container.get();
        d.engine = m_engine.get();
        d.discovery = [this] { return &m_discovery; };
        // Notes what the sheet asked to edit: an empty optional is a request for a new
        // destination. `m_realEditor` is read at the time of the call, so a test may set it after
        // the container is made.
        d.editor = [this](const std::optional<TransferTarget> &target) -> QWidget * {
            m_editorOpened.append(target);
            return m_realEditor ? targetEditorPage(*m_container)(target) : new QWidget;
        };
        return d;
    }
    // Opens the sheet for the first `count` assets, selected, and answers its body.
    PickTargetBody *open(int count = 2)
    {
        // mid() stops at the end of the list, so a `count` above 2 would give the two assets there
        // are.
        QList<photolib::Asset> assets = m_assets.mid(0, count);
        SelectionController &selection = m_container->read(selectionProvider);
        // The selection starts from exactly these assets, so a test can tell whether a send
        // cleared it (0 left) or kept it (`count` left).
        selection.clear();
        selection.addAll(assets);
        // Started and not waited for: open() has to return while the sheet is still showing.
        launch(showPickTargetSheet(m_over, QStringLiteral("Pictures"), assets, deps()));
        // EXPECT and not ASSERT, as an ASSERT can only stand in a function returning void. If no
        // sheet appears the answer is null, which callers check before they use it.
        EXPECT_TRUE(processEventsUntil([&] { return sheet() != nullptr; }));
        return sheet() ? sheet()->findChild<PickTargetBody *>() : nullptr;
    }
    // The sheet showing now (one closed earlier may wait for its deletion).
    BottomSheet *sheet() { return m_app->sheet(); }
    // Presses near the left edge at half height, in the row's own coordinates.
    static void tap(QWidget *row) { QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2)); }
    bool sheetGone()
    {
        return processEventsUntil([&] { return sheet() == nullptr; });
    }
    // True for whichever final state the job reaches, so a test that needs success looks at
    // state() as well. It is also true at once while an earlier finished job is still the current
    // one. The minute leaves room for real preparation and copying.
    bool completed()
    {
        return processEventsUntil([&] { return m_engine->current() && isFinal(m_engine->current()->state()); },
                                  std::chrono::seconds(60));
    }

    static QTemporaryDir *s_home;
    // Must stay above `m_database`, whose path is built from it. Being destroyed after the members
    // below, it removes the folder only once they are gone.
    QTemporaryDir m_dir;
    std::shared_ptr<photolib::FolderPhotoLibrary> m_library;
    QList<photolib::Asset> m_assets;
    std::unique_ptr<MediaProcessor> m_processor;
    std::unique_ptr<MediaLibrary> m_media;
    AppDatabase m_database{m_dir.path() + QStringLiteral("/murnavelle.db")};
    std::shared_ptr<FolderTransports> m_transports = std::make_shared<FolderTransports>();
    // Declared after the library, the processor, the media library and the database its services
    // are built on, so that it is destroyed before them.
    std::unique_ptr<TransferEngine> m_engine;
    QString m_folder;
    QList<TransferTarget> m_targets;
    // One entry for each save, each holding the full list; empty means that nothing was saved.
    QList<QList<TransferTarget>> m_saved;
    bool m_allowCellular = false;
    // The status most tests run with: on Wi-Fi the rows are not blocked.
    std::optional<NetStatus> m_net = NetStatus{NetKind::wifi, QStringLiteral("Home"), std::nullopt};
    QList<Peer> m_peers;
    RecordingDiscovery m_discovery;
    QList<std::optional<TransferTarget>> m_editorOpened;
    bool m_realEditor = false; // the destination editor's own page, else a stand-in
    std::unique_ptr<ProviderContainer> m_container;
    // App's own, for the window; the sheet reads the test's.
    ProviderContainer m_windowContainer;
    // Below both containers, so that it would still be destroyed before them if TearDown() had not
    // reset it.
    std::unique_ptr<test::AppWindow> m_app;
    QWidget *m_over = nullptr;
};

QTemporaryDir *SendSheet::s_home = nullptr;

// Rows are blocked only on cellular with cellular sending turned off. Turned on, the same network
// blocks nothing, and neither does a missing status, although the pill then reads "Offline".
TEST_F(SendSheet, CellularBlocksTheRowsButNotAddingADestination)
{
    struct Case {
        const char *name;
        std::optional<NetStatus> net;
        bool allowCellular;
        bool blocked;
        QString status;
    };
    const std::vector<Case> cases{
        {"cellular-off", NetStatus{NetKind::cellular}, false, true, QStringLiteral("Cellular")},
        {"cellular-on", NetStatus{NetKind::cellular}, true, false, QStringLiteral("Cellular")},
        {"no-status", std::nullopt, false, false, QStringLiteral("Offline")},
    };
    m_peers = {Peer{QStringLiteral("p1"), QStringLiteral("<b>Den</b>"), QStringLiteral("linux"),
                    QStringLiteral("10.0.0.9"), 5580, false, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_net = c.net;
        m_allowCellular = c.allowCellular;
        makeContainer();
        // Taken before each opening, since the recorder lives through all the cases: one sheet
        // must mean exactly one more probe.
        const int probes = m_discovery.probes;
        // One asset in the blocked case and two in the others, so both the singular and the plural
        // of the count are checked.
        PickTargetBody *body = open(c.blocked ? 1 : 2);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(m_discovery.probes, probes + 1);
        EXPECT_EQ(body->countText(), c.blocked ? QStringLiteral("1 item") : QStringLiteral("2 items"));
        EXPECT_EQ(body->statusText(), c.status);
        EXPECT_EQ(body->blocked(), c.blocked);
        EXPECT_EQ(body->warningShown(), c.blocked);
        ASSERT_EQ(body->targetRows().size(), 1);
        ASSERT_EQ(body->peerRows().size(), 1);
        for (QWidget *row : {static_cast<QWidget *>(body->targetRows()[0]), static_cast<QWidget *>(body->peerRows()[0])}) {
            auto *effect = qobject_cast<QGraphicsOpacityEffect *>(row->graphicsEffect());
            // A blocked row carries an opacity effect at kDimmed. An open one must have no effect
            // at all, not one at full opacity.
            if (c.blocked) {
                ASSERT_NE(effect, nullptr);
                EXPECT_DOUBLE_EQ(effect->opacity(), PickTargetBody::kDimmed);
            } else {
                EXPECT_EQ(effect, nullptr);
            }
        }
        if (c.blocked) {
            for (Brightness b : {Brightness::light, Brightness::dark}) {
                m_app->setBrightness(b);
                m_app->shoot(QStringLiteral("send"), b == Brightness::dark ? QStringLiteral("blocked-dark")
                                                                            : QStringLiteral("blocked-light"));
            }
            // Inert rows: a tap starts nothing and leaves the sheet open.
            tap(body->targetRows()[0]);
            tap(body->peerRows()[0]);
            // Lets the events of both taps run, so that a job or a closing they had set off would
            // show in the two checks below.
            QApplication::processEvents();
            EXPECT_EQ(m_engine->current(), nullptr);
            EXPECT_NE(sheet(), nullptr);
            // Adding a destination still works: the sheet closes, then the editor opens on
            // the window's navigator.
            Navigator &navigator = m_app->navigator();
            tap(body->addRow());
            ASSERT_TRUE(sheetGone());
            // The list is not cleared between the cases; 1 is right because a single case is
            // blocked and gets here.
            ASSERT_EQ(m_editorOpened.size(), 1);
            // The window's first page and the editor over it.
            EXPECT_EQ(navigator.depth(), 2);
            EXPECT_EQ(navigator.title(), QStringLiteral("New route"));
            // Back to the first page, so that the next case does not open its sheet with the
            // editor still there.
            navigator.pop();
            m_app->settle(300);
        } else {
            sheet()->dismiss();
            ASSERT_TRUE(sheetGone());
        }
    }
}

// The shut door keeps the first job running for as long as the test needs, so the two refused
// sends meet it in a known state: once running, once paused. The id kept in `first` then shows
// that the same job was there throughout.
TEST_F(SendSheet, SendStartsTheJobAndClearsTheSelectionUnlessOneRunsOrIsPaused)
{
    test::Latch door;
    // Set before the send, because the transport takes the door when it is built.
    m_transports->door = &door;
    PickTargetBody *body = open();
    ASSERT_NE(body, nullptr);
    tap(body->targetRows()[0]);
    ASSERT_TRUE(sheetGone());
    ASSERT_TRUE(processEventsUntil([&] { return m_engine->current() != nullptr; }));
    const std::shared_ptr<const TransferJob> first = m_engine->current();
    EXPECT_EQ(first->targetName(), QStringLiteral("Archive"));
    EXPECT_EQ(first->items().size(), 2u);
    // The selection goes empty some events after the job appears, so it is waited for and not
    // checked at once.
    ASSERT_TRUE(processEventsUntil([&] { return m_container->read(selectionProvider).state().isEmpty(); }));
    ASSERT_EQ(m_engine->current()->state(), JobState::running);

    // While it runs: the snack bar, nothing started, the selection kept.
    body = open(1);
    // open(1) has just selected one asset again, so a size of 1 below means that the refused send
    // left the selection alone.
    tap(body->targetRows()[0]);
    ASSERT_TRUE(sheetGone());
    ASSERT_TRUE(processEventsUntil([&] { return SnackBarHost::of(m_over)->message() == QStringLiteral("A transfer is already running."); }));
    EXPECT_EQ(m_engine->current()->id(), first->id());
    EXPECT_EQ(m_container->read(selectionProvider).state().size(), 1);

    // Paused: the same, and the paused job goes on after resuming.
    m_engine->pause();
    // An upload is still held at the door here; the job has to reach the paused state without it
    // finishing.
    ASSERT_TRUE(processEventsUntil([&] { return m_engine->current()->state() == JobState::paused; }));
    // Puts another text in the snack bar. The message from the running case is the same as the one
    // awaited next, so without this the wait could be met by the old one.
    SnackBarHost::of(m_over)->show(QStringLiteral("-"));
    body = open(1);
    tap(body->targetRows()[0]);
    ASSERT_TRUE(sheetGone());
    ASSERT_TRUE(processEventsUntil([&] { return SnackBarHost::of(m_over)->message() == QStringLiteral("A transfer is already running."); }));
    EXPECT_EQ(m_engine->current()->id(), first->id());
    EXPECT_EQ(m_engine->current()->state(), JobState::paused);
    EXPECT_EQ(m_container->read(selectionProvider).state().size(), 1);
    // Resumed before the door opens, so the held upload is let through into a job that is running
    // again.
    m_engine->resume();
    door.open();
    ASSERT_TRUE(completed());
    EXPECT_EQ(m_engine->current()->id(), first->id());
    EXPECT_EQ(m_engine->current()->state(), JobState::completed);
    // Both assets of the first send arrived, and the single ones of the refused sends added
    // nothing.
    EXPECT_EQ(m_engine->current()->succeeded(), 2);
}

// Two peers, of which only "Studio" asks for a password. Rows follow the order of `m_peers`, so
// peerRows()[1] is Studio and peerRows()[0] is Den.
TEST_F(SendSheet, PeersGetAOneOffDestinationAndThePasswordStaysSecret)
{
    m_peers = {Peer{QStringLiteral("p1"), QStringLiteral("Den"), QStringLiteral("linux"), QStringLiteral("10.0.0.9"),
                    5581, false, {}},
               Peer{QStringLiteral("p2"), QStringLiteral("Studio"), QStringLiteral("linux"), QStringLiteral("10.0.0.7"),
                    5582, true, {}}};
    // The peers are pushed when the provider is made, so the container from SetUp() would still
    // show none.
    makeContainer();

    // A password asked and cancelled: the sheet stays, nothing starts.
    PickTargetBody *body = open();
    tap(body->peerRows()[1]);
    Dialog *dialog = nullptr;
    ASSERT_TRUE(processEventsUntil([&] { return (dialog = m_app->dialog()) != nullptr; }));
    // The dialog's buttons are found by object name: 0 is the one that cancels and 1, used below,
    // the one that sends.
    QPushButton *cancel = dialog->findChild<QPushButton *>(QStringLiteral("dialogAction0"));
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QApplication::processEvents();
    // Moves the fixture's clock on by 500 ms between two rounds of events, so that whatever the
    // cancel set off has come about before the sheet and the engine are checked.
    advance(500);
    QApplication::processEvents();
    EXPECT_NE(sheet(), nullptr);
    EXPECT_EQ(m_engine->current(), nullptr);

    // Typed and sent: the peer destination with that password, never saved, never logged.
    tap(body->peerRows()[1]);
    ASSERT_TRUE(processEventsUntil([&] {
        dialog = nullptr;
        dialog = m_app->dialog();
        return dialog != nullptr;
    }));
    auto *edit = dialog->findChild<QLineEdit *>();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    QTest::keyClicks(edit, QStringLiteral("s3cret"));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("dialogAction1")), Qt::LeftButton);
    ASSERT_TRUE(sheetGone());
    ASSERT_TRUE(completed());
    // Exactly one: the cancelled attempt built no transport, so entry 0 belongs to the send with
    // the password.
    ASSERT_EQ(m_transports->built.size(), 1);
    const TransferTarget used = m_transports->built[0];
    EXPECT_EQ(used.kind(), TargetKind::peer);
    EXPECT_EQ(used.name(), QStringLiteral("Studio"));
    EXPECT_EQ(used.host(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(used.port(), 5582);
    EXPECT_EQ(used.username(), QStringLiteral("murnavelle"));
    EXPECT_EQ(used.password(), QStringLiteral("s3cret"));
    EXPECT_EQ(used.basePath(), QString());
    EXPECT_EQ(used.organize().folderTemplate(), QStringLiteral("{device}/{yyyy}-{MM}-{dd}"));
    EXPECT_EQ(used.organize().filenameTemplate(), QStringLiteral("{name}"));
    EXPECT_TRUE(used.organize().avoidOverwrite());
    EXPECT_TRUE(m_saved.isEmpty());
    // Still the one saved destination from SetUp(): the peer did not join the list in memory
    // either.
    EXPECT_EQ(m_container->read(targetsProvider).state().size(), 1);
    for (const LogEntry &entry : Log::instance().entries())
        EXPECT_FALSE(entry.message.contains(QStringLiteral("s3cret"))) << entry.message.toStdString();
    // Reads the files on disk in the private home and in the test's folder, hidden ones and the
    // database included.
    for (const QString &root : {s_home->path(), m_dir.path()}) {
        QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            // Left out are the source pictures and the copies sent to the peer: they hold image
            // data, not anything the program noted about the send.
            if (path.startsWith(m_dir.path() + QStringLiteral("/library")) || path.startsWith(m_transports->peerFolder))
                continue;
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            EXPECT_FALSE(file.readAll().contains("s3cret")) << path.toStdString();
        }
    }

    // No password needed: it starts at once with an empty one.
    m_transports->built.clear();
    body = open(1);
    tap(body->peerRows()[0]);
    ASSERT_TRUE(sheetGone());
    // Waits for the new transport first. The job with the password is finished but may still be
    // the current one, and completed() would then answer for it.
    ASSERT_TRUE(processEventsUntil([&] { return m_transports->built.size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(m_transports->built[0].name(), QStringLiteral("Den"));
    EXPECT_EQ(m_transports->built[0].password(), QString());
    ASSERT_TRUE(completed());
}

// The sheet as the program shows it, in both brightnesses, with saved destinations and
// without: the count, the names and "Add a destination" readable on the sheet, and
// the status pill and the peers' dot in the colours of the brightness shown (made
// before the sheet is in the window, they must not keep the dark theme's).
TEST_F(SendSheet, TheSheetIsReadableInBothBrightnessesWithAndWithoutDestinations)
{
    m_peers = {Peer{QStringLiteral("p1"), QStringLiteral("Den"), QStringLiteral("linux"), QStringLiteral("10.0.0.9"),
                    5581, false, {}}};
    // Kept because the loop empties `m_targets` for the cases without destinations; those with
    // them take this copy.
    const QList<TransferTarget> saved = m_targets;
    struct Case {
        const char *name;
        bool destinations;
        Brightness brightness;
    };
    const Case cases[] = {{"with-light", true, Brightness::light},
                          {"with-dark", true, Brightness::dark},
                          {"without-light", false, Brightness::light},
                          {"without-dark", false, Brightness::dark}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // `p` has the colours the sheet must show, `other` those of the opposite brightness, which
        // must not appear in the pill.
        const AppPalette &p = AppPalette::of(AppLook::darkroom, c.brightness);
        const AppPalette &other = AppPalette::of(AppLook::darkroom, c.brightness == Brightness::dark ? Brightness::light
                                                                                                     : Brightness::dark);
        m_targets = c.destinations ? saved : QList<TransferTarget>();
        // Set again on each pass, as the one before ended on cellular.
        m_net = NetStatus{NetKind::wifi, QStringLiteral("Home"), std::nullopt};
        makeContainer();
        // A new window already in this brightness, not a switch of the old one: the colours have
        // to be right from the moment the sheet is made.
        showWindow(c.brightness);
        QWidget &window = m_app->window();
        PickTargetBody *body = open(1);
        ASSERT_NE(body, nullptr);
        m_app->settle(400);
        QImage shot = m_app->shoot(QStringLiteral("send"), QString::fromLatin1(c.name));

        // The texts that carry the sheet, each readable where it is drawn.
        QList<TextLabel *> texts;
        for (TextLabel *label : body->findChildren<TextLabel *>()) {
            // The text "1" alone could be some other label, so the count is told apart by its size
            // of at least 20.
            const bool count = label->text() == QStringLiteral("1") && label->style().size >= 20;
            if (label->isVisible() && (count || label->text() == QStringLiteral("Den") ||
                                       label->text() == QStringLiteral("Add a destination") ||
                                       label->text() == QStringLiteral("Archive") ||
                                       label->text().startsWith(QStringLiteral("No destinations saved yet"))))
                texts << label;
        }
        // Four either way: "1", "Den", "Add a destination", and then "Archive" or the sentence
        // that there are none.
        ASSERT_EQ(texts.size(), 4) << "the count, a name, the last row and the destinations or their absence";
        for (TextLabel *label : texts)
            EXPECT_GE(test::textContrast(shot, test::rectIn(label, &window)), 4.5) << label->text().toStdString();
        // The peers' dot in this brightness's success colour.
        StatusPill *pill = body->findChild<StatusPill *>();
        ASSERT_NE(pill, nullptr);
        StatusDot *dot = nullptr;
        // Dots inside the pill are passed over, so the one left is the dot of the peers' part.
        for (StatusDot *d : body->findChildren<StatusDot *>())
            if (!pill->isAncestorOf(d))
                dot = d;
        ASSERT_NE(dot, nullptr);
        EXPECT_EQ(dot->color(), argb(p.success));
        sheet()->dismiss();
        ASSERT_TRUE(sheetGone());

        // Blocked on cellular: the pill in this brightness's warning colour.
        m_net = NetStatus{NetKind::cellular};
        // The new status needs a new container; the window stays, so this sheet opens in the same
        // brightness.
        makeContainer();
        body = open(1);
        ASSERT_NE(body, nullptr);
        ASSERT_TRUE(body->blocked());
        m_app->settle(400);
        shot = m_app->grab();
        pill = body->findChild<StatusPill *>();
        ASSERT_NE(pill, nullptr);
        EXPECT_EQ(pill->color(), argb(p.warning));
        const QRect pillRect = test::rectIn(pill, &window);
        EXPECT_GT(test::countNear(shot, pillRect, argb(p.warning), 10), 10);
        // The tolerance is 3 here against 10 above, so that only the other brightness's own colour
        // counts and not a shade that merely comes near it.
        EXPECT_EQ(test::countNear(shot, pillRect, argb(other.warning), 3), 0) << "the other brightness's colour";
        sheet()->dismiss();
        ASSERT_TRUE(sheetGone());
    }
}

// "Add a destination" opens the editor on a new route: its title, "Create route", no
// danger zone, a WebDAV route with HTTPS on; saved, it joins the routes.
TEST_F(SendSheet, AddADestinationOpensANewRoute)
{
    // Without this the editor is a plain QWidget, and the cast to TargetEditScreen below would
    // give null.
    m_realEditor = true;
    makeContainer();
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        SCOPED_TRACE(b == Brightness::dark ? "dark" : "light");
        // The window is switched and not made again, so the second pass also covers a sheet and an
        // editor opened after a change of brightness.
        m_app->setBrightness(b);
        PickTargetBody *body = open(1);
        ASSERT_NE(body, nullptr);
        // Cleared on each pass; otherwise the second would count two openings.
        m_editorOpened.clear();
        tap(body->addRow());
        ASSERT_TRUE(sheetGone());
        ASSERT_EQ(m_editorOpened.size(), 1);
        // An optional without a value: the editor has been asked for a new destination, not handed
        // one to change.
        EXPECT_FALSE(m_editorOpened[0]) << "no destination handed in";
        Navigator &navigator = m_app->navigator();
        auto *page = qobject_cast<TargetEditScreen *>(navigator.top());
        ASSERT_TRUE(page);
        m_app->settle(400);
        EXPECT_TRUE(page->isNew());
        EXPECT_EQ(navigator.title(), QStringLiteral("New route"));
        EXPECT_EQ(page->saveButton()->text(), QStringLiteral("Create route"));
        EXPECT_FALSE(page->findChild<QWidget *>(QStringLiteral("deleteDestination")));
        EXPECT_EQ(page->working().kind(), TargetKind::webdav);
        EXPECT_TRUE(page->working().useTls());
        m_app->shoot(QStringLiteral("send"), b == Brightness::dark ? QStringLiteral("new-route-dark")
                                                                    : QStringLiteral("new-route-light"));
        // The page is left without saving, so both passes start from the same destinations.
        navigator.pop();
        m_app->settle(300);
    }
}

// The sheet from the keyboard: Tab stays in the sheet and reaches every row in reading
// order with the ring showing; Enter on a route sends, Space on "Add a destination"
// opens the editor.
TEST_F(SendSheet, EveryControlWorksFromTheKeyboard)
{
    m_peers = {Peer{QStringLiteral("p1"), QStringLiteral("Den"), QStringLiteral("linux"), QStringLiteral("10.0.0.9"),
                    5581, false, {}}};
    makeContainer();
    PickTargetBody *body = open(1);
    ASSERT_NE(body, nullptr);
    m_app->settle(300);
    BottomSheet *shown = sheet();
    // The cycle is followed from the sheet itself, and each stop must lie inside it: focus that
    // got out would move behind an open sheet.
    for (QWidget *w : test::tabCycle(shown))
        EXPECT_TRUE(shown->isAncestorOf(w)) << "Tab left the sheet for " << test::describe(w).toStdString();
    const test::TabWalk walk = test::walkTab(body);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    EXPECT_TRUE(walk.reached.contains(body->addRow()));

    AppRow *add = body->addRow();
    focusByKeyboard(add);
    m_app->settle(50);
    // Measures how much of the accent colour the focus ring brings to the row, so a focus that is
    // set but not drawn fails here.
    EXPECT_GE(test::ringGain(add, argb(AppColors::of(add).accent)), 40);
    QTest::keyClick(add, Qt::Key_Space);
    ASSERT_TRUE(sheetGone());
    EXPECT_EQ(m_editorOpened.size(), 1);
    m_app->navigator().pop();
    m_app->settle(300);

    // Space closed the first sheet and its body with it, so Enter needs a new one; the old `body`
    // and `add` are not to be used again.
    body = open(1);
    ASSERT_NE(body, nullptr);
    // value(0) gives null for an empty list, where an index would run past its end; the check
    // below then reports it.
    AppRow *route = body->targetRows().value(0);
    ASSERT_TRUE(route);
    focusByKeyboard(route);
    QTest::keyClick(route, Qt::Key_Return);
    ASSERT_TRUE(sheetGone());
    // No door is set in this test, so the job runs to its end by itself.
    ASSERT_TRUE(completed());
    EXPECT_EQ(m_engine->current()->targetName(), QStringLiteral("Archive"));
}

} // namespace
} // namespace mv
