// The destination editor's rows that reach outside the form: the local folder
// chooser through the real host dispatcher, and the Google Drive chooser and
// folder dialog against the local Drive fake.

#include "mv_test/host_rig.h"
#include "editor_rig.h"
#include "fake_drive.h"

#include "app/core/platform_texts.h"
#include "app/services/transport/drive/drive_transport.h"
#include "app/ui/targets/drive_folder_picker.h"

#include <QComboBox>
#include <QPushButton>
#include <QTemporaryDir>

using namespace mv;
using namespace mv::test;
using namespace mv::host;

namespace {

class TargetEditOutsideTest : public EditorTest {
protected:
    void SetUp() override
    {
        EditorTest::SetUp();
        memory.install(container);
    }
    MemoryTargets memory;
};

TEST_F(TargetEditOutsideTest, FolderRowAsksTheHost)
{
    struct Case {
        const char *what;
        std::function<void(const MethodResult &)> picked;
        std::optional<ValueMap> volume; // file.volumeInfo's answer; none: an error
        QString basePath, uuid, root;   // expected; an empty base path: unchanged
    };
    const Case cases[] = {
        {"cancelled", [](const MethodResult &r) { r.success(); }, std::nullopt, {}, {}, {}},
        {"host error", [](const MethodResult &r) { r.error("dialog", "no portal"); }, std::nullopt, {}, {}, {}},
        {"no volume", [](const MethodResult &r) { r.success(Value(QStringLiteral("/srv/photos"))); }, std::nullopt,
         "/srv/photos", "", ""},
        {"on a volume", [](const MethodResult &r) { r.success(Value(QStringLiteral("/media/card/DCIM"))); },
         ValueMap{{"uuid", "ABCD-1234"}, {"root", "/media/card"}}, "/media/card/DCIM", "ABCD-1234", "/media/card"},
    };
    auto s = show();
    const TransferTarget start = TransferTarget(QStringLiteral("lf"))
                                     .copyWith({.name = QStringLiteral("Card"),
                                                .kind = TargetKind::localFolder,
                                                .basePath = QStringLiteral("Photos"),
                                                .volumeUuid = QStringLiteral("OLD"),
                                                .volumeRoot = QStringLiteral("/old")});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QString title;
        HostRig rig([&](const MethodCall &call, const MethodResult &r) {
            if (call.method == "file.pickFolder") {
                title = call.arguments["title"].string() ? *call.arguments["title"].string() : QString();
                c.picked(r);
                return true;
            }
            if (call.method == "file.volumeInfo") {
                if (c.volume)
                    r.success(*c.volume);
                else
                    r.error("volume", "not found");
                return true;
            }
            return false;
        });
        TargetEditScreen *page = open(*s, start, rig.system.get());
        // A relative base path is the app's own folder.
        EXPECT_EQ(page->folderText(), platform_texts::kAppOwnFolder.toString());
        int changes = 0;
        QObject::connect(page, &TargetEditScreen::changed, page, [&] { ++changes; });
        click(page->findChild<QPushButton *>(QStringLiteral("chooseFolder")));
        waitFor([&] { return rig.count("file.pickFolder") == 1 && (c.basePath.isEmpty() || changes > 0); });
        settle();
        EXPECT_EQ(title, "Choose the folder to copy into");
        if (c.basePath.isEmpty()) {
            EXPECT_EQ(page->working(), start);
            EXPECT_EQ(changes, 0);
            EXPECT_EQ(rig.count("file.volumeInfo"), 0);
        } else {
            EXPECT_EQ(changes, 1) << "one change of the working copy";
            EXPECT_EQ(page->working(), start.copyWith({.basePath = c.basePath, .volumeUuid = c.uuid, .volumeRoot = c.root}));
            EXPECT_EQ(page->folderText(), c.basePath);
        }
        s->navigator->pop();
        settle();
    }
}

