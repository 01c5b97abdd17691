// The destination editor, offscreen, on a container whose destinations live in memory.

#include "../../app/services/transport/held_hello.h"
#include "editor_rig.h"
#include "app/ui/widgets/focus_order.h"
#include "mv_test/screen_checks.h"

#include "app/core/platform_texts.h"
#include "app/ui/widgets/target_kind_style.h"
#include "app/services/transport/s3/s3_transport.h"
#include "app/ui/targets/target_icon.h"
#include "app/ui/targets/template_editor_screen.h"
#include "app/ui/home/home_destination_rows.h"

#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <condition_variable>
#include <mutex>

using namespace mv;
using namespace mv::test;

namespace {

class TargetEditTest : public EditorTest {
protected:
    void SetUp() override
    {
        EditorTest::SetUp();
        memory.install(container);
        useFactory(container, factory);
    }
    MemoryTargets memory;
    std::shared_ptr<CountingTransports> factory = std::make_shared<CountingTransports>();

    // Picks `kind` in the sheet the kind card opens; none dismisses the sheet.
    void pick(Shown &s, TargetEditScreen *page, std::optional<TargetKind> kind)
    {
        click(page->findChild<AppCard *>(QStringLiteral("kindCard")));
        settle();
        if (kind) {
            click(pickerRow(s, *kind));
        } else {
            BottomSheet *sheet = openSheet(s);
            ASSERT_TRUE(sheet);
            QTest::keyClick(sheet, Qt::Key_Escape);
        }
        settle();
    }
};

TransferTarget saved(TargetKind kind, const QString &name = QStringLiteral("Studio"))
{
    return TransferTarget(QStringLiteral("t-") + toName(kind)).copyWith({.name = name, .kind = kind});
}

TEST_F(TargetEditTest, OpensNewBlankOrSaved)
{
    struct Case {
        const char *what;
        std::optional<TransferTarget> target;
        QString title, button, code;
        bool danger;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, "New route", "Create route", "WEBDAV", false},
        {"blank from Home", TransferTarget::blank(TargetKind::s3), "S3", "Save changes", "S3", true},
        {"saved", saved(TargetKind::sftp, QStringLiteral("Studio NAS")), "Studio NAS", "Save changes", "SFTP", true},
    };
    auto s = show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TargetEditScreen *page = open(*s, c.target);
        EXPECT_EQ(s->navigator->title(), c.title);
        EXPECT_EQ(page->saveButton()->text(), c.button);
        EXPECT_EQ(page->hasDangerZone(), c.danger);
        EXPECT_EQ(page->findChild<KindCode *>()->text(), c.code);
        if (!c.target) {
            EXPECT_EQ(page->working().kind(), TargetKind::webdav);
            EXPECT_EQ(page->field(QStringLiteral("Display name"))->text(), "WebDAV");
            EXPECT_TRUE(page->working().useTls()) << "a new route starts on HTTPS";
            EXPECT_TRUE(page->findChild<QWidget *>(QStringLiteral("switch:Use HTTPS")));
        }
        s->navigator->pop();
        settle();
    }
    EXPECT_EQ(memory.saves, 0);
}

