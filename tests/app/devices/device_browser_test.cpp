// The device browser in the program's window: what its body shows for each state of
// a listing, the refresh's floor, the errors and their actions, the sign-in prompt,
// the scanning placeholder and its phone progress; pictures of each.

#include "devices_rig.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/explorer/iphone_wifi_backend.h"
#include "app/services/explorer/peer_backend.h"
#include "app/services/explorer/volume_backend.h"
#include "app/state/devices/source_registry.h"
#include "app/ui/devices/device_browser.h"
#include "app/ui/devices/scan_curtain.h"
#include "app/ui/widgets/icon_button.h"
#include "fake_mobile_device_api.h"
#include "host/iphone/media_requests.h"
#include "host/iphone/mobile_device_bridge.h"
#include "media_rig.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>

using namespace mv;
using namespace mv::test;

namespace {

// Shows a DeviceBrowser over a source and checks which body it lands on, the words in it and what
// its action does. In the scripted tests a ScriptedBackend plays the device: its `roll`, or the
// exception in `failWith`, is set before the call that lists, because the listing reads it then.
// `card()` hands the fixture's current `backend` to the source and `show()` opens the browser with
// `deps()`, so a replaced backend must be in place before both. Three tests use a real
// VolumeBackend or IPhoneWifiBackend instead and wait for a condition. The last one asserts
// nothing about the body and takes pictures in both brightnesses.
class DeviceBrowserTest : public DevicesTest {
protected:
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::vector<StreamProvider<ScanProgress> *> progressStreams;

