/*
 * Checks the album selection, the receive password controller and the providers for network
 * status, albums and history against fakes, temporary files and a real database. The selection
 * tests follow order, duplicates, holes and object lifetimes from a few assets up to a list of
 * 40,125 entries. The password tests share one fake store between successive controllers to play a
 * restart, and search the log for leaked text. The provider tests override a definition before its
 * first read, so the service they pass in must outlive the container.
 */
#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/state/albums/selection_controller.h"
#include "app/state/common/app_providers.h"
#include "app/state/receive/receive_password_controller.h"

#include "mv_test/fake_secure_store.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/fake_photo_library.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../../services/server/qt_printers.h"

namespace mv {
namespace {

using test::runSync;

// The title is derived from the id, so a test that needs to tell two copies apart has to set
// another title.
photolib::Asset asset(const QString &id) {
    photolib::Asset a;
    a.id = id;
    a.title = id + ".jpg";
    return a;
}

QStringList assetIds(const QList<photolib::Asset> &assets) {
    QStringList out;
    for (const photolib::Asset &a : assets)
        out << a.id;
    return out;
}

TEST(Selection, Operations) {
    SelectionController selection;
    int published = 0;
    // Counts signals, one for each operation however many assets it touches. The seven changing
    // calls below therefore give 7.
    QObject::connect(&selection, &ProviderBase::changed, &selection, [&published] { ++published; });
    // Kept across the changes that follow, to show that a published state is not altered in place.
    const std::shared_ptr<const SelectionState> empty = selection.snapshot();

    selection.toggle(asset("b"));
    // "b" is already selected and keeps its first place; "a" and "c" are appended, which gives b,
    // a, c.
    selection.addAll({asset("a"), asset("b"), asset("c")});
    EXPECT_EQ(selection.ids(), (QStringList{"b", "a", "c"}));
    EXPECT_TRUE(empty->isEmpty()) << "a new state each time, never the old one changed";
    EXPECT_EQ(selection.state().size(), 3);
    selection.toggle(asset("a"));
    EXPECT_EQ(selection.ids(), (QStringList{"b", "c"}));
    EXPECT_EQ(selection.state().size(), 2);
    // "x" was not selected and is passed over; "c" still goes.
    selection.removeAll({asset("c"), asset("x")});
    EXPECT_EQ(assetIds(selection.assets()), QStringList{"b"});
    selection.clear();
    EXPECT_TRUE(selection.assets().isEmpty());
    // Remembered after removal: selecting by id again finds the asset.
    selection.addAll({asset("c")});
    selection.toggle(asset("a"));
    EXPECT_EQ(assetIds(selection.assets()), (QStringList{"c", "a"}));
    EXPECT_EQ(published, 7);
}

// Past the table's first sizes: every id is found after the table grew, a removed
// one is not, and an asset given again replaces the remembered one.
TEST(Selection, ManyAssetsThroughGrowth) {
    SelectionController selection;
    photolib::AssetList all;
    for (int i = 0; i < 5000; ++i)
        all.append(std::make_shared<const photolib::Asset>(asset(QStringLiteral("DCIM/%1.JPG").arg(i))));
    // These ten overlap with the full list that follows, so the size must come to 5000 and not
    // 5010.
    selection.addAll(all.mid(0, 10));
    selection.addAll(all); // the first ten once only, in their first place
    ASSERT_EQ(selection.state().size(), 5000);
    EXPECT_EQ(selection.ids().first(), QStringLiteral("DCIM/0.JPG"));
    EXPECT_EQ(selection.ids().at(10), QStringLiteral("DCIM/10.JPG"));
    photolib::AssetList odd;
    for (int i = 1; i < 5000; i += 2)
        odd.append(all[i]);
    // Drops every second asset, leaving 2500 gaps spread through the table. The lookups below must
    // still find each even number past them.
    selection.removeAll(odd);
    ASSERT_EQ(selection.state().size(), 2500);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(selection.contains(QStringLiteral("DCIM/%1.JPG").arg(i)), i % 2 == 0) << i;
    EXPECT_FALSE(selection.contains(QStringLiteral("DCIM/5000.JPG")));
    // Same id, other title. Toggling goes by id, so the first call deselects the old copy and the
    // second selects this one.
    photolib::Asset renamed = asset(QStringLiteral("DCIM/2.JPG"));
    renamed.title = QStringLiteral("new title");
    selection.toggle(renamed); // off
    selection.toggle(renamed); // on again, at the end
    // Deselecting gave up the old place, so the asset returns at the end and the size is 2500
    // again.
    EXPECT_EQ(selection.ids().last(), QStringLiteral("DCIM/2.JPG"));
    EXPECT_EQ(selection.state().size(), 2500);
    EXPECT_EQ(selection.assets().last().title, QStringLiteral("new title"));
}

// A whole album at once is hashed in chunks on helper threads: every chunk, the
// short last one included, must land. Ids already selected keep their place, a
// repeat counts once and holes are skipped, as in a short list.
TEST(Selection, LongListsHashedInChunks) {
    constexpr int kCount = 40'000 + 123; // past the parallel threshold, a partial last chunk
    photolib::AssetList all;
    for (int i = 0; i < kCount; ++i)
        all.append(std::make_shared<const photolib::Asset>(asset(QStringLiteral("DCIM/%1.JPG").arg(i))));
    photolib::AssetList given = all;
    // Shifts the later entries by one, so positions in the given list no longer match positions in
    // the selection.
    given.insert(5000, nullptr);
    given.append(all[7]);              // a repeat
    SelectionController selection;
    // The list's last asset is selected first, so the expected order is the last one, then index 0
    // up to `kCount - 2`.
    selection.toggle(all[kCount - 1]); // selected before: stays first
    selection.addAll(given);
    // 40,125 entries were given; without the hole and the repeat, 40,123 ids remain, one of which
    // was selected before.
    ASSERT_EQ(selection.state().size(), kCount);
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(selection.contains(all[i]->id)) << i;
    EXPECT_FALSE(selection.contains(QStringLiteral("DCIM/%1.JPG").arg(kCount)));
    const QStringList ids = selection.ids();
    ASSERT_EQ(ids.size(), kCount);
    EXPECT_EQ(ids.first(), all[kCount - 1]->id);
    EXPECT_EQ(ids.at(1), all[0]->id);
    EXPECT_EQ(ids.last(), all[kCount - 2]->id);
    // 40,123 / 2 rounds down to 20,061, so indices 0 to 20,060 go and 20,062 assets stay. Index
    // 20,061 is the first one kept, as the last check confirms.
    selection.removeAll(all.mid(0, kCount / 2));
    EXPECT_EQ(selection.state().size(), kCount - kCount / 2);
    EXPECT_FALSE(selection.contains(all[0]->id));
    EXPECT_TRUE(selection.contains(all[kCount / 2]->id));
}

// One list with a repeat, a hole and an id already selected: each id once, in its
// first place, with the last copy given kept. A list nothing points into any more
// is let go, and `clear` lets go of everything.
TEST(Selection, ListsKeptOnlyWhileUsed) {
    // Makes a new object on each call, so equal ids come as separate copies whose lifetimes can be
    // followed one by one.
    const auto shared = [](const QString &id, const QString &title = {}) {
        photolib::Asset a = asset(id);
        a.title = title;
        return std::make_shared<const photolib::Asset>(a);
    };
    SelectionController selection;
    selection.toggle(shared(QStringLiteral("x")));
    // A weak pointer watches the object without keeping it alive; whether it has expired tells if
    // the selection still holds on to it.
    std::weak_ptr<const photolib::Asset> firstB;
    {
        const photolib::AssetList first{shared(QStringLiteral("a"), QStringLiteral("first")),
                                        shared(QStringLiteral("x")), nullptr, shared(QStringLiteral("b")),
                                        shared(QStringLiteral("a"), QStringLiteral("later"))};
        // Index 3 is "b", after "a", "x" and the hole.
        firstB = first[3];
        selection.addAll(first);
    }
    EXPECT_EQ(selection.ids(), (QStringList{"x", "a", "b"}));
    // Holds assets by value, so this list does not keep the shared objects alive and cannot
    // distort the expiry checks.
    const QList<photolib::Asset> kept = selection.assets();
    ASSERT_EQ(kept.size(), 3);
    // "a" stays at its first place, index 1 after "x", but carries the title of the later copy.
    EXPECT_EQ(kept[1].title, QStringLiteral("later"));
    EXPECT_FALSE(firstB.expired());

    // The same ids again, as new copies: nothing added twice, the first list let go.
    std::weak_ptr<const photolib::Asset> againB;
    {
        const photolib::AssetList again{shared(QStringLiteral("a")), shared(QStringLiteral("b")),
                                        shared(QStringLiteral("x"))};
        againB = again[1];
        selection.addAll(again);
    }
    EXPECT_EQ(selection.ids(), (QStringList{"x", "a", "b"}));
    // The newer copies replaced the remembered ones, so nothing refers to the first "b" any longer
    // although its id is still selected.
    EXPECT_TRUE(firstB.expired());
    // A fresh copy is enough to remove by, since the id is what is matched.
    selection.removeAll(photolib::AssetList{shared(QStringLiteral("a"))});
    EXPECT_EQ(selection.ids(), (QStringList{"x", "b"}));
    EXPECT_EQ(selection.state().size(), 2);
    // "b" came in the same list as the removed "a" and is still selected, so its object must
    // remain.
    EXPECT_FALSE(againB.expired());

    selection.clear();
    EXPECT_TRUE(againB.expired());
    EXPECT_FALSE(selection.contains(QStringLiteral("b")));
    EXPECT_TRUE(selection.assets().isEmpty());
}

class ReceivePassword : public ::testing::Test {
protected:
    // The log is shared by the whole process; clearing it keeps messages of earlier tests out of
    // the searches.
    void SetUp() override { Log::instance().clear(); }
    // Outlives the controllers made in a test, so a second controller finds what the first one
    // stored. GoogleTest builds a new fixture for each test, so each starts with an empty store.
    std::shared_ptr<test::FakeSecureStore> m_secrets = std::make_shared<test::FakeSecureStore>();
    const QString m_key = QString::fromLatin1(ReceivePasswordController::kKey);

