// "Done" on a finished job end to end: a real engine over a temporary Pictures
// library of generated JPEGs, a local folder destination, a temporary database and a
// Trash inside the test's own home.

#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/media/media_processor.h"
#include "app/services/transport/local_folder_transport.h"
#include "app/ui/transfers/history_list.h"
#include "app/ui/transfers/job_view.h"
#include "app/ui/widgets/stock.h"
#include "photolib/folder_photo_library.h"

#include "activity_rig.h"
#include "mv_test/b3sum.h"
#include "mv_test/private_home.h"
#include "mv_test/screen_checks.h"
#include "tree.h"

#include <QDirIterator>
#include <QProcess>
#include <QPushButton>

namespace mv {
namespace {

using test::b3sums;

// Gives every target a local folder transport whose folder is the target's own basePath.
class FolderTransports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override
    {
        const QString folder = target.basePath();
        // The lambda keeps its own copy of the folder, because it may be called after build has
        // returned and the target reference has gone.
        return std::make_unique<LocalFolderTransport>(
            target, [folder](TransferTarget) -> QCoro::Task<std::optional<QString>> { co_return folder; });
    }
};

// Stands in for a Trash that refuses, to drive the error path of "Done".
class ThrowingDeleter : public OriginalsDeleter {
public:
    QCoro::Task<int> deleteAssets(QStringList) override
    {
        throw std::runtime_error("the Trash is not writable");
        // Never reached, but the co_return is what makes this function a coroutine: the exception
        // is then kept in the task and comes out where the task is awaited, not at the call.
        co_return 0;
    }
};

class ActivityDeletion : public test::ActivityRig {
protected:
    // The private home is set before the first test so that the Trash lies inside it. All tests of
    // the suite share it, which is why picture names begin with the name of their case.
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

    // A library of `n` pictures named after the case, a job of all of them to a fresh
    // folder, run to its end, and the tab showing it.
    void runJob(const QString &name, int n, bool deleteAfter, bool confirm,
                std::shared_ptr<OriginalsDeleter> deleter = nullptr, bool dark = true)
    {
        // Everything a case writes lies under its own name, so a test can call runJob twice
        // without the second run meeting the pictures or the database of the first.
        root = m_dir.path() + QLatin1Char('/') + name + QStringLiteral("/Pictures");
        dest = m_dir.path() + QLatin1Char('/') + name + QStringLiteral("/dest");
        QDir().mkpath(dest);
        // The widths 64, 65, 66 and so on make each picture's content different, so checksums can
        // tell them apart.
        for (int i = 0; i < n; ++i)
            test::MediaMaker::image(root + QStringLiteral("/%1_%2.jpg").arg(name).arg(i), 64 + i, 48);
        photolib::FolderPhotoLibrary::Options options;
        options.root = root;
        options.cacheDir = m_dir.path() + QLatin1Char('/') + name + QStringLiteral("/index");
        options.watch = false;
        library = std::make_shared<photolib::FolderPhotoLibrary>(options);
        // The index is brought up to date before the albums are asked for, since the next lines
        // count on all n pictures being there.
        test::runSync(library->reindex());
        const auto albums = test::runSync(
            library->albums(photolib::MediaTypes::imagesAndVideos, MediaLibrary::newestFirst(), true));
        ASSERT_EQ(albums.size(), 1);
        const photolib::AssetList assets = test::runSync(library->assetRange(albums[0], 0, 100));
        ASSERT_EQ(assets.size(), n);

        // The order matters from here on: the services wrap the processor, media library and
        // database by reference, so those come first, and makeEngine takes the services as they
        // are filled in by then.
        processor = std::make_unique<MediaProcessor>(library, m_dir.path() + QLatin1Char('/') + name +
                                                                  QStringLiteral("/prep"));
        media = std::make_unique<MediaLibrary>(library);
        database = std::make_unique<AppDatabase>(m_dir.path() + QLatin1Char('/') + name + QStringLiteral("/app.db"));
        services.transports = std::make_shared<FolderTransports>();
        services.preparer = std::make_shared<MediaProcessorPreparer>(*processor);
        services.deleter = deleter ? deleter : std::make_shared<MediaLibraryDeleter>(*media);
        services.records = std::make_shared<AppDatabaseRecords>(*database);
        makeEngine();
        makeContainer(confirm);
        // Must follow makeContainer, which builds a new container and points the history at the
        // rig's in-memory records. This override makes the tab read the real database that the
        // engine's records go to.
        container->overrideWith(historyProvider, [this](ProviderContainer &) {
            return makeHistoryProvider(*database);
        });
        makeTab(QSize(900, 800), dark);

        // Original quality keeps the delivered bytes equal to the source, which the checksum
        // comparison of the deletion test relies on.
        const TransferTarget target = TransferTarget(QStringLiteral("folder")).copyWith(
            {.name = QStringLiteral("Archive"), .kind = TargetKind::localFolder, .basePath = dest,
             .wifiPhotoQuality = TransferQuality::original, .deleteAfterTransfer = deleteAfter});
        test::runSync(engine->start(TransferRequest{.target = target, .assets = assets, .albumName = QStringLiteral("Pictures"),
                                                    .deviceName = QStringLiteral("desk"), .concurrency = 3}));
        // Waits for any final state first and then demands completed, so a failed or cancelled job
        // shows up at once as the wrong state and not as a timeout.
        ASSERT_TRUE(waitFor([&] { return engine->current() && isFinal(engine->current()->state()); }));
        ASSERT_EQ(engine->current()->state(), JobState::completed);
        ASSERT_NE(tab->jobView(), nullptr);
    }