TEST_F(TargetEditTest, KindChange)
{
    struct Case {
        const char *what;
        std::optional<TransferTarget> start;
        std::function<void(TargetEditScreen *)> before;
        std::optional<TargetKind> picked;
        std::function<void(const TransferTarget &)> check;
    };
    const Case cases[] = {
        {"new to S3", std::nullopt, {}, TargetKind::s3,
         [](const TransferTarget &t) {
             EXPECT_EQ(t.name(), "S3");
             EXPECT_EQ(t.port(), 0);
             EXPECT_EQ(t.basePath(), "");
             EXPECT_FALSE(t.useTls());
         }},
        {"existing keeps its name", saved(TargetKind::webdav), {}, TargetKind::s3,
         [](const TransferTarget &t) { EXPECT_EQ(t.name(), "Studio"); }},
        {"typed port, then FTP", saved(TargetKind::sftp),
         [](TargetEditScreen *p) { type(p->field(QStringLiteral("Port")), QStringLiteral("2121")); }, TargetKind::ftp,
         [](const TransferTarget &t) {
             EXPECT_EQ(t.port(), 21);
             EXPECT_EQ(t.basePath(), "/");
             EXPECT_FALSE(t.useTls());
         }},
        {"peer: empty base path, credentials kept", saved(TargetKind::ftp),
         [](TargetEditScreen *p) {
             type(p->field(QStringLiteral("Username")), QStringLiteral("ana"));
             type(p->field(QStringLiteral("Password")), QStringLiteral("pw 1"));
         },
         TargetKind::peer,
         [](const TransferTarget &t) {
             EXPECT_EQ(t.basePath(), "");
             EXPECT_EQ(t.username(), "ana");
             EXPECT_EQ(t.password(), "pw 1");
             EXPECT_EQ(t.port(), TransferTarget::defaultPortFor(TargetKind::peer));
         }},
        {"webdav turns TLS on", saved(TargetKind::ftp), {}, TargetKind::webdav,
         [](const TransferTarget &t) { EXPECT_TRUE(t.useTls()); }},
        {"picker dismissed", saved(TargetKind::sftp), {}, std::nullopt,
         [](const TransferTarget &t) { EXPECT_EQ(t, saved(TargetKind::sftp)); }},
    };
    auto s = show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TargetEditScreen *page = open(*s, c.start);
        if (c.before)
            c.before(page);
        pick(*s, page, c.picked);
        c.check(page->working());
        if (c.picked) {
            EXPECT_EQ(page->findChild<KindCode *>()->text(), targetKindCode(*c.picked));
            // Every field is built anew from the working copy for the new kind.
            EXPECT_EQ(page->field(QStringLiteral("Display name"))->objectName(),
                      QStringLiteral("field:Display name:") + toName(*c.picked));
            EXPECT_EQ(page->field(QStringLiteral("Display name"))->text(), page->working().name());
        }
        s->navigator->pop();
        settle();
    }
}

TEST_F(TargetEditTest, FieldsOfEachKind)
{
    const QString lan = QStringLiteral("Remote folder");
    const struct {
        TargetKind kind;
        QStringList rows;
    } cases[] = {
        {TargetKind::peer, {"Display name", "Host", "Port", "Receive username", "Receive password (blank if none)", lan}},
        {TargetKind::computer,
         {"Display name", "Host", "Port", "Receive username", "Receive password (blank if none)", lan}},
        {TargetKind::ftp,
         {"Display name", "Host", "Port", "Username", "Password", lan, "Use FTPS (explicit TLS)", "Passive mode"}},
        {TargetKind::sftp, {"Display name", "Host", "Port", "Username", "Password", "Private key", lan}},
        {TargetKind::webdav, {"Display name", "Server URL or host", "Port", "Username", "Password", lan, "Use HTTPS"}},
        {TargetKind::s3,
         {"Display name", "Bucket", "Region", "Endpoint (leave empty for Amazon S3)", "Access key ID",
          "Secret access key", "Key prefix", "IAM policy"}},
        {TargetKind::dropbox, {"Display name", "Access token", lan}},
        {TargetKind::drive, {"Display name", "Google account", "Folder in My Drive"}},
        {TargetKind::localFolder, {"Display name", "Folder"}},
    };
    auto s = show();
    for (const auto &c : cases) {
        SCOPED_TRACE(toName(c.kind).toStdString());
        TargetEditScreen *page = open(*s, saved(c.kind));
        EXPECT_EQ(page->connectionRows(), c.rows);
        for (const char *secret : {"Password", "Secret access key", "Access token", "Receive password (blank if none)"})
            if (TextField *f = page->field(secret)) {
                EXPECT_EQ(f->edit()->echoMode(), QLineEdit::Password) << secret;
            }
        if (c.kind == TargetKind::drive) {
            // No refresh token: the warning and the folder field, no chooser.
            auto *warning = page->findChild<TextLabel *>(QStringLiteral("googleWarning"));
            ASSERT_TRUE(warning);
            EXPECT_TRUE(warning->text().contains("GOOGLE_OAUTH_CLIENT_ID at build time"));
            EXPECT_TRUE(warning->text().contains("docs/destinations.md"));
            EXPECT_FALSE(page->findChild<QPushButton *>(QStringLiteral("chooseDriveFolder")));
            EXPECT_FALSE(page->findChild<QWidget *>(QStringLiteral("switch:Shared drives")));
        }
        s->navigator->pop();
        settle();
    }
}

