// The browser of another running instance, against its real receive server on
// loopback: sharing off, no photo access, and a password typed in the sign-in prompt
// (in the wide layout and in the page the narrow one pushes).

#include "devices_rig.h"

#include "app/core/log.h"
#include "app/services/media/media_library.h"
#include "app/services/server/server_hooks.h"
#include "app/state/devices/source_registry.h"
#include "app/ui/devices/source_list.h"
#include "mv_test/fake_photo_library.h"
#include "mv_test/temp_home.h"
#include "server_rig.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace mv;
using namespace mv::test;

namespace {

ReceiveServerConfig loopback() {
    ReceiveServerConfig config;
    config.bindAddress = QStringLiteral("127.0.0.1");
    return config;
}

// Another instance's receive server sharing (or not) a library of one album.
struct OtherInstance {
    // The order of the members matters: the library is built from the fake, and on destruction the
    // server goes first, before the library that its hooks were given.
    std::shared_ptr<photolib::FakePhotoLibrary> fake = std::make_shared<photolib::FakePhotoLibrary>();
    MediaLibrary media{fake};
    ServerRig rig{ServerRig::unstarted(), loopback()};

    // Each argument switches one obstacle alone, so a test can put up just the one it is about.
    // Without a password the server is left open.
    OtherInstance(bool sharing, bool photoAccess, std::optional<QString> password) {
        const photolib::PermissionState access =
            photoAccess ? photolib::PermissionState::authorized : photolib::PermissionState::denied;
        // The answer to a permission request is set as well, so that asking again cannot turn a
        // denial into access.
        fake->setPermission(access);
        fake->setRequestAnswer(access);
        fake->addAlbum(QStringLiteral("all"), QStringLiteral("All Photos"), true);
        fake->addAlbum(QStringLiteral("trip"), QStringLiteral("Trip"));
        photolib::Asset a;
        a.id = QStringLiteral("p1");
        a.title = QStringLiteral("p1.jpg");
        a.type = photolib::AssetType::image;
        a.width = 40;
        a.height = 30;
        // Seconds times a million gives microseconds, here 1,700,000,000,000,000; LL keeps the
        // product in 64 bits.
        a.createdUs = 1'700'000'000LL * 1'000'000;
        fake->addAsset(a, {QStringLiteral("trip")});
        // Installed before the start, so the first request already finds the hooks.
        server::installServerHooks(rig.server(), media);
        ReceiveServerApi::StartOptions options = ServerRig::openOptions(QStringLiteral("Desk"));
        options.librarySharing = sharing;
        if (password) {
            options.password = *password;
            options.passwordRequired = true;
        }
        rig.start(options);
    }
    // The port is the one the running server got, so this holds for an instance whose constructor
    // is done. passwordRequired is not set here, even when the server wants a password.
    Peer peer() {
        Peer p;
        p.id = QStringLiteral("desk");
        p.name = QStringLiteral("Desk");
        p.platform = QStringLiteral("linux");
        p.host = QStringLiteral("127.0.0.1");
        p.port = rig.server().port();
        return p;
    }
};

// The registry's real source list over a discovered peer; nothing else is connected.
class PeerBrowserTest : public DevicesTest {
protected:
    void SetUp() override {
        DevicesTest::SetUp();
        // The registry itself, not the rig's list: a typed password must make a new backend.
        container.overrideWith(explorerSourcesProvider, [](ProviderContainer &c) {
            return makeExplorerSources(c, std::make_shared<BackendCache>());
        });
        // The type is handed over as an empty value, since a template argument of a lambda cannot
        // be written plainly in a call. The push gives each provider an empty list at once, so
        // none of them is left without a value.
        const auto silent = []<typename T>(std::type_identity<T>) {
            return std::make_unique<StreamProvider<T>>([](StreamProvider<T> &p) {
                p.push({});
                return std::make_unique<QObject>();
            });
        };
        // silent is captured by copy, because the provider may be built after SetUp() has returned
        // and its locals are gone.
        container.overrideWith(camerasProvider,
                               [silent](ProviderContainer &) { return silent(std::type_identity<QList<CameraDevice>>()); });
        container.overrideWith(volumesProvider, [silent](ProviderContainer &) {
            return silent(std::type_identity<QList<MountedVolume>>());
        });
        container.overrideWith(appleDevicesProvider, [silent](ProviderContainer &) {
            return silent(std::type_identity<QList<AppleDevice>>());
        });
    }
    // The other instance must outlive the browser's requests, hence a reference to one the test
    // owns. The peer is known and selected before the tab opens. Completion covers a refused
    // reading too, so the tests of errors can wait here as well.
    DeviceBrowser *openPeer(OtherInstance &other, QSize size = {1100, 760}) {
        container.read(peersProvider).push({other.peer()});
        container.read(selectedSourceProvider).set(QStringLiteral("peer:desk"));
        DevicesTab *tab = openTab(size);
        DeviceBrowser *browser = tab->browser();
        // In the narrow layout the tab has no browser of its own and shows it in a pushed page.
        if (!browser && !tab->pushedBrowsers().isEmpty())
            browser = tab->pushedBrowsers().first();
        if (browser)
            waitFor([&] { return browser->state().completed(); });
        return browser;
    }
    QString bodyText(DeviceBrowser *b) { return shownTexts(b->bodyView()).join(QLatin1Char('|')); }
    // A failed ASSERT leaves just this helper, so the test itself goes on and fails at its next
    // check.
    void signIn(const QString &password) {
        Dialog *dialog = app->dialog();
        ASSERT_TRUE(dialog);
        auto *field = dialog->findChild<TextField *>(QStringLiteral("signInPassword"));
        ASSERT_TRUE(field);
        QTest::keyClicks(field->edit(), password);
        QTest::keyClick(field->edit(), Qt::Key_Return);
        settle();
    }
};

// Photo access is granted, which leaves the sharing switch as the one reason for the error.
TEST_F(PeerBrowserTest, SharingOff) {
    OtherInstance other(false, true, std::nullopt);
    DeviceBrowser *b = openPeer(other);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->body(), DeviceBrowser::Body::error);
    EXPECT_TRUE(bodyText(b).contains("Library sharing is off")) << bodyText(b).toStdString();
}

