// The destination editor on the real stores: the settings file, the app database
// and the desktop keyring. Runs only under scripts/test-servers/keyring-session.sh:
// phases 1 and 3 have gnome-keyring's secret service on a private bus, phase 2 none.

#include "editor_rig.h"

#include "app/data/db/app_database.h"
#include "app/data/repos/targets_repository.h"
#include "mv_test/async.h"
#include "mv_test/keyring.h"
#include "app/core/log.h"
#include "mv_test/log_lines.h"
#include "mv_test/tool_output.h"

#include <QClipboard>
#include <QComboBox>
#include <QPushButton>

using namespace mv;
using namespace mv::test;

namespace {

// Runs the editor against a real settings file, database and keyring. Tests save through the page,
// then read back through a second container or straight from the store, so state kept in the first
// container cannot hide a failed write.
class TargetEditKeyringTest : public EditorTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, and both overrides are in place before a test builds its
        // window on this container.
        EditorTest::SetUp();
        installStores(container);
        useFactory(container, std::make_shared<CountingTransports>());
    }
    void installStores(ProviderContainer &c)
    {
        c.overrideWith(targetsProvider, [this](ProviderContainer &) {
            return std::make_unique<TargetsController>(TargetsController::Deps::of(TargetsRepository(), &db));
        });
    }
    // What a new container reads from the stores.
    QList<TransferTarget> reload()
    {
        // A new container holds no destinations in memory, so what it returns was read from the
        // stores.
        ProviderContainer fresh;
        installStores(fresh);
        return runSync(fresh.read(targetsProvider).load());
    }
    std::optional<TransferTarget> reloaded(const QString &id)
    {
        for (const TransferTarget &t : reload())
            if (t.id() == id)
                return t;
        return std::nullopt;
    }
    int rows(const QString &targetId)
    {
        // Counts in the database file itself, found by its path, not through the database object
        // that the editor uses.
        return int(sqliteNumber(db.path(),
                                QStringLiteral("SELECT count(*) FROM transferred WHERE target_id = '%1'").arg(targetId)));
    }
    // Types a distinct value in every text field of the Connection card, flips every
    // switch there, and changes the media options.
    void fillEverything(TargetEditScreen *page, const QString &tag)
    {
        // A row is handled as a text field if it has one, else as a switch; a row that is neither
        // is passed over. Part of the row's name goes into the value, so two fields swapped on
        // save would show: tag "ab" on row "Password" gives "ab Passwo x". Port gets a number, as
        // free text would be no port.
        for (const QString &row : page->connectionRows()) {
            if (TextField *f = page->field(row)) {
                const QString value = row == QLatin1String("Port") ? QStringLiteral("2222")
                                                                   : tag + QStringLiteral(" ") + row.left(6) + QStringLiteral(" x");
                type(f, value);
            } else if (auto *sw = page->findChild<QWidget *>(QStringLiteral("switch:") + row)) {
                click(sw->findChild<AppRow *>());
            }
        }
        // This emits the box's signal directly, as if the user had picked entry 3. It runs the
        // page's handler without opening the popup or moving the box's own selection.
        page->findChild<QComboBox *>(QStringLiteral("cellularQuality"))->activated(3);
        click(page->findChild<QWidget *>(QStringLiteral("switch:Include videos"))->findChild<AppRow *>());
        click(page->findChild<QWidget *>(QStringLiteral("switch:Keep EXIF, GPS and IPTC"))->findChild<AppRow *>());
    }
    void save(Shown &s, TargetEditScreen *page)
    {
        // A successful save may destroy the page while this waits; the guarded pointer then turns
        // null and is tested before the page is compared.
        QPointer<TargetEditScreen> alive(page);
        click(page->saveButton());
        // The wait ends when the page has closed or when a message appears, so it ends on failure
        // as well as success. The caller must check which of the two it was.
        waitFor([&] { return !alive || s.navigator->top() != page || SnackBarHost::of(&s.window())->showing(); });
    }

    // The path is the same for each test of this fixture, so the tests keep their rows apart by
    // using different destination ids.
    AppDatabase db{QDir::home().filePath(QStringLiteral("editor-test.db"))};
};

// A real key: the editor takes only text that reads as a private key.
const QString &testKey()
{
    // Made on first use and then kept, so the key pasted into the editor and the key compared with
    // the keyring are the same one. It is empty when no key could be generated.
    static const QString key = generatedPrivateKey();
    return key;
}