    // Finds the text inside longer messages as well, in the entries since `SetUp`.
    bool logged(const QString &text) const {
        for (const LogEntry &e : Log::instance().entries())
            if (e.message.contains(text))
                return true;
        return false;
    }
};

TEST_F(ReceivePassword, SetSurvivesARestartAndEmptyDeletes) {
    {
        ReceivePasswordController controller(m_secrets);
        runSync(controller.load());
        EXPECT_EQ(controller.state(), QString());
        runSync(controller.set("s3cret-pass"));
    }
    EXPECT_EQ(m_secrets->items[m_key], QStringLiteral("s3cret-pass"));

    ReceivePasswordController restarted(m_secrets);
    runSync(restarted.load());
    EXPECT_EQ(restarted.state(), QStringLiteral("s3cret-pass"));
    EXPECT_FALSE(restarted.readError());
    runSync(restarted.set(""));
    // Checks that the item is gone, not that an empty text is stored in its place.
    EXPECT_EQ(m_secrets->items.count(m_key), 0u);
    // Compares with the last recorded call, so the removal must also be the final thing asked of
    // the store.
    EXPECT_TRUE(m_secrets->calls.endsWith("remove " + m_key));
    EXPECT_FALSE(logged("s3cret-pass"));
}

TEST_F(ReceivePassword, UnreadableStore) {
    m_secrets->items[m_key] = "s3cret-pass";
    // The item exists but cannot be read, which is a different case from no password being set.
    m_secrets->failingReads = {m_key};
    ReceivePasswordController controller(m_secrets);
    runSync(controller.load()); // a warning, not an error of the start-up
    ASSERT_TRUE(controller.readError());
    EXPECT_TRUE(controller.readError()->contains("locked"));
    // The state is empty here just as without a password; `readError` is what tells the two apart.
    EXPECT_EQ(controller.state(), QString());
    EXPECT_TRUE(logged("could not read the receive password"));

    // A change tries the read once more and, failing, stores nothing.
    EXPECT_THROW(runSync(controller.set("other")), SecureStoreError);
    // The stored password must survive the failed change, or a locked store would cost the user
    // the old one.
    EXPECT_EQ(m_secrets->items[m_key], QStringLiteral("s3cret-pass"));
    m_secrets->failingReads.clear();
    // The repeated read works now, so the change goes through and the earlier error is cleared.
    runSync(controller.set("other"));
    EXPECT_FALSE(controller.readError());
    EXPECT_EQ(m_secrets->items[m_key], QStringLiteral("other"));
    EXPECT_FALSE(logged("s3cret-pass"));
    EXPECT_FALSE(logged("other"));
}

// A network reader whose status the test sets.
class FakeNetReader : public NetStatusReader {
public:
    NetStatus status;
    // Kept but not called by this class. A test that changes `status` has to refresh the service
    // itself.
    std::function<void()> onChange;
    QCoro::Task<NetStatus> read() override {
        NetStatus s = status;
        co_return s;
    }
    void watch(std::function<void()> change) override { onChange = std::move(change); }
};

TEST(StateProviders, NetStatusFollowsTheService) {
    test::FakeClock clock;
    auto reader = std::make_unique<FakeNetReader>();
    // The service takes ownership of the reader below. This pointer stays usable for as long as
    // the service keeps the reader.
    FakeNetReader *fake = reader.get();
    fake->status = NetStatus{NetKind::wifi, QStringLiteral("Home"), QStringLiteral("192.168.1.5")};
    NetworkService network(std::move(reader), clock);
    // Has to finish before the provider is created, so that there is a current status to publish
    // at once.
    runSync(network.init());

    ProviderContainer container;
    container.overrideWith(netStatusProvider, [&network](ProviderContainer &) { return makeNetStatusProvider(network); });
    StreamProvider<NetStatus> &provider = container.read(netStatusProvider);
    ASSERT_TRUE(provider.state().hasValue()) << "the current status at once";
    EXPECT_EQ(provider.state().value->ssid, QStringLiteral("Home"));

    fake->status = NetStatus{};
    // Once the refresh has finished, the provider already holds the new status; no further turn of
    // the event loop is made before the check.
    runSync(network.refresh());
    EXPECT_EQ(provider.state().value->kind, NetKind::none);
}

TEST(StateProviders, AlbumsNeedAccess) {
    for (const auto answer : {photolib::PermissionState::authorized, photolib::PermissionState::limited,
                              photolib::PermissionState::denied}) {
        // A new library for each answer, so the request count starts at zero and no earlier
        // permission carries over.
        auto fake = std::make_shared<photolib::FakePhotoLibrary>();
        fake->setRequestAnswer(answer);
        fake->addAlbum("all", "All Photos", /*isAll=*/true);
        photolib::Asset a = asset("x");
        a.type = photolib::AssetType::image;
        fake->addAsset(a, {"all"});
        MediaLibrary library(fake);
        ProviderContainer container;
        container.overrideWith(albumsProvider, [&library](ProviderContainer &) { return makeAlbumsProvider(library); });
        const QList<photolib::Album> albums = runSync(container.read(albumsProvider).future());
        EXPECT_EQ(fake->permissionRequests(), 1);
        // Limited access counts as access: it gives one album like full access, while a denial
        // gives an empty list and no exception.
        EXPECT_EQ(albums.size(), answer == photolib::PermissionState::denied ? 0 : 1)
            << photolib::permissionStateName(answer).toStdString();
    }
}

TEST(StateProviders, HistoryReadsAgainWhenInvalidated) {
    QTemporaryDir dir;
    AppDatabase db(dir.filePath("murnavelle.db"));
    // Builds a complete history row in which only the id and the start time vary.
    const auto row = [](const QString &id, int startedAt) {
        return sql::Row{{"id", id},        {"target_id", "t"}, {"target_name", "NAS"}, {"started_at", startedAt},
                        {"finished_at", nullptr}, {"total", 1}, {"succeeded", 1},        {"failed", 0},
                        {"skipped", 0},    {"bytes", 10},      {"automatic", 0},       {"error", nullptr}};
    };
    runSync(db.saveHistory(row("job1", 1)));
    ProviderContainer container;
    container.overrideWith(historyProvider, [&db](ProviderContainer &) { return makeHistoryProvider(db); });
    FutureProvider<QList<sql::Row>> &history = container.read(historyProvider);
    EXPECT_EQ(runSync(history.future()).size(), 1);
    // Writing to the database does not notify the provider, so its kept list still has one row
    // until it is invalidated.
    runSync(db.saveHistory(row("job2", 2)));
    EXPECT_EQ(runSync(history.future()).size(), 1) << "kept until invalidated";
    history.invalidate();
    const QList<sql::Row> rows = runSync(history.future());
    ASSERT_EQ(rows.size(), 2);
    // The newest start comes first: job2 with 2 stands before job1 with 1, although it was saved
    // later.
    EXPECT_EQ(rows[0].text(u"id"), QStringLiteral("job2"));
}

} // namespace
} // namespace mv