// The Drive fake with a signed-in destination, and a factory that points Drive at it.
class DriveEditorTest : public TargetEditOutsideTest {
protected:
    inline static const std::string kRefresh = "1//0gRefresh-token_editor";
    DriveEditorTest() : fake(std::filesystem::path(m_dir.filePath(QStringLiteral("fake")).toStdString())) {}
    void SetUp() override
    {
        TargetEditOutsideTest::SetUp();
        fake.addRefreshToken(kRefresh);
        fake.start();
        auto factory = std::make_shared<CountingTransports>();
        const QUrl api(QString::fromStdString(fake.baseUrl()));
        const QUrl token(QString::fromStdString(fake.baseUrl() + "/token"));
        factory->make = [api, token](const TransferTarget &t) -> std::unique_ptr<Transport> {
            if (t.kind() == TargetKind::drive)
                return std::make_unique<DriveTransport>(t, api, token);
            return builtTransports()->build(t);
        };
        useFactory(container, factory);
    }
    TransferTarget drive(const QString &bucket = {}, bool full = false,
                         const QString &refresh = QString::fromStdString(kRefresh)) const
    {
        return TransferTarget(QStringLiteral("gd")).copyWith({.name = QStringLiteral("Drive"),
                                                              .kind = TargetKind::drive,
                                                              .username = QStringLiteral("ada@example.com"),
                                                              .password = refresh,
                                                              .basePath = QStringLiteral("Murnavelle"),
                                                              .bucket = bucket,
                                                              .endpoint = full ? QStringLiteral("drive") : QString()});
    }
    static QStringList items(QComboBox *box)
    {
        QStringList out;
        for (int i = 0; i < box->count(); ++i)
            out << box->itemText(i);
        return out;
    }
    // Presses "Choose folder…" and answers the dialog once its first load ended.
    DriveFolderPicker *openDialog(Shown &s, TargetEditScreen *page)
    {
        click(page->findChild<QPushButton *>(QStringLiteral("chooseDriveFolder")));
        settle();
        for (DriveFolderPicker *d : s.window().findChildren<DriveFolderPicker *>())
            if (!d->finished()) {
                waitLoaded(d);
                return d;
            }
        return nullptr;
    }
    void waitLoaded(DriveFolderPicker *d)
    {
        waitFor([&] { return d->folders().has_value() || d->error().has_value(); });
    }

    QTemporaryDir m_dir;
    fakes::FakeDrive fake;
};