TEST_F(TargetEditTest, ValidationStopsTestAndSave)
{
    struct Case {
        const char *what;
        TransferTarget start;
        QString field, typed;
        QString error; // shown under `field` on Test and Save; empty: passes
        std::function<void(const TransferTarget &)> check;
    };
    const TransferTarget ftp = saved(TargetKind::ftp).copyWith({.host = QStringLiteral("nas.local"), .port = 21});
    const TransferTarget s3 = saved(TargetKind::s3).copyWith({.bucket = QStringLiteral("photos")});
    const Case cases[] = {
        // The typed text is checked: a number too long for an int reads as port 0.
        {"port 21a", ftp, "Port", "21a", "Port must be 1\u201365535", [](const TransferTarget &t) { EXPECT_EQ(t.port(), 0); }},
        {"port 99999999999", ftp, "Port", "99999999999", "Port must be 1\u201365535", {}},
        {"port 70000", ftp, "Port", "70000", "Port must be 1\u201365535", {}},
        {"port -1", ftp, "Port", "-1", "Port must be 1\u201365535", {}},
        {"port 0", ftp, "Port", "0", "Port must be 1\u201365535", {}},
        {"port 65535", ftp, "Port", "65535", "", [](const TransferTarget &t) { EXPECT_EQ(t.port(), 65535); }},
        {"port left empty", ftp, "Port", "", "", [](const TransferTarget &t) { EXPECT_EQ(t.port(), 0); }},
        {"blank name", ftp, "Display name", "   ", "Give it a name", {}},
        {"empty host", ftp, "Host", " ", "Required", [](const TransferTarget &t) { EXPECT_EQ(t.host(), ""); }},
        {"empty WebDAV address", saved(TargetKind::webdav), "Server URL or host", "", "Required", {}},
        {"empty bucket", s3, "Bucket", "", "Required", {}},
    };
    auto s = show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TargetEditScreen *page = open(*s, c.start);
        TextField *f = page->field(c.field);
        type(f, c.typed);
        if (c.check)
            c.check(page->working());
        if (c.error.isEmpty()) {
            EXPECT_TRUE(page->validate());
        } else {
            const int built = factory->built;
            click(page->testButton());
            settle();
            EXPECT_EQ(f->shownHelp(), c.error);
            // Shown, not only kept: the error's line under the field in the danger colour.
            const QImage shot = s->app->grab();
            const QRect field = test::rectIn(f, &s->window());
            EXPECT_GT(test::countNear(shot, QRect(field.left(), field.top() + 57, field.width(), field.height() - 57),
                                      argb(AppColors::of(f).danger), 30),
                      12)
                << "the error's text under the field";
            EXPECT_EQ(factory->built, built) << "no transport is made";
            EXPECT_FALSE(page->testing());
            click(page->saveButton());
            settle();
            EXPECT_EQ(s->navigator->top(), page) << "the page stays";
            EXPECT_EQ(memory.saves, 0);
        }
        s->navigator->pop();
        settle();
    }
    // A port of 0 shows an empty field.
    TargetEditScreen *page = open(*s, ftp.copyWith({.port = 0}));
    EXPECT_EQ(page->field(QStringLiteral("Port"))->text(), "");
    s->navigator->pop();
    settle();
}

// Scrolled down to "Test connection" in a form taller than the window, the button the
// last thing in view: its result, added below it, is brought into view, "Reachable" as
// a failure, light and dark.
TEST_F(TargetEditTest, TheTestResultComesIntoView)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char *name;
        QString folder;
        bool passes;
    };
    const Case cases[] = {
        {"reachable", dir.path(), true},
        {"failed", dir.filePath(QStringLiteral("missing/deeper")), false},
    };
    for (const Brightness b : {Brightness::light, Brightness::dark})
        for (const Case &c : cases) {
            const QString look = b == Brightness::light ? QStringLiteral("light") : QStringLiteral("dark");
            SCOPED_TRACE(std::string(c.name) + " " + look.toStdString());
            auto s = show(b, {760, 560});
            TargetEditScreen *page = open(*s, saved(TargetKind::localFolder).copyWith({.basePath = c.folder}));
            auto *area = page->findChild<QScrollArea *>();
            ASSERT_NE(area, nullptr);
            QScrollBar *bar = area->verticalScrollBar();
            ASSERT_GT(bar->maximum(), 0) << "the form fits the window: nothing to scroll";
            // Scrolled down just far enough to reach the button: it is the last thing in view.
            const QRect button = rectIn(page->testButton(), area->widget());
            bar->setValue(button.bottom() + 1 - area->viewport()->height());
            settle();
            ASSERT_EQ(rectIn(page->testButton(), area->viewport()).bottom() + 1, area->viewport()->height());
            click(page->testButton());
            waitFor([&] { return page->testMessage().has_value(); });
            ASSERT_TRUE(page->testMessage());
            EXPECT_EQ(page->testPassed(), c.passes) << page->testMessage()->toStdString();
            settle();
            auto *box = page->findChild<QWidget *>(QStringLiteral("testResult"));
            ASSERT_TRUE(box && box->isVisible());
            const QRect shown = rectIn(box, area->viewport());
            EXPECT_TRUE(area->viewport()->rect().contains(shown))
                << "the result lies at " << shown.y() << ".." << shown.bottom() << " of a viewport "
                << area->viewport()->height() << " high";
            s->app->shoot(QStringLiteral("targets"), QStringLiteral("test-result-%1-%2").arg(c.name, look));
            s->navigator->pop();
            settle();
        }
}

