// The Receive tab in the program's window on the real preference file, the desktop
// keyring and a real receive server that listens on every address (the address it
// shows comes from a stand-in for the network service), fed by curl on loopback.
// Runs under scripts/test-servers/keyring-session.sh; the tests run in its first
// phase (a keyring on a private bus), the others skip.

#include "app/core/format.h"
#include "app/core/log.h"
#include "app/data/repos/settings_repository.h"
#include "app/services/server/receive_server.h"
#include "app/state/common/app_providers.h"
#include "app/state/receive/received_list_model.h"
#include "app/ui/receive/receive_tab.h"
#include "app/ui/receive/received_list.h"
#include "app/ui/receive/received_thumbnails.h"
#include "app/ui/receive/server_card.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/stock.h"
#include "app/ui/widgets/tinted_panel.h"

#include "ui_fixture.h"
#include "mv_test/app_window.h"
#include "mv_test/async.h"
#include "mv_test/keyring.h"
#include "mv_test/peak_memory.h"
#include "mv_test/recording_share.h"
#include "mv_test/screen_checks.h"
#include "mv_test/free_port.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace mv;
using namespace mv::test;

namespace {

// Collects the text of the widget itself and of every label below it, since findChildren leaves
// the widget itself out. Hidden labels are included. A null widget gives an empty list, so a check
// for a text simply fails.
QStringList textsUnder(const QWidget *w)
{
    QStringList out;
    if (!w)
        return out;
    if (auto *own = qobject_cast<const TextLabel *>(w))
        out << own->text();
    for (const TextLabel *label : w->findChildren<TextLabel *>())
        out << label->text();
    return out;
}

// The pattern depends only on the size, so equal arguments give the same picture. It varies from
// pixel to pixel, which gives the encoder real detail to store instead of one flat colour.
QByteArray jpegBytes(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// The CRC-32 that PNG uses, worked bit by bit from the low end: it starts with all ones and is
// inverted at the end. Over the four letters "IEND" it gives AE426082.
quint32 crc32Of(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc ^= quint8(ch);
        // The subtraction makes a mask without a branch: a low bit of 1 gives all ones and applies
        // the polynomial, a low bit of 0 gives zero and only the shift remains.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Lays out a chunk as PNG wants it: length, type, data, checksum, with numbers in big-endian
// order. The length counts the data alone, while the checksum covers type and data. An empty IEND
// chunk is thus 12 bytes: four zeros, the letters, then AE 42 60 82.
QByteArray pngChunk(const char *type, const QByteArray &data)
{
    QByteArray chunk;
    const quint32 n = quint32(data.size());
    chunk.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    const QByteArray typed = QByteArray(type) + data;
    chunk.append(typed);
    const quint32 crc = crc32Of(typed);
    chunk.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
    return chunk;
}

// A small PNG whose header declares 40000 × 40000 pixels: decoded whole, 6.4 GB.
QByteArray pngBomb()
{
    QByteArray ihdr;
    for (quint32 v : {40000u, 40000u})
        ihdr.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    // Eight bits per channel, colour type 2 for RGB, then the standard compression and filter
    // methods and no interlacing. The header is valid, so only its size is out of the ordinary.
    ihdr.append(char(8)).append(char(2)).append(char(0)).append(char(0)).append(char(0));
    // qCompress puts the length before the zlib stream.
    const QByteArray packed = qCompress(QByteArray(64 * 1024, '\0')).mid(4);
    // The checksums are right, so a reader gets as far as believing the declared size. The data
    // does not fill even the first row, which needs 1 + 40000 × 3 = 120001 bytes against the 65536
    // zeros packed here.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", packed) +
           pngChunk("IEND", {});
}

// Ties a real receive server, a provider container and the window together around one temporary
// folder. A test calls show() first, since tab is null until then, and flip() to start the server;
// it then uploads with curl and reads the result from the tab, the disk or stored(). The
// container's controllers hold plain pointers to the server, and the window refers to both, which
// sets the order in which things are taken down.
class ReceiveTabTest : public UiTest {
protected:
    void SetUp() override
    {
        // Comes before anything is built. TearDown runs for a skipped test too, which is why it
        // checks each member before using it.
        MV_REQUIRE_KEYRING_PHASE(1);
        UiTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        // A test that looks for warnings must see only its own, not those of tests that ran
        // earlier in the process.
        Log::instance().clear();
        ReceiveServer::Config config;
        config.documentsFolder = dir.filePath(QStringLiteral("Documents"));
        // Every address, so that the address shown is the network service's.
        config.bindAddress = QStringLiteral("0.0.0.0");
        // Reads the member when called, not now, so a test can change or clear the address and see
        // the effect when the server is next started.
        config.localIp = [this] { return ip; };
        server = std::make_unique<ReceiveServer>(config);
        port = freeListenPort();
        container = makeContainer();
        // Loaded before it is patched, so the change builds on what the file holds. The values
        // give each test the same start: receiving off, a free port, no password asked for.
        runSync(container->read(settingsProvider).load());
        runSync(container->read(settingsProvider).patch([this](const AppSettings &s) {
            return s.copyWith({.serverEnabled = false, .serverPort = port, .serverRequiresPassword = false,
                               .deviceName = "Desk"});
        }));
        // The keyring outlives a test: each starts without a password.
        runSync(container->read(serverPasswordProvider).set(QString()));
        QDir().mkpath(dir.filePath(QStringLiteral("src")));
    }
    void TearDown() override
    {
        if (shown) {
            // The window goes first because its widgets use the container and the server. Turning
            // the event loop afterwards lets deferred deletions finish while both are still there.
            shown.reset();
            drainEvents();
        }
        if (container) {
            // Saves still going on end before the folder goes: one more waits for them.
            runSync(container->read(settingsProvider).patch([](const AppSettings &s) { return s; }));
            if (container->read(serverProvider).state().running)
                runSync(container->read(serverProvider).stop());
        }
        // The container is released before the server, since its ServerController keeps a plain
        // pointer to it.
        container.reset();
        if (server)
            runSync(server->stop());
        server.reset();
        UiTest::TearDown();
    }

    // Lies in the temporary folder, so the user's own preferences are neither read nor changed.
    QString preferenceFile() const { return dir.filePath(QStringLiteral("config/murnavelle.conf")); }

    // Builds a container whose settings, password and server providers are set up for the test.
    // Each call gives new controllers over the same file, keyring and server, which is what lets
    // stored() read the settings independently of the window.
    std::unique_ptr<ProviderContainer> makeContainer()
    {
        auto c = std::make_unique<ProviderContainer>();
        const QString file = preferenceFile();
        // The path is copied into the lambda, so the provider does not depend on the local
        // variable. The empty functions keep a change of settings from reaching notifications or
        // the iPhone's Wi-Fi switch.
        c->overrideWith(settingsProvider, [file](ProviderContainer &) {
            SettingsController::Deps d = SettingsController::Deps::withRepository(SettingsRepository(PreferenceStore(file)));
            d.computerName = [] { return QStringLiteral("studio-pc"); };
            d.setNotificationsEnabled = [](bool) {};
            d.setIPhoneWifi = [](bool) {};
            return std::make_unique<SettingsController>(std::move(d));
        });
        c->overrideWith(serverPasswordProvider, [](ProviderContainer &) {
            return std::make_unique<ReceivePasswordController>(SecureStore::system());
        });
        // Takes the settings and the password from the container it is built in, so the three
        // controllers see the same state. The server is only borrowed; the fixture owns it.
        c->overrideWith(serverProvider, [this](ProviderContainer &cc) {
            ServerController::Deps d;
            d.settings = &cc.read(settingsProvider);
            d.password = &cc.read(serverPasswordProvider);
            d.server = server.get();
            return std::make_unique<ServerController>(std::move(d));
        });
        return c;
    }
    // The settings as the preference file holds them now.
    AppSettings stored()
    {
        // A new container has nothing in memory, so a value found here has really been written to
        // the file.
        std::unique_ptr<ProviderContainer> fresh = makeContainer();
        return runSync(fresh->read(settingsProvider).load());
    }

    // The program's window with the Receive tab up.
    void show(Brightness b = Brightness::dark)
    {
        AppWindow::Options o;
        o.size = {960, 760};
        o.brightness = b;
        // The window calls this when it builds the tab, and it is the only place where tab is set.
        // The window owns the widget, so the pointer is dead once shown has been reset.
        o.tabs[static_cast<std::size_t>(ShellTab::receive)] = [this] {
            // Hands the tab a share that only records, so choosing Share can be checked without
            // opening anything on the desktop.
            tab = new ReceiveTab(*container, {server.get(), &share});
            return tab;
        };
        shown = std::make_unique<AppWindow>(*container, o);
        shown->openTab(ShellTab::receive);
        shown->settle();
    }
    // Both brightnesses, as receive/<name>-<light|dark>.png; back to dark after.
    void shootBoth(const QString &name)
    {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            shown->setBrightness(b);
            shown->settle(800);
            const QImage picture =
                shown->shoot(QStringLiteral("receive"),
                             name + (b == Brightness::light ? QStringLiteral("-light") : QStringLiteral("-dark")));
            // A picture with so few colours would be blank or hardly drawn, so this catches a
            // window that was shot before it painted.
            EXPECT_GT(sampledColours(picture), 4) << name.toStdString();
        }
    }
    SnackBarHost *snack() { return SnackBarHost::of(&shown->window()); }

    // Flips the switch with a click and waits for what it set off.
    void flip()
    {
        AppWindow::click(tab->card()->switchView());
        // The switch works asynchronously: starting the server and saving the setting go on after
        // the click, and checks made earlier would see the old state.
        waitFor([&] { return !tab->toggling(); });
        shown->settle();
    }
    bool running() { return container->read(serverProvider).state().running; }

    // Writes the file to send into its own folder, apart from the inbox. The file is closed on
    // return, so curl finds all of its bytes.
    QString source(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(QStringLiteral("src/") + name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // Without a name this is the inbox folder itself.
    QString inbox(const QString &name = {}) const
    {
        const QString root = dir.filePath(QStringLiteral("Documents/Murnavelle Inbox"));
        return name.isEmpty() ? root : root + QLatin1Char('/') + name;
    }
    // Sends a file as another device does, with the event loop turning meanwhile.
    void upload(const QString &name, const QString &file, const QString &sender = QStringLiteral("Pixel 8"))
    {
        // The name goes into the URL as it stands, so it must need no escaping. Here -q keeps the
        // user's curl settings out, -T would send a PUT without the explicit POST, and -o with -w
        // leaves only the status code on standard output.
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-q"), QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                    QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-H"),
                    QStringLiteral("X-Velle-Name: ") + sender, QStringLiteral("-T"), file, QStringLiteral("-X"),
                    QStringLiteral("POST"),
                    QStringLiteral("http://127.0.0.1:%1/api/upload?path=%2").arg(port).arg(name)});
        // Waits by turning the event loop instead of blocking in QProcess, so the window and
        // server objects of this process can work while curl is sending.
        processEventsUntil([&] { return curl.state() == QProcess::NotRunning; }, std::chrono::seconds(60));
        // Accepts 200 and 201 alike. If curl gets no answer it prints 000, and if it never started
        // it prints nothing, so both fail here.
        EXPECT_TRUE(curl.readAllStandardOutput().trimmed().startsWith("20")) << name.toStdString();
    }
    // Tests look rows up by path instead of assuming an order in the list. A file that is not
    // listed gives -1.
    int rowOf(const QString &path) const
    {
        for (int i = 0; i < tab->model()->rowCount(); ++i)
            if (tab->model()->file(i).path == path)
                return i;
        return -1;
    }
    void waitForRows(int n)
    {
        waitFor([&] { return tab->model()->rowCount() == n; });
        // A failed ASSERT leaves only this helper, and the calling test goes on with whatever rows
        // there are.
        ASSERT_EQ(tab->model()->rowCount(), n);
        shown->settle();
    }
    Dialog *openEmptyInbox()
    {
        // The action is there only while the inbox holds something, so null here means that the
        // list was empty.
        IconButton *action = tab->emptyInboxAction();
        EXPECT_TRUE(action);
        if (!action)
            return nullptr;
        action->click();
        Dialog *d = nullptr;
        // Takes only a dialog that has not been answered yet, because an earlier one may still be
        // there while it closes.
        waitFor([&] { return (d = shown->dialog()) != nullptr && !d->finished(); });
        shown->settle();
        return d;
    }
    // Buttons are found by their position in the dialog: in these tests 0 cancels and 1 confirms.
    void answer(Dialog *d, int action)
    {
        AppWindow::click(d->findChild<QWidget *>(QStringLiteral("dialogAction%1").arg(action)));
        // An answered dialog may be deleted while events are processed. The guarded pointer then
        // turns null and ends the wait, where a plain one would be read after its deletion.
        QPointer<Dialog> alive(d);
        waitFor([&] { return !alive || alive->finished(); });
        shown->settle();
    }
    // Triggers the entry itself instead of clicking on it, so the menu has to be closed by hand
    // afterwards. Its text must match exactly.
    void chooseFromMenu(int row, const QString &entry)
    {
        QMenu *menu = tab->list()->openMenu(row);
        ASSERT_TRUE(menu);
        QAction *found = nullptr;
        for (QAction *a : menu->actions())
            if (a->text() == entry)
                found = a;
        ASSERT_TRUE(found) << entry.toStdString();
        found->trigger();
        menu->close();
    }

    // Members are destroyed from the last to the first, so the folder, declared first, outlives
    // the server and the container that write into it.
    QTemporaryDir dir;
    // What the server is told to be its own address; an empty value plays a device without a
    // network.
    std::optional<QString> ip = QStringLiteral("10.9.8.7");
    std::unique_ptr<ReceiveServer> server;
    int port = 0;
    std::unique_ptr<ProviderContainer> container;
    std::unique_ptr<AppWindow> shown;
    ReceiveTab *tab = nullptr;
    RecordingShare share;
};

TEST_F(ReceiveTabTest, TheSwitchRunsTheServerAndShowsWhereToReachIt)
{
    show();
    ServerCard *card = tab->card();
    EXPECT_EQ(tab->bar()->title(), QStringLiteral("Receive"));
    EXPECT_EQ(card->statusText(), QStringLiteral("Offline"));
    EXPECT_EQ(card->title(), QStringLiteral("Receiving is off"));
    EXPECT_FALSE(card->switchView()->isOn());
    EXPECT_FALSE(card->urlBox());
    EXPECT_FALSE(card->noAddressBox());
    ASSERT_TRUE(tab->emptyState());
    const QStringList offEmpty = textsUnder(tab->emptyState());
    EXPECT_TRUE(offEmpty.contains(QStringLiteral("Nothing received")));
    EXPECT_TRUE(offEmpty.contains(QStringLiteral("Inbox empty")));
    EXPECT_TRUE(offEmpty.contains(QStringLiteral("Turn on receiving above to accept incoming files.")));
    EXPECT_FALSE(tab->emptyInboxAction()) << "nothing to empty";
    shootBoth(QStringLiteral("off"));

    // On: listening, at the network service's address and the port of the settings.
    flip();
    ASSERT_TRUE(running());
    EXPECT_EQ(card->statusText(), QStringLiteral("Listening"));
    EXPECT_EQ(card->title(), QStringLiteral("Ready to receive"));
    EXPECT_TRUE(card->switchView()->isOn());
    ASSERT_TRUE(card->urlBox());
    // The address shown is the made-up one, though the server can be reached on loopback too.
    // Seeing it proves that the tab shows the network service's answer and not the address the
    // server is bound to.
    const QString address = QStringLiteral("http://10.9.8.7:%1").arg(port);
    EXPECT_EQ(card->urlBox()->address(), address);
    EXPECT_EQ(card->urlBox()->signInText(), QString()) << "no password is required";
    EXPECT_TRUE(textsUnder(tab->emptyState()).contains(QStringLiteral("Anything sent to this device lands here.")));
    EXPECT_TRUE(stored().serverEnabled());
    QProcess hello;
    hello.start(QStringLiteral("curl"), {QStringLiteral("-q"), QStringLiteral("-s"),
                                         QStringLiteral("http://127.0.0.1:%1/api/hello").arg(port)});
    // The answer names the program, so it is this server that listens on the port and not just
    // anything.
    processEventsUntil([&] { return hello.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
    EXPECT_TRUE(hello.readAllStandardOutput().contains("\"app\":\"Murnavelle\""));
    shootBoth(QStringLiteral("on"));

    // Copy puts the address on the clipboard and says so.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // The clipboard held another text just before, so finding the address there is due to this
    // click.
    AppWindow::click(card->urlBox()->copyButton());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
    EXPECT_EQ(snack()->message(), QStringLiteral("Address copied"));

    // The keyboard reaches every control in reading order, and Space flips the switch.
    const TabWalk walk = walkTab(tab);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(walk.reached.contains(card->switchView()));
    card->switchView()->setFocus(Qt::TabFocusReason);
    // The server was on, so the key turns it off; the later part of the test relies on it being
    // off.
    QTest::keyClick(card->switchView(), Qt::Key_Space);
    waitFor([&] { return !tab->toggling(); });
    shown->settle();
    EXPECT_FALSE(running());
    EXPECT_EQ(card->statusText(), QStringLiteral("Offline"));
    EXPECT_FALSE(card->urlBox());
    EXPECT_FALSE(stored().serverEnabled());

    // Without an address the box says so and names the port.
    ip.reset();
    // The address has been cleared while the server is off, and this start picks that up. The
    // server still runs without an address; only the box changes.
    flip();
    ASSERT_TRUE(running());
    EXPECT_FALSE(card->urlBox());
    ASSERT_TRUE(card->noAddressBox());
    const QStringList box = textsUnder(card->noAddressBox());
    EXPECT_TRUE(box.contains(QStringLiteral("No address")));
    EXPECT_TRUE(box.contains(QStringLiteral("Listening on port %1, but there is no Wi-Fi address. Join a Wi-Fi network "
                                            "to get a URL.")
                                 .arg(port)));
    shown->settle(int(SnackBarHost::kDuration.count()) + 500); // the copy's message has gone
    shootBoth(QStringLiteral("no-address"));
}

TEST_F(ReceiveTabTest, APortInUseLeavesTheSwitchOffAndTheChoiceStored)
{
    QTcpServer holder;
    // Takes the port on all IPv4 addresses, the same ones the server asks for, so its attempt to
    // listen must fail.
    ASSERT_TRUE(holder.listen(QHostAddress::AnyIPv4, quint16(port)));
    show();
    // Clicks directly rather than through flip(), which would let the window settle first, by
    // which time the message might have gone.
    AppWindow::click(tab->card()->switchView());
    // The message shows for a few seconds of UI time, which waiting moves on.
    waitFor([&] { return snack()->showing(); });
    EXPECT_TRUE(snack()->message().startsWith(QStringLiteral("Could not open port %1: ").arg(port)))
        << snack()->message().toStdString();
    waitFor([&] { return !tab->toggling(); });
    shown->settle();
    EXPECT_FALSE(running());
    EXPECT_FALSE(tab->card()->switchView()->isOn());
    EXPECT_EQ(tab->card()->statusText(), QStringLiteral("Offline"));
    // The next launch tries again.
    EXPECT_TRUE(stored().serverEnabled());
}

TEST_F(ReceiveTabTest, TheSignInLineNeedsAStoredPasswordAndNeverShowsIt)
{
    runSync(container->read(settingsProvider).patch([](const AppSettings &s) {
        return s.copyWith({.serverRequiresPassword = true, .serverUsername = "studio"});
    }));
    show();
    flip();
    ASSERT_TRUE(running());
    ASSERT_TRUE(tab->card()->urlBox());
    EXPECT_EQ(tab->card()->urlBox()->signInText(), QString()) << "required, but none is set";

    const QString secret = QStringLiteral("s3cret-Pass!");
    // Set while the server is running: the line has to appear without a restart or a new window.
    runSync(container->read(serverPasswordProvider).set(secret));
    shown->settle();
    EXPECT_EQ(tab->card()->urlBox()->signInText(), QStringLiteral("Sign in as studio"));
    // Labels alone are not enough, because a password could also stand in an input field, which
    // textsUnder does not read.
    QStringList everything = textsUnder(&shown->window());
    for (const QLineEdit *edit : shown->window().findChildren<QLineEdit *>())
        everything << edit->text();
    for (const QString &text : everything)
        EXPECT_FALSE(text.contains(secret)) << text.toStdString();
}

TEST_F(ReceiveTabTest, TheInboxListsUploadsAndEmptiesOnDisk)
{
    show();
    flip();
    ASSERT_TRUE(running());
    const QByteArray photo = jpegBytes(320, 240);
    upload(QStringLiteral("beach.jpg"), source(QStringLiteral("beach.jpg"), photo));
    waitForRows(1);
    EXPECT_EQ(tab->model()->data(tab->model()->index(0)).toString(), QStringLiteral("beach.jpg"));
    // The sender is the name that upload() puts in its request header, "Pixel 8" unless a test
    // gives another.
    EXPECT_EQ(tab->model()->data(tab->model()->index(0), ReceivedListModel::MetaRole).toString(),
              formatBytes(photo.size()) + QStringLiteral(" \u00B7 from Pixel 8"));
    EXPECT_FALSE(tab->emptyState());
    // Thumbnails are decoded in the background, so a row first shows a loading tile. The count of
    // decodes is compared again below to show that the result is reused.
    waitFor([&] { return tab->list()->tile(0) != ReceivedList::Tile::loading; });
    EXPECT_EQ(tab->list()->tile(0), ReceivedList::Tile::picture);
    EXPECT_EQ(tab->thumbnails()->decodes(), 1);

    // One file: the question speaks of one; Cancel keeps it.
    Dialog *d = openEmptyInbox();
    ASSERT_TRUE(d);
    EXPECT_TRUE(textsUnder(d).contains(QStringLiteral("Empty the inbox?")));
    EXPECT_TRUE(textsUnder(d).contains(QStringLiteral("1 received file will be deleted from this device.")));
    answer(d, 0);
    EXPECT_TRUE(QFile::exists(inbox(QStringLiteral("beach.jpg"))));
    EXPECT_EQ(tab->model()->rowCount(), 1);

    const QByteArray notes(3000, 'n');
    upload(QStringLiteral("notes.txt"), source(QStringLiteral("notes.txt"), notes));
    waitForRows(2);
    // The summary gives the number of files and the sum of their sizes, here the photo plus the
    // 3000 bytes of notes.
    EXPECT_EQ(tab->inboxSummary(), QStringLiteral("2 \u00B7 ") + formatBytes(photo.size() + notes.size()));
    const int beach = rowOf(QStringLiteral("beach.jpg"));
    waitFor([&] { return tab->list()->tile(beach) != ReceivedList::Tile::loading; });
    EXPECT_EQ(tab->list()->tile(beach), ReceivedList::Tile::picture);
    EXPECT_EQ(tab->thumbnails()->decodes(), 1) << "the unchanged picture is not decoded again";
    EXPECT_EQ(tab->list()->tile(rowOf(QStringLiteral("notes.txt"))), ReceivedList::Tile::file);
    shootBoth(QStringLiteral("inbox"));
    const TabWalk walk = walkTab(tab);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(walk.reached.contains(tab->list()));
    EXPECT_TRUE(walk.reached.contains(tab->emptyInboxAction()));

    d = openEmptyInbox();
    ASSERT_TRUE(d);
    EXPECT_TRUE(textsUnder(d).contains(QStringLiteral("2 received files will be deleted from this device.")));
    answer(d, 1);
    waitForRows(0);
    // Hidden and system entries count as well, so a leftover dot file would fail this.
    EXPECT_TRUE(QDir(inbox()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty());
    ASSERT_TRUE(tab->emptyState());
    EXPECT_TRUE(textsUnder(tab->emptyState()).contains(QStringLiteral("Nothing received")));
    EXPECT_FALSE(tab->emptyInboxAction());
}

TEST_F(ReceiveTabTest, RowMenuSharesAndDeletes)
{
    show();
    flip();
    ASSERT_TRUE(running());
    upload(QStringLiteral("keep.jpg"), source(QStringLiteral("keep.jpg"), jpegBytes(64, 64)));
    upload(QStringLiteral("gone.bin"), source(QStringLiteral("gone.bin"), QByteArray(100, 'g')));
    waitForRows(2);

    const int keep = rowOf(QStringLiteral("keep.jpg"));
    waitFor([&] { return tab->list()->tile(keep) != ReceivedList::Tile::loading; });
    EXPECT_EQ(tab->thumbnails()->decodes(), 1);
    // Changed behind the tab: read again at the next list.
    {
        // Only the time is changed, to an hour ago; name, size and content stay the same. A
        // thumbnail kept from before must therefore be tied to the modification time to be noticed
        // as out of date.
        QFile kept(inbox(QStringLiteral("keep.jpg")));
        ASSERT_TRUE(kept.open(QIODevice::ReadWrite));
        ASSERT_TRUE(kept.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }

    // A file removed behind the tab: Delete drops its row without a word.
    ASSERT_TRUE(QFile::remove(inbox(QStringLiteral("gone.bin"))));
    chooseFromMenu(rowOf(QStringLiteral("gone.bin")), QStringLiteral("Delete"));
    waitForRows(1);
    EXPECT_FALSE(snack()->showing()) << snack()->message().toStdString();
    // The log was cleared in SetUp, so these entries belong to this test. A file that is already
    // gone is no failure worth a warning, since the user wanted it gone.
    for (const LogEntry &e : Log::instance().entries())
        EXPECT_FALSE(e.level >= LogLevel::warn && e.tag == u"server") << e.message.toStdString();

    // Both conditions are needed: the old picture may still be on the tile, so a tile that is not
    // loading does not show that the second decode has happened.
    waitFor([&] { return tab->list()->tile(0) != ReceivedList::Tile::loading && tab->thumbnails()->decodes() == 2; });
    EXPECT_EQ(tab->thumbnails()->decodes(), 2);
    EXPECT_EQ(tab->list()->tile(0), ReceivedList::Tile::picture);

    chooseFromMenu(rowOf(QStringLiteral("keep.jpg")), QStringLiteral("Share"));
    waitFor([&] { return !share.shared.isEmpty(); });
    ASSERT_EQ(share.shared.size(), 1);
    // The share gets the real file in the inbox with its full path, not the name relative to the
    // inbox that the model holds.
    EXPECT_EQ(share.shared[0], inbox(QStringLiteral("keep.jpg")));
    EXPECT_TRUE(QFileInfo(share.shared[0]).isAbsolute());

    // From the keyboard: Enter on the list's row opens its menu.
    tab->list()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tab->list(), Qt::Key_Return);
    ASSERT_TRUE(tab->list()->menu());
    EXPECT_TRUE(tab->list()->menu()->isVisible());
    tab->list()->menu()->close();

    chooseFromMenu(rowOf(QStringLiteral("keep.jpg")), QStringLiteral("Delete"));
    waitForRows(0);
    EXPECT_FALSE(QFile::exists(inbox(QStringLiteral("keep.jpg"))));
}

// Uploads a PNG that declares a huge size, a JPEG cut in half and a whole JPEG. The first two must
// end as broken tiles without costing memory, and the third shows that bad neighbours do not stop
// a good picture.
TEST_F(ReceiveTabTest, HostileImagesShowTheBrokenPicture)
{
    show();
    flip();
    ASSERT_TRUE(running());
    const QByteArray whole = jpegBytes(1600, 1200);
    // Started after the large test picture has been made, so that the memory used to draw and
    // encode it is not counted as the tab's.
    PeakMemory peak;
    upload(QStringLiteral("bomb.png"), source(QStringLiteral("bomb.png"), pngBomb()));
    upload(QStringLiteral("cut.jpg"), source(QStringLiteral("cut.jpg"), whole.left(whole.size() / 2)));
    upload(QStringLiteral("whole.jpg"), source(QStringLiteral("whole.jpg"), whole));
    waitForRows(3);
    ReceivedList *list = tab->list();
    // Waits for all three, since the tiles may finish in any order.
    waitFor([&] {
        for (int i = 0; i < 3; ++i)
            if (list->tile(i) == ReceivedList::Tile::loading)
                return false;
        return true;
    });
    EXPECT_EQ(list->tile(rowOf(QStringLiteral("bomb.png"))), ReceivedList::Tile::broken);
    // Half of the data could be decoded to a partly filled picture; the tab has to treat it as
    // broken instead.
    EXPECT_EQ(list->tile(rowOf(QStringLiteral("cut.jpg"))), ReceivedList::Tile::broken);
    EXPECT_EQ(list->tile(rowOf(QStringLiteral("whole.jpg"))), ReceivedList::Tile::picture);
    // Where the peak cannot be measured the check is left out. Otherwise 20 MB leaves room for the
    // whole 1600 × 1200 picture, about 7.7 MB at four bytes a pixel, but not for the 6.4 GB of the
    // declared one.
    if (peak.usable()) {
        EXPECT_LT(peak.risenMb(), 20.0);
    }
}

} // namespace