    DeviceBrowser::Deps deps() {
        DeviceBrowser::Deps d;
        // Looked up through `this` when the browser asks, so it goes by the backend and
        // `withProgress` of that moment. An empty Subscribe means that there is no progress for
        // this backend.
        d.state.progressOf = [this](const ExplorerBackend &b) -> StreamProvider<ScanProgress>::Subscribe {
            if (&b != backend.get() || !withProgress)
                return {};
            return [this](StreamProvider<ScanProgress> &p) -> std::unique_ptr<QObject> {
                // Kept so that a test can push progress itself. The pointer owns nothing and is
                // good only while the provider lives, which is why Pictures clears the list before
                // each scan and then uses the last entry.
                progressStreams.push_back(&p);
                // A bare object stands for the subscription, as there is no source of events to
                // stop when it is let go.
                return std::make_unique<QObject>();
            };
        };
        return d;
    }
    DeviceBrowser *show(const ExplorerSource &source, Brightness b = Brightness::dark) {
        return showBrowser(source, b, deps());
    }
    ExplorerSource card() {
        return makeSource(QStringLiteral("vol:/media/Card"), SourceKind::volume, QStringLiteral("Card"), backend,
                          QStringLiteral("Card"));
    }
    QString title(DeviceBrowser *b) { return shownTexts(b).join(QLatin1Char('|')); }
    // Has to be set before `show()`, since the browser may ask for its progress stream as soon as
    // it is opened.
    bool withProgress = false;
};

TEST_F(DeviceBrowserTest, BodyForEachState) {
    // One image and one video, no raw file: the listing loads, and the raw filter further down
    // then leaves nothing to show.
    backend->roll = {entry("a.jpg", EntryKind::image), entry("b.mov", EntryKind::video)};
    DeviceBrowser *b = show(card());
    ASSERT_EQ(b->body(), DeviceBrowser::Body::loaded);
    EXPECT_TRUE(b->toolbar());

    b->state().setFilter(MediaFilter::raw);
    settle();
    ASSERT_EQ(b->body(), DeviceBrowser::Body::empty);
    QStringList texts = shownTexts(b->bodyView());
    EXPECT_TRUE(texts.contains("No raw")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("Nothing on Card looks like a photo or a video."));

    // The body stays empty but its words change: folder mode speaks of the folder instead of
    // missing photos and videos.
    b->state().setMode(ExploreMode::folders);
    settle();
    ASSERT_EQ(b->body(), DeviceBrowser::Body::empty);
    EXPECT_TRUE(shownTexts(b->bodyView()).contains("Nothing in here"));

    struct Row {
        const char *name;
        QString id;
        SourceKind kind;
        bool phone;
        QString eyebrow;
    };
    // The first and last rows share a kind and differ in their id, so the eyebrow can't come from
    // the kind alone.
    const QList<Row> rows{
        {"remembered phone", "saved:k1", SourceKind::camera, true, "Not connected"},
        {"Wi-Fi phone", "wifi:u1", SourceKind::wifiOnly, true, "Wi-Fi"},
        {"locked", "cam:c1", SourceKind::camera, true, "Waiting"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Only the remembered phone goes without a backend. The other two get one that could list,
        // which gives the call count at the end of the loop its meaning.
        ExplorerSource s = makeSource(row.id, row.kind, QStringLiteral("Ana's iPhone"),
                                      row.id.startsWith("saved:") ? nullptr : backend);
        s.isPhone = row.phone;
        // The note matters to the outcome: a Wi-Fi phone with a backend and no note is listed in
        // the later tests, while here it is shown as unreadable.
        s.note = QStringLiteral("Unlock it.");
        // Taken anew for each row because the backend is shared with the card above, which has
        // already called it. An equal count afterwards shows that opening the source asked the
        // device for nothing.
        const auto calls = backend->calls.size();
        DeviceBrowser *browser = show(s);
        EXPECT_EQ(browser->body(), DeviceBrowser::Body::unreadable);
        EXPECT_FALSE(browser->toolbar());
        const QStringList shown = shownTexts(browser->bodyView());
        // Either spelling will do, so the check holds whether the label is put in capitals in its
        // text or left as written: "WI-FI" or "Wi-Fi".
        EXPECT_TRUE(shown.contains(row.eyebrow.toUpper()) || shown.contains(row.eyebrow)) << shown.join('|').toStdString();
        EXPECT_TRUE(shown.contains("Ana's iPhone"));
        EXPECT_EQ(backend->calls.size(), calls);
    }
}

TEST_F(DeviceBrowserTest, RefreshKeepsTheCurtainForItsFloorAndTryAgainDoesNot) {
    backend->roll = {entry("a.jpg", EntryKind::image)};
    DeviceBrowser *b = show(card());
    // Something must be selected first, or the empty selection after the refresh would prove
    // nothing.
    b->selectAllButton()->click();
    EXPECT_EQ(b->state().selection().size(), 1);
    b->refreshButton()->click();
    settle(50);
    EXPECT_TRUE(b->state().selection().isEmpty());
    EXPECT_EQ(b->body(), DeviceBrowser::Body::curtain);
    EXPECT_FALSE(b->selectAllButton()->isEnabled());
    // The waits add up: 50 + 800 = 850 ms after the click the curtain must still be there, and at
    // 950 ms it must be gone. A change to the floor has to stay between those two or change these
    // numbers.
    settle(800);
    EXPECT_EQ(b->body(), DeviceBrowser::Body::curtain);
    settle(100);
    EXPECT_EQ(b->body(), DeviceBrowser::Body::loaded);

    backend->failWith = std::make_exception_ptr(FileSystemError("Can't list", "/media/Card", EIO));
    // Loads through the state and not through the refresh button, so no floor applies and the
    // error is there after `settle(0)`.
    b->state().load();
    settle(0);
    ASSERT_EQ(b->body(), DeviceBrowser::Body::error);
    // Cleared before the click, so that the retry finds the roll again. The loaded body after
    // `settle(0)` is what shows that this button does not hold the curtain.
    backend->failWith = nullptr;
    ASSERT_TRUE(b->bodyAction());
    EXPECT_EQ(b->bodyAction()->text(), QStringLiteral("Try again"));
    b->bodyAction()->click();
    settle(0);
    EXPECT_EQ(b->body(), DeviceBrowser::Body::loaded);
}

TEST_F(DeviceBrowserTest, AFolderRemovedBeforeItIsListed) {
    QTemporaryDir root;
    // Two levels, so that the root lists exactly one entry, DCIM, and that entry is a folder that
    // can be opened.
    QDir(root.path()).mkpath(QStringLiteral("DCIM/100CANON"));
    auto volume = std::make_shared<VolumeBackend>(root.path());
    ExplorerSource source = makeSource("vol:" + root.path(), SourceKind::volume, QStringLiteral("Card"), volume);
    BrowserState::resetShared();
    DeviceBrowser *b = show(source);
    b->state().setMode(ExploreMode::folders);
    // The real backend reads the disk in its own time, so the test waits for the listing to
    // complete instead of settling for a fixed while.
    waitFor([&] { return b->state().completed(); });
    ASSERT_EQ(b->state().shown().size(), 1);
    // Removed after the root was listed: the state still holds the DCIM entry, and opening it
    // meets a folder that is gone.
    ASSERT_TRUE(QDir(root.filePath("DCIM")).removeRecursively());
    b->state().open(b->state().shown().first());
    waitFor([&] { return b->state().completed(); });
    settle();
    ASSERT_EQ(b->body(), DeviceBrowser::Body::error);
    const QStringList shown = shownTexts(b->bodyView());
    // A missing folder gets the general title, with the system's own words for ENOENT below it.
    EXPECT_TRUE(shown.contains("Something went wrong")) << shown.join('|').toStdString();
    EXPECT_TRUE(shown.join('|').contains("No such file or directory")) << shown.join('|').toStdString();
}

TEST_F(DeviceBrowserTest, PasswordIsAskedAndKeptForThePeer) {
    Peer peer;
    peer.id = QStringLiteral("p1");
    peer.name = QStringLiteral("Office laptop");
    peer.host = QStringLiteral("127.0.0.1");
    peer.port = 53317;
    // The peer must be known before the sign-in: its id matches the source's "peer:p1", and its
    // host and port end up in the stored credentials.
    container.read(peersProvider).push({peer});
    backend->failWith = std::make_exception_ptr(PeerAuthRequired());
    ExplorerSource source = makeSource("peer:p1", SourceKind::peer, peer.name, backend);
    source.isPhone = true;
    DeviceBrowser *b = show(source);
    ASSERT_EQ(b->body(), DeviceBrowser::Body::error);
    EXPECT_TRUE(shownTexts(b->bodyView()).contains("Office laptop wants a password"));

    // Cancel keeps the error and stores nothing.
    b->bodyAction()->click();
    settle();
    Dialog *dialog = app->dialog();
    ASSERT_TRUE(dialog);
    dialog->action(0)->click();
    settle();
    EXPECT_TRUE(container.read(peerCredentialsProvider).state().isEmpty());
    EXPECT_EQ(b->body(), DeviceBrowser::Body::error);

    b->bodyAction()->click();
    settle();
    dialog = app->dialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(shownTexts(dialog).contains("Sign in to Office laptop"));
    auto *user = dialog->findChild<TextField *>("signInUser");
    auto *password = dialog->findChild<TextField *>("signInPassword");
    ASSERT_TRUE(user && password);
    // The user name is filled in beforehand and the focus is on the password, so typing the
    // password and pressing Return is enough to sign in.
    EXPECT_EQ(user->text(), QStringLiteral("murnavelle"));
    EXPECT_TRUE(password->edit()->hasFocus());
    EXPECT_EQ(password->edit()->echoMode(), QLineEdit::Password);
    QTest::keyClicks(password->edit(), QStringLiteral("s3cret"));
    QTest::keyClick(password->edit(), Qt::Key_Return);
    settle();
    const PeerCredentialMap stored = container.read(peerCredentialsProvider).state();
    ASSERT_TRUE(stored.contains("p1"));
    EXPECT_EQ(stored["p1"], (PeerCredentials{"murnavelle", "s3cret", "127.0.0.1", 53317}));
    for (const LogEntry &line : Log::instance().entries())
        EXPECT_FALSE(line.message.contains("s3cret")) << line.message.toStdString();

    // The source list then hands over a backend that carries the pair: it loads.
    auto signedIn = std::make_shared<ScriptedBackend>();
    signedIn->roll = {entry("album/a.jpg", EntryKind::image)};
    // The id stays "peer:p1" and only the backend differs, so `setSource` has to list again on a
    // new backend and not just on a new id.
    source.backend = signedIn;
    b->setSource(source);
    settle();
    EXPECT_EQ(b->body(), DeviceBrowser::Body::loaded);
}

// The phone's own scan events reach the placeholder as the link sends them while it
// reads the roll: the real iPhone bridge and request bodies, the device library being
// the in-memory one.
TEST_F(DeviceBrowserTest, CurtainFollowsThePhonesScanEvents) {
    const std::string udid = "00008120-000A1B2C3D4E5F6A";
    QTemporaryDir home;
    auto api = std::make_shared<FakeMobileDeviceApi>();
    api->addPhone(udid);
    // Modification times are in nanoseconds, hence the nine zeros, and lie one second apart.
    // Newest first is therefore a fixed order, IMG_0006 down to IMG_0001, and the hold on IMG_0003
    // comes after 6, 5 and 4.
    for (int i = 1; i <= 6; ++i)
        api->addFile("/DCIM/100APPLE/IMG_000" + std::to_string(i) + ".JPG", std::string(2048, 'p'),
                     {{"st_mtime", std::to_string(1700000000 + i) + "000000000"}});
    // Sizing goes newest first: it waits at the fourth file, three sized. Every reading
    // of the link's clock is 100 ms on, past its gap between events, so each file sized
    // sends one.
    api->holdInfo("/DCIM/100APPLE/IMG_0003.JPG");
    StepClock steps(100);
    auto media = std::make_shared<host::iphone::MediaRequests>(
        steps, host::iphone::MediaRequests::Options{home.filePath(QStringLiteral("iphone-files")), nullptr});
    auto bridge = std::make_shared<host::iphone::MobileDeviceBridge>(api, media, Clock::system());
    answer = [bridge](const MethodCall &call, const MethodResult &r) { return bridge->handle(call, r); };
    bridge->start();
    api->attach(udid, host::iphone::kInterfaceWifi);
    // Whatever happens, the link is let go and gone before the clock it reads.
    const auto done = qScopeGuard([&] {
        // The held request is released first, so that nothing is still waiting on it while the app
        // is taken down. As a scope guard this also runs when an ASSERT leaves the test early.
        api->release();
        app.reset();
        // The earlier handler holds a shared pointer to the bridge and outlives this body.
        // Replacing it leaves the bridge to the locals, which are destroyed before `steps`,
        // declared ahead of them.
        answer = [](const MethodCall &, const MethodResult &) { return false; };
    });
    waitFor([&] { return bridge->phone(udid) != nullptr; });

    const QString id = QString::fromStdString(udid);
    ExplorerSource phone = makeSource(QStringLiteral("wifi:") + id, SourceKind::wifiOnly, QStringLiteral("Ana's iPhone"),
                                      std::make_shared<IPhoneWifiBackend>(id, *rig.system));
    phone.isPhone = true;
    // Opened without `deps()`, whose lookup answers only for the scripted backend; the progress
    // here has to come from the phone's own link.
    DeviceBrowser *b = showBrowser(phone);
    waitFor([&] { return api->holding(); });
    ASSERT_TRUE(api->holding());
    ScanCurtain *curtain = b->curtain();
    ASSERT_TRUE(curtain);
    ASSERT_EQ(b->body(), DeviceBrowser::Body::curtain);
    // Reaching the hold does not mean that the third event has been shown yet, so the count is
    // waited for separately.
    waitFor([&] { return curtain->showsCount() && curtain->shownCount() == 3; });
    EXPECT_EQ(curtain->caption(), QStringLiteral("Sizing and dating files"));
    ASSERT_TRUE(curtain->fraction());
    // Three of six files are sized, 3 / 6 = 0.5, and the placeholder fills the same share of its
    // tiles, rounded down.
    EXPECT_DOUBLE_EQ(*curtain->fraction(), 0.5);
    EXPECT_EQ(curtain->shownCount(), 3);
    EXPECT_EQ(curtain->layout().filled, curtain->layout().tiles / 2);
    EXPECT_TRUE(curtain->animating());

    // The rest of the pass: the roll arrives and the placeholder goes.
    api->release();
    waitFor([&] { return b->body() == DeviceBrowser::Body::loaded; });
    ASSERT_EQ(b->body(), DeviceBrowser::Body::loaded);
    EXPECT_EQ(b->state().shown().size(), 6);
    // The curtain goes with its body, so the `curtain` pointer taken above must not be used from
    // here on.
    EXPECT_FALSE(b->curtain());
}

TEST_F(DeviceBrowserTest, AnUnreachablePhoneSaysSo) {
    // The real Wi-Fi phone backend, its host channel failing.
    answer = [](const MethodCall &call, const MethodResult &r) {
        // Calls outside the "iphone." group are declined, so this handler fails the phone's
        // channel and nothing else.
        if (!call.method.startsWith(QLatin1String("iphone.")))
            return false;
        r.error(QStringLiteral("unreachable"), QStringLiteral("Ana's iPhone is asleep or on another network."));
        return true;
    };
    ExplorerSource phone = makeSource("wifi:u1", SourceKind::wifiOnly, QStringLiteral("Ana's iPhone"),
                                      std::make_shared<IPhoneWifiBackend>(QStringLiteral("u1"), *rig.system));
    phone.isPhone = true;
    DeviceBrowser *b = showBrowser(phone);
    waitFor([&] { return b->body() == DeviceBrowser::Body::error; });
    ASSERT_EQ(b->body(), DeviceBrowser::Body::error);
    // Shows that the error came by way of the host channel and was not made up before any call.
    EXPECT_TRUE(hostCalls.join('|').contains("iphone.media")) << hostCalls.join('|').toStdString();
    const QStringList shown = shownTexts(b->bodyView());
    // The title's own apostrophe is the typographic one, while the phone's name keeps its straight
    // one as given.
    EXPECT_TRUE(shown.contains(QStringLiteral("Ana's iPhone didn\u2019t answer"))) << shown.join('|').toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Ana's iPhone is asleep or on another network.")));
    ASSERT_TRUE(b->bodyAction());
    EXPECT_EQ(b->bodyAction()->text(), QStringLiteral("Try again"));
}

TEST_F(DeviceBrowserTest, Pictures) {
    for (Brightness br : {Brightness::light, Brightness::dark}) {
        const QString suffix = br == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        // The placeholder, half way through a phone scan.
        withProgress = true;
        backend = std::make_shared<ScriptedBackend>();
        // The listing waits on its latch, which keeps the curtain up for as long as the picture
        // needs.
        backend->immediate = false;
        progressStreams.clear();
        ExplorerSource phone = makeSource("wifi:u1", SourceKind::wifiOnly, QStringLiteral("Ana's iPhone"), backend);
        phone.isPhone = true;
        show(phone, br);
        // Half way: 1240 of 2480. `back()` needs `show()` to have subscribed already, which is why
        // `withProgress` is set before it.
        progressStreams.back()->push(ScanProgress{QStringLiteral("sizing"), 1240, 2480});
        settle(900);
        app->shoot(QStringLiteral("browser"), QStringLiteral("curtain") + suffix);
        // Lets the held listing finish before `backend` is replaced below.
        backend->calls.front()->latch->open();
        withProgress = false;

        // The source is taken by value because its backend is exchanged: `card()` is evaluated
        // before the call and still carries the previous one.
        const auto shootError = [&](std::exception_ptr error, ExplorerSource source, const QString &name) {
            backend = std::make_shared<ScriptedBackend>();
            backend->failWith = error;
            source.backend = backend;
            show(source, br);
            settle(400);
            app->shoot(QStringLiteral("browser"), name + suffix);
        };
        ExplorerSource peer = makeSource("peer:p1", SourceKind::peer, QStringLiteral("Office laptop"), backend);
        peer.isPhone = true;
        shootError(std::make_exception_ptr(PeerAuthRequired()), peer, QStringLiteral("password"));
        // This and the next picture differ in the errno alone: EACCES for the blocked body, ENOENT
        // for the general error.
        shootError(std::make_exception_ptr(FileSystemError("Can't list", "/media/Card/DCIM", EACCES)), card(),
                   QStringLiteral("blocked"));
        shootError(std::make_exception_ptr(FileSystemError("Can't list", "/media/Card/DCIM", ENOENT)), card(),
                   QStringLiteral("error"));

        backend = std::make_shared<ScriptedBackend>();
        backend->roll = {entry("a.jpg", EntryKind::image)};
        DeviceBrowser *b = show(card(), br);
        b->state().setFilter(MediaFilter::raw);
        settle(400);
        app->shoot(QStringLiteral("browser"), QStringLiteral("empty") + suffix);

        ExplorerSource saved = makeSource("saved:k1", SourceKind::camera, QStringLiteral("Ana's iPhone"), nullptr);
        saved.isPhone = true;
        saved.note = QStringLiteral("Last seen 6 May, 14:03. Plug it in to see its photos.");
        show(saved, br);
        settle(400);
        app->shoot(QStringLiteral("browser"), QStringLiteral("not-connected") + suffix);
    }
}

} // namespace