TEST_F(TargetEditTest, TypingKeepsTheFieldAndAChangeHidesTheTestResult)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto s = show();
    TargetEditScreen *page = open(*s, saved(TargetKind::localFolder).copyWith({.basePath = dir.path()}));
    click(page->testButton());
    waitFor([&] { return page->testMessage().has_value(); });
    ASSERT_TRUE(page->testMessage());
    EXPECT_TRUE(page->testPassed()) << page->testMessage()->toStdString();
    auto *box = page->findChild<QWidget *>(QStringLiteral("testResult"));
    EXPECT_TRUE(box->isVisible());
    TextField *name = page->field(QStringLiteral("Display name"));
    type(name, QStringLiteral("Card "));
    EXPECT_FALSE(page->testMessage());
    EXPECT_FALSE(box->isVisible());
    // The title follows the name as typed; the stored name is as typed too.
    EXPECT_EQ(s->navigator->title(), "Card ");
    EXPECT_EQ(page->working().name(), "Card ");
    s->navigator->pop();
    settle();

    page = open(*s, saved(TargetKind::sftp));
    TextField *host = page->field(QStringLiteral("Host"));
    type(host, QStringLiteral("my nas"));
    EXPECT_EQ(page->field(QStringLiteral("Host")), host) << "the card is not rebuilt per keystroke";
    EXPECT_TRUE(host->edit()->hasFocus());
    EXPECT_EQ(host->text(), "my nas");
    EXPECT_EQ(page->working().host(), "my nas");
    type(host, QStringLiteral(" nas.local "));
    EXPECT_EQ(host->text(), " nas.local ") << "the trimmed value is never written back";
    EXPECT_EQ(page->working().host(), "nas.local");
    s->navigator->pop();
    settle();
}

TEST_F(TargetEditTest, TestingDisablesTheButtonAndAResultAfterCloseIsDropped)
{
    auto s = show();
    const TransferTarget peer =
        saved(TargetKind::peer).copyWith({.host = QStringLiteral("127.0.0.1"), .port = 0, .basePath = QString()});
    for (bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "closed mid-test" : "stays open");
        HeldHello hello;
        TargetEditScreen *page = open(*s, peer.copyWith({.port = hello.server.port()}));
        QPointer<TargetEditScreen> alive(page);
        click(page->testButton());
        waitFor([&] { return hello.arrived(); });
        EXPECT_TRUE(page->testing());
        EXPECT_EQ(page->testButton()->text(), "Testing\u2026");
        EXPECT_FALSE(page->testButton()->isEnabled());
        click(page->testButton());
        EXPECT_EQ(factory->built, closeFirst ? 2 : 1) << "pressed once per run";
        if (closeFirst) {
            s->navigator->pop();
            settle();
            waitFor([&] { return !alive; });
            ASSERT_FALSE(alive);
            hello.release();
            settle();
            // The page is gone; nothing else may have changed.
            EXPECT_EQ(s->navigator->depth(), 1);
            continue;
        }
        hello.release();
        waitFor([&] { return !page->testing(); });
        ASSERT_TRUE(page->testMessage());
        EXPECT_TRUE(page->testPassed());
        EXPECT_TRUE(page->testMessage()->contains("Desk")) << page->testMessage()->toStdString();
        EXPECT_EQ(page->testButton()->text(), "Test connection");
        EXPECT_TRUE(page->testButton()->isEnabled());
        // Busy meanwhile, the button kept the focus; it never went on to Cancel.
        EXPECT_EQ(QApplication::focusWidget(), page->testButton()) << describe(QApplication::focusWidget()).toStdString();
        s->navigator->pop();
        settle();
    }
}