    // Presses the button by its visible text, then lets a few loop turns and frames pass so that
    // the question can appear.
    void pressDone()
    {
        for (QPushButton *b : tab->jobView()->buttons())
            if (b->text() == QStringLiteral("Done"))
                b->click();
        settle();
    }

    // The dialog open over the window, or null when nothing is being asked.
    Dialog *dialog() { return window->dialog(); }

    QStringList dialogTexts(Dialog *d)
    {
        QStringList out;
        for (TextLabel *l : d->findChildren<TextLabel *>())
            out << l->text();
        return out;
    }

    // Clicks the action with exactly this text. If none matches, nothing is clicked and the
    // caller's wait for cleared() fails.
    void answer(Dialog *d, const QString &action)
    {
        for (QPushButton *b : d->findChildren<QPushButton *>())
            if (b->text() == action)
                b->click();
    }

    QString snack() { return SnackBarHost::of(tab)->message(); }

    // Deletion and clearing run asynchronously, and the tab follows the engine only on a frame, so
    // both sides are awaited: no current job, and the history back in view.
    bool cleared()
    {
        return waitFor([&] { return engine->current() == nullptr && tab->history() != nullptr; });
    }

    // QDirIterator promises no order, so the full paths are sorted to make two listings
    // comparable.
    QStringList files(const QString &folder)
    {
        QStringList out;
        for (QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            out << it.next();
        std::sort(out.begin(), out.end());
        return out;
    }

    // The Trash's copies of this case's pictures.
    QStringList trashed(const QString &name)
    {
        QStringList out;
        // Only the "files" folder is read, because a freedesktop Trash keeps a separate info
        // record for each item. The name prefix filters out what other cases of the suite have
        // thrown away.
        for (const QString &f : files(s_home->path() + QStringLiteral("/share/Trash/files")))
            if (QFileInfo(f).fileName().startsWith(name + QLatin1Char('_')))
                out << f;
        return out;
    }

    static QTemporaryDir *s_home;
    QTemporaryDir m_dir;
    QString root, dest;
    std::shared_ptr<photolib::FolderPhotoLibrary> library;
    std::unique_ptr<MediaProcessor> processor;
    std::unique_ptr<MediaLibrary> media;
    std::unique_ptr<AppDatabase> database;
};

QTemporaryDir *ActivityDeletion::s_home = nullptr;

TEST_F(ActivityDeletion, DeleteMovesTheOriginalsToTheTrashAndTheRunIsInHistory)
{
    struct Case {
        const char *name;
        int n;
        const char *title, *snack;
    };
    // Two sizes, because the title and the message both switch between singular and plural.
    for (const Case &k : {Case{"three", 3, "Delete 3 originals?", "3 originals deleted"},
                          Case{"one", 1, "Delete 1 original?", "1 original deleted"}}) {
        SCOPED_TRACE(k.name);
        const QString name = QString::fromLatin1(k.name);
        runJob(name, k.n, true, true);
        // The copies are listed before "Done" is pressed. At this point the originals are only
        // pending: the engine holds one id for each picture until the question is answered.
        const QStringList copies = files(dest);
        ASSERT_EQ(copies.size(), k.n);
        EXPECT_EQ(engine->pendingDeletions().size(), k.n);
        pressDone();
        Dialog *d = dialog();
        ASSERT_NE(d, nullptr);
        const QStringList texts = dialogTexts(d);
        EXPECT_TRUE(texts.contains(QString::fromLatin1(k.title))) << texts.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(texts.contains(platform_texts::kDeleteOriginalsQuestion.toString()));
        answer(d, QStringLiteral("Delete"));
        ASSERT_TRUE(cleared());
        EXPECT_EQ(snack(), QString::fromLatin1(k.snack));
        EXPECT_TRUE(files(root).isEmpty());
        const QStringList inTrash = trashed(name);
        ASSERT_EQ(inTrash.size(), k.n);
        // Files are matched by content, not by name or order: equal sorted checksums show that
        // what went to the Trash is exactly what was delivered.
        QStringList a = b3sums(inTrash), b = b3sums(copies);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
        ASSERT_TRUE(waitFor([&] { return tab->history()->body() == HistoryList::Body::rows; }));
        // One run in the second round too, since each case has its own database.
        EXPECT_EQ(tab->history()->countText(), QStringLiteral("1 run"));
        EXPECT_EQ(tab->history()->model()->run(0).targetName, QStringLiteral("Archive"));
        // The window goes before the next round replaces the library, the database and the
        // services beneath it.
        closeTab();
    }
}

// The question as the program shows it over the tab, in both brightnesses: "Delete"
// filled in the danger colour beside the text button "Keep them", the texts readable
// on the dialog's surface.
TEST_F(ActivityDeletion, TheQuestionShowsItsDangerActionInBothBrightnesses)
{
    for (const bool dark : {false, true}) {
        const QString suffix = dark ? QStringLiteral("dark") : QStringLiteral("light");
        SCOPED_TRACE(suffix.toStdString());
        const AppPalette &p = AppPalette::of(AppLook::darkroom, dark ? Brightness::dark : Brightness::light);
        runJob(QStringLiteral("ask") + suffix, 3, true, true, nullptr, dark);
        pressDone();
        Dialog *d = dialog();
        ASSERT_NE(d, nullptr);
        // Colours are read from the picture below, so the window is settled before it is taken.
        window->settle(300);
        const QImage shot = window->shoot(QStringLiteral("activity"), QStringLiteral("delete-originals-") + suffix);
        QWidget &w = window->window();
        ASSERT_TRUE(d->action(0) && d->action(1));
        EXPECT_EQ(d->action(1)->text(), QStringLiteral("Delete"));
        // A button's fill covers more pixels than its text, so the commonest colour in its
        // rectangle is the background. For the text button that is the dialog's surface showing
        // through.
        EXPECT_TRUE(test::near(test::commonest(shot, test::rectIn(d->action(1), &w)), argb(p.danger), 4));
        EXPECT_TRUE(test::near(test::commonest(shot, test::rectIn(d->action(0), &w)), argb(p.surface), 4));
        // Smoothed letter edges blend into the surface, hence the wide tolerance of 40 and a
        // minimum number of pixels rather than an exact match.
        EXPECT_GT(test::countNear(shot, test::rectIn(d->action(0), &w), argb(p.accent), 40), 20) << "its text in the accent";
        // 4.5 is the WCAG AA minimum contrast for text of normal size.
        for (TextLabel *text : d->findChildren<TextLabel *>())
            EXPECT_GE(test::textContrast(shot, test::rectIn(text, &w)), 4.5) << text->text().toStdString();
        answer(d, QStringLiteral("Keep them"));
        ASSERT_TRUE(cleared());
        closeTab();
    }
}

TEST_F(ActivityDeletion, KeepThemLeavesTheOriginalsAndTheEngineKeepsTheirIds)
{
    runJob(QStringLiteral("keep"), 2, true, true);
    const QStringList originals = files(root);
    pressDone();
    Dialog *d = dialog();
    ASSERT_NE(d, nullptr);
    answer(d, QStringLiteral("Keep them"));
    ASSERT_TRUE(cleared());
    EXPECT_EQ(files(root), originals);
    // Declining clears the job from the tab but not the pending ids, which the engine still lists.
    EXPECT_EQ(engine->pendingDeletions().size(), 2);
    EXPECT_TRUE(trashed(QStringLiteral("keep")).isEmpty());
}

TEST_F(ActivityDeletion, WithoutConfirmationOrWithoutDeletionNoDialog)
{
    // With confirmation off, "Done" deletes straight away; the message is then the user's only
    // notice.
    runJob(QStringLiteral("quiet"), 2, true, false);
    pressDone();
    EXPECT_EQ(dialog(), nullptr);
    ASSERT_TRUE(cleared());
    EXPECT_EQ(snack(), QStringLiteral("2 originals deleted"));
    EXPECT_EQ(trashed(QStringLiteral("quiet")).size(), 2);
    closeTab();

    // The reverse case: confirmation is on, but the target does not delete, so nothing is pending
    // and there is nothing to ask.
    runJob(QStringLiteral("kept"), 2, false, true);
    EXPECT_TRUE(engine->pendingDeletions().isEmpty());
    pressDone();
    EXPECT_EQ(dialog(), nullptr);
    ASSERT_TRUE(cleared());
    EXPECT_EQ(files(root).size(), 2);
}

TEST_F(ActivityDeletion, AFailingDeletionIsReportedAndTheJobStillClears)
{
    // The log is one instance for the whole process; clearing it ensures that a warning found
    // below comes from this run.
    Log::instance().clear();
    // Confirmation is off, so "Done" leads directly into the throwing deleter.
    runJob(QStringLiteral("fails"), 2, true, false, std::make_shared<ThrowingDeleter>());
    pressDone();
    ASSERT_TRUE(cleared());
    EXPECT_EQ(snack(), QStringLiteral("Could not delete originals: the Trash is not writable"));
    bool warned = false;
    // Searches all entries, as other messages may be logged around the warning.
    for (const LogEntry &e : Log::instance().entries())
        warned = warned || (e.level == LogLevel::warn && e.tag == QStringLiteral("transfer") &&
                            e.message == QStringLiteral("could not delete originals: the Trash is not writable"));
    EXPECT_TRUE(warned);
    EXPECT_EQ(files(root).size(), 2);
}

} // namespace
} // namespace mv