// Takes one destination of each kind through the same path: open, change every field, save, read
// back from the stores and compare whole. The last part checks that the stored private key does
// not come back into view.
TEST_F(TargetEditKeyringTest, EveryKindRoundTripsWithItsSecrets)
{
    MV_REQUIRE_KEYRING_PHASE(1);
    auto s = show();
    for (TargetKind kind : enumValues<TargetKind>()) {
        SCOPED_TRACE(toName(kind).toStdString());
        const QString id = QStringLiteral("rt-") + toName(kind);
        TransferTarget start = TransferTarget(id).copyWith({.name = QStringLiteral("Start"), .kind = kind});
        if (kind == TargetKind::drive) // signed in: the refresh token is its password
            start = start.copyWith({.username = QStringLiteral("ada@example.com"),
                                    .password = QStringLiteral("1//0g-refresh \u00e9")});
        TargetEditScreen *page = open(*s, start);
        fillEverything(page, toName(kind));
        if (kind == TargetKind::sftp) {
            ASSERT_FALSE(testKey().isEmpty()) << "ssh-keygen made no key";
            // The key has to be on the clipboard before the click on the paste button.
            QApplication::clipboard()->setText(testKey());
            click(page->findChild<QPushButton *>(QStringLiteral("pasteKey")));
            settle();
        }
        // The edited state is copied now because a successful save closes the page. It must differ
        // from the start, or an editor that ignored the input would pass the comparison below.
        const TransferTarget edited = page->working();
        EXPECT_NE(edited, start);
        save(*s, page);
        // Depth 1 means the editor has closed and only the shell's first page is left. If the save
        // failed, the message on screen becomes the failure text.
        ASSERT_EQ(s->navigator->depth(), 1) << SnackBarHost::of(&s->window())->message().toStdString();

        const std::optional<TransferTarget> loaded = reloaded(id);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, edited);
        // The comparison above would also hold if both passwords were empty, so kinds that carry a
        // secret are checked for one. Drive is named separately because its refresh token is kept
        // as the password.
        if (needsCredentials(kind) || kind == TargetKind::drive) {
            EXPECT_FALSE(loaded->password().isEmpty());
        }
    }

    // The pasted key, byte for byte, and never on the reopened page.
    EXPECT_EQ(keyringLookup(TargetsRepository::privateKeyKey(QStringLiteral("rt-sftp"))), testKey());
    const std::optional<TransferTarget> sftp = reloaded(QStringLiteral("rt-sftp"));
    ASSERT_TRUE(sftp);
    TargetEditScreen *page = open(*s, *sftp);
    // Looks for each line of the key in every text, tooltip and accessible description of the
    // page, so even one line showing would fail.
    EXPECT_EQ(linesShown(testKey(), shownTexts(page)), QStringList());
    s->navigator->pop();
    settle();
}

// Follows one destination through saving, a reset of its transfer history and its deletion. After
// each step it checks the stores, along with a second id whose record must stay untouched.
TEST_F(TargetEditKeyringTest, ResetAndDeleteActOnTheStores)
{
    MV_REQUIRE_KEYRING_PHASE(1);
    const QString id = QStringLiteral("gone-soon");
    const QString other = QStringLiteral("stays");
    auto s = show();
    TargetEditScreen *page = open(*s, TransferTarget(id).copyWith({.name = QStringLiteral("Gone soon"),
                                                                   .kind = TargetKind::ftp,
                                                                   .host = QStringLiteral("nas.local"),
                                                                   .port = 21,
                                                                   .password = QStringLiteral("ftp-secret-77")}));
    save(*s, page);
    ASSERT_EQ(s->navigator->depth(), 1);
    EXPECT_EQ(keyringLookup(TargetsRepository::passwordKey(id)), "ftp-secret-77");
    // Both destinations get a record for asset a1, so clearing by asset instead of by destination
    // would also remove the other one's row and fail the count of 1 below.
    runSync(db.markTransferred(id, QStringLiteral("a1"), std::nullopt, 1));
    runSync(db.markTransferred(id, QStringLiteral("a2"), std::nullopt, 1));
    runSync(db.markTransferred(other, QStringLiteral("a1"), std::nullopt, 1));
    ASSERT_EQ(rows(id), 2);

    const std::optional<TransferTarget> stored = reloaded(id);
    ASSERT_TRUE(stored);
    // The first page closed on saving, so a new one is opened on the destination as the stores now
    // hold it.
    page = open(*s, *stored);
    click(page->findChild<QWidget *>(QStringLiteral("resetTransferred")));
    waitFor([&] { return SnackBarHost::of(page)->showing(); });
    EXPECT_EQ(SnackBarHost::of(page)->message(), "Transfer history reset");
    EXPECT_EQ(rows(id), 0);
    EXPECT_EQ(rows(other), 1);
    EXPECT_TRUE(reloaded(id)) << "the destination itself stays";

    // The reset has already emptied this destination's records. Without a new one, the count of 0
    // after the deletion would prove nothing about the deletion.
    runSync(db.markTransferred(id, QStringLiteral("a3"), std::nullopt, 1));
    click(page->findChild<QWidget *>(QStringLiteral("deleteDestination")));
    waitFor([&] { return s->navigator->depth() == 1; });
    EXPECT_EQ(s->navigator->depth(), 1);
    EXPECT_FALSE(reloaded(id));
    // The password entry must go along with the destination, or a secret would stay behind with
    // nothing left that refers to it.
    EXPECT_EQ(keyringLookup(TargetsRepository::passwordKey(id)), "");
    EXPECT_EQ(rows(id), 0);
    EXPECT_EQ(rows(other), 1);
}