TEST_F(TargetEditTest, SaveDeleteResetAndCancel)
{
    auto s = show();
    const TransferTarget old = saved(TargetKind::ftp).copyWith({.host = QStringLiteral("nas.local"), .port = 21});
    memory.stored = {old, saved(TargetKind::s3).copyWith({.bucket = QStringLiteral("b")})};

    // Cancel stores nothing.
    TargetEditScreen *page = open(*s, old);
    type(page->field(QStringLiteral("Display name")), QStringLiteral("Renamed"));
    click(page->findChild<QPushButton *>(QStringLiteral("cancel")));
    settle();
    EXPECT_EQ(s->navigator->depth(), 1);
    EXPECT_EQ(memory.saves, 0);

    // A failing save keeps the page with the message; the next one closes it.
    page = open(*s, old);
    type(page->field(QStringLiteral("Display name")), QStringLiteral("Renamed"));
    memory.failSaves = true;
    click(page->saveButton());
    waitFor([&] { return SnackBarHost::of(page)->showing(); });
    EXPECT_EQ(SnackBarHost::of(page)->message(), "Could not save the route: disk full");
    EXPECT_EQ(s->navigator->top(), page);
    EXPECT_EQ(container.read(targetsProvider).state(), memory.stored) << "the list holds what was saved, no more";
    const QRect message = SnackBarHost::of(page)->geometry();
    EXPECT_LE(message.bottom(), test::rectIn(page->saveButton(), &s->window()).top()) << "the message covers the button";
    memory.failSaves = false;
    click(page->saveButton());
    waitFor([&] { return s->navigator->depth() == 1; });
    EXPECT_EQ(s->navigator->depth(), 1);
    ASSERT_EQ(memory.stored.size(), 2);
    EXPECT_EQ(memory.stored[0], old.copyWith({.name = QStringLiteral("Renamed")}));

    // Reset: only that id's records, the page stays.
    page = open(*s, memory.stored[0]);
    click(page->findChild<QWidget *>(QStringLiteral("resetTransferred")));
    waitFor([&] { return SnackBarHost::of(page)->message() == "Transfer history reset"; });
    EXPECT_EQ(SnackBarHost::of(page)->message(), "Transfer history reset");
    EXPECT_EQ(memory.recordsCleared, QStringList{old.id()});
    EXPECT_EQ(s->navigator->top(), page);

    // Delete: at once, secrets and records go, the page closes.
    click(page->findChild<QWidget *>(QStringLiteral("deleteDestination")));
    waitFor([&] { return s->navigator->depth() == 1; });
    EXPECT_EQ(s->navigator->depth(), 1);
    ASSERT_EQ(memory.stored.size(), 1);
    EXPECT_EQ(memory.stored[0].kind(), TargetKind::s3);
    EXPECT_EQ(memory.secretsDeleted, QStringList{old.id()});
    EXPECT_EQ(memory.recordsCleared, (QStringList{old.id(), old.id()}));

    // A new route is added.
    page = open(*s, std::nullopt);
    type(page->field(QStringLiteral("Server URL or host")), QStringLiteral("dav.example.com"));
    click(page->saveButton());
    waitFor([&] { return s->navigator->depth() == 1; });
    ASSERT_EQ(memory.stored.size(), 2);
    EXPECT_EQ(memory.stored[1].host(), "dav.example.com");
    EXPECT_TRUE(memory.stored[1].useTls());
}