TEST_F(DriveEditorTest, SharedDriveChooser)
{
    fake.addSharedDrive("0ATeam", "Team photos");
    auto s = show();
    struct Case {
        const char *what;
        TransferTarget target;
        QStringList loaded;
        QString selected;
    };
    const Case cases[] = {
        {"unknown bucket", drive(QStringLiteral("0AGone"), true), {"My Drive", "Team photos", "Shared drive"},
         "Shared drive"},
        {"listed bucket", drive(QStringLiteral("0ATeam"), true), {"My Drive", "Team photos"}, "Team photos"},
        {"list fails silently", drive(QStringLiteral("0AGone"), true, QStringLiteral("revoked")),
         {"My Drive", "Shared drive"}, "Shared drive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TargetEditScreen *page = open(*s, c.target);
        QComboBox *box = page->sharedDriveChooser();
        ASSERT_TRUE(box);
        // While loading the destination's own drive is there already.
        EXPECT_EQ(box->currentText(), c.selected == "Team photos" ? "Shared drive" : c.selected);
        waitFor([&] { return items(box) == c.loaded; });
        settle(300);
        EXPECT_EQ(items(box), c.loaded);
        EXPECT_EQ(box->currentText(), c.selected);
        EXPECT_FALSE(SnackBarHost::of(page)->showing());
        s->navigator->pop();
        settle();
    }
    // Choosing an item sets the bucket; My Drive empties it.
    TargetEditScreen *page = open(*s, drive(QStringLiteral("0AGone"), true));
    QComboBox *box = page->sharedDriveChooser();
    waitFor([&] { return box->count() == 3; });
    box->activated(1);
    EXPECT_EQ(page->working().bucket(), "0ATeam");
    box->activated(0);
    EXPECT_EQ(page->working().bucket(), "");
    s->navigator->pop();
    settle();
    // Without full access there is no chooser.
    page = open(*s, drive());
    EXPECT_FALSE(page->sharedDriveChooser());
    s->navigator->pop();
    settle();
}

TEST_F(DriveEditorTest, FolderDialog)
{
    {
        // Nothing made here yet: the note of the narrow access.
        auto s = show();
        TargetEditScreen *page = open(*s, drive());
        DriveFolderPicker *d = openDialog(*s, page);
        ASSERT_TRUE(d);
        ASSERT_TRUE(d->folders());
        EXPECT_TRUE(d->folders()->isEmpty());
        auto *note = d->findChild<TextLabel *>(QStringLiteral("driveNote"));
        ASSERT_TRUE(note);
        EXPECT_EQ(note->text(), "No folders Murnavelle made here yet. Google only lets it see its own.");
        click(d->findChild<QPushButton *>(QStringLiteral("driveCancel")));
        settle();
        EXPECT_EQ(page->working().basePath(), "Murnavelle");
        s->navigator->pop();
        settle();
    }

    const std::string photos = fake.addFolder(fake.myDriveRoot(), "Photos");
    fake.addFolder(photos, "2024");
    fake.addFolder(photos, "2023");
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        SCOPED_TRACE(b == Brightness::dark ? "dark" : "light");
        auto s = show(b);
        TargetEditScreen *page = open(*s, drive());
        DriveFolderPicker *d = openDialog(*s, page);
        ASSERT_TRUE(d);
        // At the root, whatever the destination's folder is.
        EXPECT_EQ(d->title(), "My Drive");
        EXPECT_EQ(d->useButton()->text(), "Open a folder");
        EXPECT_FALSE(d->useButton()->isEnabled());
        ASSERT_TRUE(d->folders());
        EXPECT_EQ(*d->folders(), QStringList{"Photos"});
        click(d->findChild<QWidget *>(QStringLiteral("folder:Photos")));
        waitLoaded(d);
        EXPECT_EQ(d->title(), "Photos");
        EXPECT_EQ(*d->folders(), (QStringList{"2023", "2024"}));
        EXPECT_TRUE(d->findChild<QWidget *>(QStringLiteral("folder:..")));
        click(d->findChild<QWidget *>(QStringLiteral("folder:2024")));
        waitLoaded(d);
        settle();
        EXPECT_EQ(d->useButton()->text(), "Use 2024");
        EXPECT_TRUE(d->useButton()->isEnabled());
        shoot(s->window(), b == Brightness::dark ? QStringLiteral("drive-dialog-dark") : QStringLiteral("drive-dialog-light"));
        click(d->useButton());
        settle();
        EXPECT_EQ(page->working().basePath(), "Photos/2024");
        EXPECT_EQ(page->field(QStringLiteral("Folder in My Drive"))->text(), "Photos/2024");
        s->navigator->pop();
        settle();
    }
}

TEST_F(DriveEditorTest, FolderDialogShowsTheConnectErrorInDanger)
{
    auto s = show();
    TargetEditScreen *page = open(*s, drive({}, false, QStringLiteral("revoked")));
    DriveFolderPicker *d = openDialog(*s, page);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->error());
    auto *error = d->findChild<TextLabel *>(QStringLiteral("driveError"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), *d->error());
    EXPECT_FALSE(error->text().isEmpty());
    EXPECT_EQ(error->resolvedColor(), AppColors::of(error).danger);
    EXPECT_FALSE(d->findChild<QWidget *>(QStringLiteral("folder:..")));
    // The user can still cancel; nothing changes.
    click(d->findChild<QPushButton *>(QStringLiteral("driveCancel")));
    settle();
    EXPECT_EQ(page->working(), drive({}, false, QStringLiteral("revoked")));
    s->navigator->pop();
    settle();
}

} // namespace