// Without a secret service "Create route" fails: the page stays with one sentence a
// user can act on, above the bar of buttons; the route is in no list, no file and no
// keychain, so Cancel leaves nothing behind. With the keyring back the same save
// closes the page and stores the route with its password.
TEST_F(TargetEditKeyringTest, SaveWithoutSecretServiceKeepsThePage)
{
    const int phase = keyringPhase();
    // Both phases type the same kind of input and differ only in whether a secret service answers:
    // in phase 2 the save must fail, in phase 3 it must succeed.
    if (phase != 2 && phase != 3)
        GTEST_SKIP() << "runs in keyring phases 2 and 3";
    // The phase is part of the password, so the file search at the end looks only for the one
    // typed in this run.
    const QString password = QStringLiteral("dav-secret-%1").arg(phase);
    auto s = show();
    TargetEditScreen *page = open(*s, std::nullopt);
    ASSERT_TRUE(page->isNew());
    // A new destination has its id as soon as the page opens. It is kept here because every later
    // check looks for the route by it, and the page may be gone by then.
    const QString id = page->working().id();
    type(page->field(QStringLiteral("Display name")), QStringLiteral("DAV %1").arg(phase));
    type(page->field(QStringLiteral("Server URL or host")), QStringLiteral("dav.example.com"));
    type(page->field(QStringLiteral("Password")), password);
    // Cleared just before the save, so the lines read afterwards come from this attempt and not
    // from opening the page.
    Log::instance().clear();
    save(*s, page);
    if (phase == 2) {
        ASSERT_EQ(s->navigator->top(), page);
        SnackBarHost *snack = SnackBarHost::of(page);
        // The detail goes to the log, never the password.
        const QString logged = logLines(QStringLiteral("app")).join(QLatin1Char('\n'));
        EXPECT_EQ(snack->message(), QStringLiteral("Passwords need a keyring such as GNOME Keyring; none is running."))
            << logged.toStdString();
        EXPECT_TRUE(page->saveButton()->isEnabled());
        EXPECT_TRUE(logged.contains(QStringLiteral("could not save a destination"))) << logged.toStdString();
        EXPECT_FALSE(logged.contains(password));
        // The message stands above the bar: "Create route" stays in sight and usable.
        const QRect message = snack->geometry();
        // The button's corner is mapped to the window because its own geometry is relative to its
        // parent.
        const QRect button(page->saveButton()->mapTo(&s->window(), QPoint(0, 0)), page->saveButton()->size());
        EXPECT_LE(message.bottom(), button.top()) << "message over \"Create route\"";
        s->app->shoot(QStringLiteral("editor"), QStringLiteral("save-without-keyring"));

        // A failed save could leave traces in three places, checked in turn: the list in memory,
        // what a new container loads, and any file under the home directory.
        for (const TransferTarget &t : container.read(targetsProvider).state())
            EXPECT_NE(t.id(), id) << "listed although not saved";
        EXPECT_FALSE(reloaded(id)) << "in the settings file although not saved";
        for (const QString &file : filesUnderHomeHolding(id))
            ADD_FAILURE() << "the route is in " << file.toStdString();
        click(page->findChild<QPushButton *>(QStringLiteral("cancel")));
        settle();
        EXPECT_EQ(s->navigator->depth(), 1);
        // Checked again because closing the page is a further step that could put the unsaved
        // route into the list.
        for (const TransferTarget &t : container.read(targetsProvider).state())
            EXPECT_NE(t.id(), id) << "listed after Cancel";
    } else {
        EXPECT_EQ(s->navigator->depth(), 1);
        EXPECT_EQ(keyringLookup(TargetsRepository::passwordKey(id)), password);
        const std::optional<TransferTarget> stored = reloaded(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->password(), password);
    }
    // Holds in both phases: whether the save failed or the keyring took the password, no file
    // under the home directory may contain it as readable text.
    for (const QString &file : filesUnderHomeHolding(password))
        ADD_FAILURE() << "in the clear: " << file.toStdString();
}

} // namespace