TEST_F(TargetEditTest, TemplatesAndMediaChangeTheWorkingCopy)
{
    auto s = show();
    TargetEditScreen *page = open(*s, saved(TargetKind::sftp));
    click(page->findChild<QWidget *>(QStringLiteral("folderTemplate")));
    settle();
    auto *editor = qobject_cast<TemplateEditorScreen *>(s->navigator->top());
    ASSERT_TRUE(editor);
    EXPECT_EQ(s->navigator->title(), "Folder structure");
    editor->field()->setText(QString());
    click(editor->useButton());
    settle();
    EXPECT_EQ(s->navigator->top(), page);
    EXPECT_EQ(page->working().organize().folderTemplate(), "");
    EXPECT_EQ(s->navigator->title(), "Studio") << "the editor's title is back";

    click(page->findChild<QWidget *>(QStringLiteral("filenameTemplate")));
    settle();
    s->navigator->pop(); // back: nothing changes
    settle();
    EXPECT_EQ(page->working().organize().filenameTemplate(), "{name}");

    auto *wifi = page->findChild<QComboBox *>(QStringLiteral("wifiQuality"));
    QStringList labels;
    for (int i = 0; i < wifi->count(); ++i)
        labels << wifi->itemText(i);
    EXPECT_EQ(labels, (QStringList{label(TransferQuality::original), label(TransferQuality::large),
                                   label(TransferQuality::medium), label(TransferQuality::small)}));
    wifi->activated(2);
    EXPECT_EQ(page->working().wifiPhotoQuality(), TransferQuality::medium);
    auto *del = page->findChild<QWidget *>(QStringLiteral("switch:Delete originals after transfer"));
    ASSERT_TRUE(del);
    QStringList texts;
    for (TextLabel *l : del->findChildren<TextLabel *>())
        texts << l->text();
    EXPECT_TRUE(texts.contains(platform_texts::kDeleteOriginalsNote.toString()));
    click(del->findChild<AppRow *>());
    EXPECT_TRUE(page->working().deleteAfterTransfer());
    s->navigator->pop();
    settle();
}

TEST_F(TargetEditTest, IamPolicyCopy)
{
    auto s = show();
    TargetEditScreen *page = open(*s, saved(TargetKind::s3));
    QApplication::clipboard()->clear();
    click(page->findChild<QPushButton *>(QStringLiteral("copyPolicy")));
    settle();
    const QString policy = QApplication::clipboard()->text();
    EXPECT_EQ(policy, S3Transport::iamPolicy(QString()));
    EXPECT_TRUE(policy.contains("<bucket>"));
    EXPECT_EQ(SnackBarHost::of(page)->message(), "Policy copied \u2014 paste it into IAM");
    s->navigator->pop();
    settle();
}

// "Paste key" takes only text that reads as a private key, encrypted or not, and
// stores it as pasted, never shown; anything else leaves the key as it was, with a
// message.
TEST_F(TargetEditTest, PasteKeyTakesOnlyAPrivateKey)
{
    const QString ed25519 = generatedPrivateKey();
    const QString rsaPem = generatedPrivateKey(QStringLiteral("rsa-pem"));
    const QString encrypted = generatedPrivateKey(QStringLiteral("ed25519"), QStringLiteral("pass phrase"));
    ASSERT_FALSE(ed25519.isEmpty() || rsaPem.isEmpty() || encrypted.isEmpty()) << "ssh-keygen made no key";
    QString publicKey = ed25519;
    {
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("k")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ed25519.toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QProcess keygen;
        keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-y"), QStringLiteral("-f"), f.fileName()});
        ASSERT_TRUE(keygen.waitForFinished(60000));
        publicKey = QString::fromUtf8(keygen.readAllStandardOutput());
        ASSERT_TRUE(publicKey.startsWith(QStringLiteral("ssh-ed25519 ")));
    }
    struct Case {
        const char *what;
        QString clipboard;
        bool taken;
    };
    const Case cases[] = {
        {"OpenSSH Ed25519", ed25519, true},
        {"PEM RSA", rsaPem, true},
        {"encrypted: the password opens it", encrypted, true},
        {"a public key", publicKey, false},
        {"the marker lines around nothing", QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
                                                           "-----END OPENSSH PRIVATE KEY-----\n"),
         false},
        {"a sentence", QStringLiteral("meet at noon"), false},
        {"a very long text", QString(200 * 1024, QLatin1Char('A')), false},
    };
    auto s = show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TargetEditScreen *page = open(*s, saved(TargetKind::sftp));
        QApplication::clipboard()->setText(c.clipboard);
        click(page->findChild<QPushButton *>(QStringLiteral("pasteKey")));
        settle();
        if (c.taken) {
            EXPECT_EQ(page->working().privateKey(), c.clipboard);
            EXPECT_TRUE(page->findChild<QPushButton *>(QStringLiteral("replaceKey")));
            EXPECT_EQ(linesShown(c.clipboard, shownTexts(page)), QStringList());
        } else {
            EXPECT_EQ(page->working().privateKey(), QString());
            EXPECT_EQ(SnackBarHost::of(page)->message(), QStringLiteral("The clipboard holds no private key"));
            EXPECT_TRUE(page->findChild<QPushButton *>(QStringLiteral("pasteKey")));
            EXPECT_FALSE(page->findChild<QPushButton *>(QStringLiteral("replaceKey")));
        }
        s->navigator->pop();
        settle();
    }

    // Replace starts only with a new key; Keep current and Remove.
    TargetEditScreen *page = open(*s, saved(TargetKind::sftp));
    QApplication::clipboard()->setText(ed25519);
    click(page->findChild<QPushButton *>(QStringLiteral("pasteKey")));
    settle();
    click(page->findChild<QPushButton *>(QStringLiteral("replaceKey")));
    settle();
    QApplication::clipboard()->setText(QStringLiteral("meet at noon"));
    click(page->findChild<QPushButton *>(QStringLiteral("pasteKey")));
    settle();
    EXPECT_EQ(page->working().privateKey(), ed25519) << "a refused paste keeps the stored key";
    click(page->findChild<QPushButton *>(QStringLiteral("keepKey")));
    settle();
    click(page->findChild<QPushButton *>(QStringLiteral("removeKey")));
    settle();
    EXPECT_EQ(page->working().privateKey(), "");
    s->navigator->pop();
    settle();
}