// The other way round: sharing is on and the other instance's library is denied.
TEST_F(PeerBrowserTest, NoPhotoAccess) {
    OtherInstance other(true, false, std::nullopt);
    DeviceBrowser *b = openPeer(other);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->body(), DeviceBrowser::Body::error);
    EXPECT_TRUE(bodyText(b).contains(QStringLiteral("Desk can\u2019t see its own photos yet")))
        << bodyText(b).toStdString();
}

// Both widths go through the same steps: 1100 shows the browser beside the list, 700 in a pushed
// page.
TEST_F(PeerBrowserTest, PasswordTypedThenAlbumsShow) {
    for (const QSize size : {QSize(1100, 760), QSize(700, 760)}) {
        SCOPED_TRACE(size.width());
        // The container lasts through both rounds and the peer's id is the same, so a password
        // kept from the first would sign the second in unasked.
        container.read(peerCredentialsProvider).set({});
        OtherInstance other(true, true, QStringLiteral("s3cret"));
        // Emptied so that the search for the password at the end covers this round's lines.
        Log::instance().clear();
        DeviceBrowser *b = openPeer(other, size);
        ASSERT_TRUE(b);
        ASSERT_EQ(b->body(), DeviceBrowser::Body::error);
        EXPECT_TRUE(bodyText(b).contains("Desk wants a password")) << bodyText(b).toStdString();

        // Cancel stores nothing.
        b->bodyAction()->click();
        settle();
        ASSERT_TRUE(app->dialog());
        app->dialog()->action(0)->click();
        settle();
        EXPECT_TRUE(container.read(peerCredentialsProvider).state().isEmpty());

        // The cancelled prompt is gone, so the button has to open a new one.
        b->bodyAction()->click();
        settle();
        signIn(QStringLiteral("s3cret"));
        // Signed in: the roll holds the photo, and the folders are the albums.
        waitFor([&] { return b->state().completed() && b->body() == DeviceBrowser::Body::loaded; });
        ASSERT_EQ(b->body(), DeviceBrowser::Body::loaded) << bodyText(b).toStdString();
        EXPECT_EQ(b->state().shown().size(), 1);
        b->state().setMode(ExploreMode::folders);
        waitFor([&] { return b->state().completed(); });
        QStringList names;
        for (const ExplorerEntry &e : b->state().shown())
            names << e.name;
        EXPECT_TRUE(names.contains(QStringLiteral("Trip"))) << names.join('|').toStdString();
        // The prompt was given nothing but a password; the user name is filled in by the program.
        const PeerCredentialMap stored = container.read(peerCredentialsProvider).state();
        ASSERT_TRUE(stored.contains(QStringLiteral("desk")));
        EXPECT_EQ(stored[QStringLiteral("desk")].user, QStringLiteral("murnavelle"));
        // This state is shared between browsers and would otherwise reach into the next round.
        BrowserState::resetShared();
        // Checked last, after the sign-in and both listings, when the password has been through
        // all the steps that might log it.
        for (const LogEntry &line : Log::instance().entries())
            EXPECT_FALSE(line.message.contains(QStringLiteral("s3cret"))) << line.message.toStdString();
    }
}

} // namespace

// Registered during static initialization, before the tests start; GoogleTest deletes the
// environment itself.
int registered = (::testing::AddGlobalTestEnvironment(new TempHomeEnvironment), 0);