TEST_F(TargetEditTest, Screens)
{
    int closedPort = 0;
    {
        RawHttpServer gone([](const RawHttpServer::Request &) { return RawHttpServer::Reply{}; });
        closedPort = gone.port();
    }
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        auto s = show(b);
        open(*s, std::nullopt);
        shoot(s->window(), QStringLiteral("new-webdav") + suffix);
        s->navigator->pop();
        settle();

        TargetEditScreen *page = open(*s, saved(TargetKind::sftp, QStringLiteral("Studio NAS"))
                                               .copyWith({.host = QStringLiteral("127.0.0.1"),
                                                          .port = closedPort,
                                                          .username = QStringLiteral("ana"),
                                                          .password = QStringLiteral("pw")}));
        click(page->testButton());
        waitFor([&] { return page->testMessage().has_value(); });
        ASSERT_TRUE(page->testMessage());
        EXPECT_FALSE(page->testPassed());
        EXPECT_TRUE(page->findChild<QWidget *>(QStringLiteral("testResult"))->isVisible());
        // The result box sits below the fold: scroll to it.
        auto *scroll = page->findChild<QScrollArea *>();
        scroll->ensureWidgetVisible(page->testButton(), 0, 40);
        settle();
        shoot(s->window(), QStringLiteral("sftp-tested") + suffix);
        s->navigator->pop();
        settle();
    }
}

// Save with an empty host, the page scrolled to its end: the host field comes into
// view with the focus, grown to show "Required" under it in the danger colour, in both
// brightnesses as the program shows them.
TEST_F(TargetEditTest, SaveBringsTheEmptyHostIntoViewWithItsErrorShown)
{
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        SCOPED_TRACE(suffix.toStdString());
        const AppPalette &p = AppPalette::of(AppLook::darkroom, b);
        auto s = show(b, {760, 560});
        TargetEditScreen *page = open(*s, saved(TargetKind::sftp, QStringLiteral("Studio NAS")));
        TextField *host = page->field(QStringLiteral("Host"));
        ASSERT_TRUE(host);
        const int plainHeight = host->height();
        auto *scroll = page->findChild<QScrollArea *>();
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        settle();
        ASSERT_FALSE(scroll->viewport()->rect().intersects(QRect(host->mapTo(scroll->viewport(), QPoint(0, 0)), host->size())))
            << "the field starts out of view";

        click(page->saveButton());
        settle();
        EXPECT_EQ(s->navigator->top(), page) << "the page stays";
        EXPECT_EQ(memory.saves, 0);
        EXPECT_EQ(host->shownHelp(), QStringLiteral("Required"));
        EXPECT_TRUE(host->edit()->hasFocus());
        EXPECT_GT(host->height(), plainHeight) << "the field grows for its error";
        const QRect inView(host->mapTo(scroll->viewport(), QPoint(0, 0)), host->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(inView)) << "the field and its error in view";

        const QImage shot = s->app->shoot(QStringLiteral("targets"), QStringLiteral("save-empty-host-") + suffix);
        const QRect field = test::rectIn(host, &s->window());
        const QRect under(field.left(), field.top() + 57, field.width(), field.height() - 57);
        EXPECT_GT(test::countNear(shot, under, argb(p.danger), 30), 12) << "the error's text under the field";
        EXPECT_GT(test::countNear(shot, QRect(field.left(), field.top(), field.width(), 4), argb(p.danger), 30), 40)
            << "the field's border";
        s->navigator->pop();
        settle();
    }
}

// The editor from the keyboard: every control reached by Tab in reading order with its
// ring; Space on the kind card opens the picker, which keeps Tab to itself; Enter on a
// kind picks it and the keyboard is back on the kind card; a button that makes its
// card again (Paste key) leaves the focus on the button now in its place, the page
// where it was.
TEST_F(TargetEditTest, EveryControlWorksFromTheKeyboard)
{
    auto s = show(Brightness::dark, {760, 640});
    TargetEditScreen *page =
        open(*s, saved(TargetKind::webdav, QStringLiteral("Studio")).copyWith({.host = QStringLiteral("dav.example")}));
    TabWalk walk = walkTab(page);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    EXPECT_TRUE(walk.reached.contains(page->saveButton()));

    auto *kind = page->findChild<AppCard *>(QStringLiteral("kindCard"));
    ASSERT_TRUE(kind);
    focusByKeyboard(kind);
    settle(100);
    EXPECT_GE(ringGain(kind, argb(AppColors::of(kind).accent)), 40);
    QTest::keyClick(kind, Qt::Key_Space);
    settle();
    BottomSheet *sheet = openSheet(*s);
    ASSERT_TRUE(sheet);
    for (QWidget *w : tabCycle(sheet))
        EXPECT_TRUE(sheet->isAncestorOf(w)) << "Tab left the sheet for " << describe(w).toStdString();
    walk = walkTab(sheet);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    QWidget *sftp = pickerRow(*s, TargetKind::sftp);
    ASSERT_TRUE(sftp);
    focusByKeyboard(sftp);
    QTest::keyClick(sftp, Qt::Key_Return);
    settle();
    EXPECT_EQ(page->working().kind(), TargetKind::sftp);
    QWidget *focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->objectName(), QStringLiteral("kindCard")) << describe(focused).toStdString();
    EXPECT_TRUE(focused->isVisible());

    QApplication::clipboard()->setText(generatedPrivateKey());
    auto *paste = page->findChild<QPushButton *>(QStringLiteral("pasteKey"));
    ASSERT_TRUE(paste);
    focusByKeyboard(paste);
    settle();
    auto *scroll = page->findChild<QScrollArea *>();
    const int scrolled = scroll->verticalScrollBar()->value();
    QTest::keyClick(paste, Qt::Key_Space);
    settle();
    EXPECT_FALSE(page->working().privateKey().isEmpty());
    focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->objectName(), QStringLiteral("replaceKey")) << describe(focused).toStdString();
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled) << "the page does not jump";
    // And back: Remove, then the key's buttons again with the focus on Paste key.
    auto *remove = page->findChild<QPushButton *>(QStringLiteral("removeKey"));
    ASSERT_TRUE(remove);
    focusByKeyboard(remove);
    QTest::keyClick(remove, Qt::Key_Return);
    settle();
    EXPECT_TRUE(page->working().privateKey().isEmpty());
    focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    EXPECT_TRUE(focused->objectName() == QStringLiteral("loadKey") || focused->objectName() == QStringLiteral("pasteKey"))
        << describe(focused).toStdString();
    s->navigator->pop();
    settle();
}

TEST_F(TargetEditTest, HomeCloudRowOpensTheEditorOnS3)
{
    targetEditorPageSlot() = targetEditorPage(container);
    auto s = show();
    auto *row = makeDestinationRows().value(0);
    ASSERT_TRUE(row);
    row->setParent(s->navigator->top());
    row->show();
    row->open();
    settle();
    auto *page = qobject_cast<TargetEditScreen *>(s->navigator->top());
    ASSERT_TRUE(page);
    // A destination still to be made: created by its button, with no danger zone.
    EXPECT_EQ(s->navigator->title(), "New route");
    EXPECT_TRUE(page->isNew());
    EXPECT_EQ(page->saveButton()->text(), "Create route");
    for (TextLabel *label : page->findChildren<TextLabel *>())
        EXPECT_NE(label->text(), QStringLiteral("Delete destination"));
    EXPECT_EQ(page->working().kind(), TargetKind::s3);
    click(page->findChild<QPushButton *>(QStringLiteral("cancel")));
    settle();
    EXPECT_EQ(s->navigator->depth(), 1);
    EXPECT_EQ(memory.saves, 0);
    targetEditorPageSlot() = {};
}

} // namespace
