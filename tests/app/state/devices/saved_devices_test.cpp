// Saved devices on a real preference file and a fake clock, and this installation's
// peer id.

#include "app/core/launch.h"
#include "app/data/stores/preference_store.h"
#include "app/services/explorer/source_ref.h"
#include "app/state/common/peer_id.h"
#include "app/state/devices/saved_devices.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mv;
using mv::test::runSync;

namespace {

// Drives the saved device list end to end: sources go in, pass the worth-saving check, become
// saved records with a steady detail, and land as JSON under one preference key that a second
// controller reads back. Each controller test owns a temporary preference file and a fake clock,
// so five-minute and five-second intervals pass only when the test moves the clock. A controller
// reads its file by itself and asynchronously, so tests wait for `loaded()` or pump events before
// looking at its state. The last test covers the peer id, which is kept in a preference file in
// the same way.
Timestamp localAt(int month, int day, int hour, int minute) {
    // A QDateTime built without a zone is local time, so expected texts such as "14:03" hold in
    // whatever zone the machine runs.
    return Timestamp::fromMs(QDateTime(QDate(2026, month, day), QTime(hour, minute)).toMSecsSinceEpoch());
}

// Fills in a source by hand and leaves its backend unset, which is enough here because saving
// looks only at the description and the ref.
ExplorerSource live(const QString &id, SourceKind kind, const QString &name, const QString &detail,
                    std::optional<SourceRef> ref, bool isPhone = false) {
    ExplorerSource s;
    s.id = id;
    s.kind = kind;
    s.name = name;
    s.detail = detail;
    s.isPhone = isPhone;
    // Without a ref the shared pointer stays null. The refless row of the worth-saving test
    // depends on that.
    if (ref)
        s.ref = std::make_shared<const SourceRef>(*ref);
    return s;
}

// The source id and the saved key differ: serial S1 gives the id "cam:S1", while its ref's key,
// under which the device is saved, is "ptp:S1".
ExplorerSource camera(const QString &serial, const QString &name, const QString &detail = QStringLiteral("Camera")) {
    return live(QStringLiteral("cam:") + serial, SourceKind::camera, name, detail, CameraRef(serial));
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
QStringList keysOf(const QList<SavedDevice> &devices) {
    QStringList out;
    for (const SavedDevice &d : devices)
        out << d.key;
    return out;
}

// A file that can't be opened reads as empty. A test that compares two readings must first check
// that the earlier one isn't empty, or two failures would pass as equal.
QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A controller on a preference file of the test's own.
struct Saved {
    // The order of these members matters: `file` is made from `dir` and `store` from `file`. They
    // are destroyed in reverse, so the folder is removed last.
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("murnavelle.conf"));
    PreferenceStore store{file};
    test::FakeClock clock{localAt(5, 6, 14, 3)};

    // The controller keeps a pointer to this fixture's clock, so the fixture has to be declared
    // before it and outlive it. Calling this again on the same store stands for the next launch.
    std::unique_ptr<SavedDevicesController> make() {
        return std::make_unique<SavedDevicesController>(SavedDevicesController::Deps{store, &clock});
    }
    // Goes round the controller and writes straight under the key it loads from, for planting a
    // list or for wiping what was saved.
    void storeText(const QString &text) { runSync(store.setString(QStringLiteral("saved_devices"), text)); }
    // A key never written reads as an empty string, which differs from the "[]" of an empty saved
    // list.
    QString storedText() { return runSync(store.getString(QStringLiteral("saved_devices"))).value_or(QString()); }
};

// Two kinds of bad input are told apart. A missing or non-text key, an unknown kind, a name or
// detail of the wrong type, or a value that isn't an object rejects the whole entry. A missing
// name, a non-boolean isPhone or an unreadable time falls back to a default and keeps it.
TEST(SavedDeviceTest, FromJsonSkipsWhatCannotBeADevice) {
    // The fallback time is local midnight on 1 January 1970, not zero milliseconds: in a zone one
    // hour ahead of UTC it is -3,600,000 ms.
    const Timestamp epoch = Timestamp::fromMs(QDateTime(QDate(1970, 1, 1), QTime(0, 0)).toMSecsSinceEpoch());
    struct Case {
        const char *json;
        bool kept;
        QString name;
        bool isPhone;
        // Set only for rows that are kept. The loop dereferences it after rejected rows have been
        // passed over.
        std::optional<Timestamp> lastSeen;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"camera","name":"A"})", false, {}, false, {}},
        {R"({"key":"ptp:1","kind":"scanner","name":"A"})", false, {}, false, {}},
        {R"({"key":5,"kind":"camera"})", false, {}, false, {}},
        {R"({"key":"ptp:1","kind":"camera","name":5})", false, {}, false, {}},
        {R"({"key":"ptp:1","kind":"camera","detail":[1]})", false, {}, false, {}},
        {R"(["ptp:1","camera"])", false, {}, false, {}},
        {R"({"key":"ptp:1","kind":"camera"})", true, "Device", false, epoch},
        {R"({"key":"ios:1","kind":"wifiOnly","name":"P","isPhone":"true"})", true, "P", false, epoch},
        {R"({"key":"ios:1","kind":"camera","name":"P","isPhone":true,"lastSeen":"yesterday"})", true, "P", true, epoch},
        {R"({"key":"ios:1","kind":"camera","name":"P","lastSeen":"2026-05-06T14:03:00.000"})", true, "P", false,
         localAt(5, 6, 14, 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const std::optional<SavedDevice> device = SavedDevice::fromJson(Json::parse(c.json));
        // Has to be fatal: if a row expected to be rejected were kept, going on would dereference
        // an empty `lastSeen`.
        ASSERT_EQ(device.has_value(), c.kept);
        if (!device)
            continue;
        EXPECT_EQ(device->name, c.name);
        EXPECT_EQ(device->isPhone, c.isPhone);
        EXPECT_EQ(device->lastSeen, *c.lastSeen);
    }
    // Written and read back, field for field.
    const SavedDevice written{QStringLiteral("vol:AB-12"), SourceKind::volume, QStringLiteral("SD"),
                              QStringLiteral("Card · ExFAT"), false, Timestamp::fromUs(1'777'000'000'123'456)};
    // Compares the dumped text itself, which pins the order of the fields and the unescaped middle
    // dot. `connected` was left at its default and doesn't appear. The time goes through
    // `toLocalIso()` because its text depends on the machine's zone.
    EXPECT_EQ(written.toJson().dump(), std::string(R"({"key":"vol:AB-12","kind":"volume","name":"SD","detail":"Card · ExFAT","isPhone":false,"lastSeen":")") +
                                           written.lastSeen.toLocalIso().toStdString() + "\"}");
    const SavedDevice read = *SavedDevice::fromJson(written.toJson());
    EXPECT_EQ(read.toJson(), written.toJson());
}

// The detail is split at the middle dots and the parts that vary from one sighting to the next
// fall away: the link (USB, Wi-Fi), the item count and the free space. Model, version, file system
// and address stay. If the count stayed, every new photo would look like a changed device and
// cause a write.
TEST(SavedDeviceTest, DescribingKeepsOnlyTheSteadyDetailParts) {
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"Canon EOS R5 · USB · 1,204 items", "Canon EOS R5"},
        {"Card · 12.3 GB of 64.0 GB free · ExFAT", "Card · ExFAT"},
        {"iPhone15,2 · 17.4 · Wi-Fi", "iPhone15,2 · 17.4"},
        {"This computer · 12.3 GB free", "This computer"},
        {"linux · 192.168.1.20", "linux · 192.168.1.20"},
        {"", ""},
    };
    for (const auto &[detail, steady] : cases)
        EXPECT_EQ(SavedDevice::steadyDetail(QString::fromUtf8(detail)), QString::fromUtf8(steady)) << detail;
}

// The verdict comes from different fields: the home folder is known by its id, a server by its
// kind, a placeholder by its id prefix, and a source without a ref has no key to be saved under.
TEST(SavedDeviceTest, WorthSavingLeavesOutHomeServersPlaceholdersAndRefless) {
    struct Case {
        ExplorerSource source;
        bool worth;
    };
    // A copy of the source accepted in the first row, with only the id changed. That shows the
    // "saved:" prefix alone rules it out; otherwise the list would save its own placeholders as
    // newly seen devices.
    ExplorerSource placeholder = camera(QStringLiteral("S1"), QStringLiteral("Cam"));
    placeholder.id = QStringLiteral("saved:ptp:S1");
    const std::vector<Case> cases = {
        {camera(QStringLiteral("S1"), QStringLiteral("Cam")), true},
        {live("vol:~", SourceKind::volume, "Home", "This computer", FolderRef("/home/a")), false},
        {live("srv:t1", SourceKind::server, "NAS", "SFTP · nas", ServerRef("t1")), false},
        {live("vol:/media/x", SourceKind::volume, "X", "Drive", std::nullopt), false},
        {placeholder, false},
        {live("peer:p", SourceKind::peer, "Desk", "linux · 10.0.0.2", PeerRef("p"), true), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SavedDevicesController::worthSaving(c.source), c.worth) << c.source.id.toStdString();
}

// The kind picks the sentence, and for a camera the phone flag adds the Wi-Fi way. The volume and
// server texts leave the name out, so a new kind needs its own decision on both points.
TEST(SavedDeviceTest, HowToConnectFollowsTheKind) {
    const auto text = [](SourceKind kind, bool phone) {
        return SavedDevice{QStringLiteral("k"), kind, QStringLiteral("Ana"), {}, phone, {}}.howToConnect();
    };
    EXPECT_EQ(text(SourceKind::camera, true), "Plug Ana in with a cable, or have it unlocked on this Wi-Fi network.");
    EXPECT_EQ(text(SourceKind::camera, false), "Plug Ana in with a cable.");
    EXPECT_EQ(text(SourceKind::volume, false), "Plug the card or drive in.");
    EXPECT_EQ(text(SourceKind::peer, true), "Open Murnavelle on Ana and turn on Receive.");
    EXPECT_EQ(text(SourceKind::wifiOnly, true),
              "Have Ana unlocked on this Wi-Fi network. It needs to have trusted this computer over a cable once.");
    EXPECT_EQ(text(SourceKind::server, false), "Check the connection in Settings.");
}

// The default locale is switched to German while the placeholder is made. A date that followed it
// would name the month "Mai"; the expected text has "May".
TEST(SavedDeviceTest, PlaceholderSaysWhenItWasLastSeenInEnglish) {
    // A default-constructed QLocale is a copy of the current default, which makes it the value to
    // restore.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const SavedDevice device{QStringLiteral("ptp:S1"), SourceKind::camera, QStringLiteral("Cam"),
                             QStringLiteral("Canon EOS R5"), false, localAt(5, 6, 14, 3)};
    const ExplorerSource source = device.toSource();
    // The default locale belongs to the whole process. It is put back before the first check,
    // since a fatal failure below would leave the function and hand German to later tests.
    QLocale::setDefault(before);
    EXPECT_EQ(source.id, "saved:ptp:S1");
    EXPECT_EQ(source.detail, "Canon EOS R5 · Last seen 6 May, 14:03");
    EXPECT_EQ(source.note, "Plug Cam in with a cable.");
    ASSERT_TRUE(source.ref);
    EXPECT_EQ(source.ref->key(), "ptp:S1");
    // A placeholder has a ref parsed from its key but no backend: it can be recognised and
    // described, not listed.
    EXPECT_FALSE(source.backend);
    EXPECT_TRUE(source.isSaved());

    // An unknown key prefix together with an empty detail. The device still gets a placeholder,
    // and "Last seen" then stands alone with no leading dot. The day is unpadded and the hour
    // padded: "2 Jan, 03:04".
    const SavedDevice unknown{QStringLiteral("zz:9"), SourceKind::volume, QStringLiteral("Old"), {}, false,
                              localAt(1, 2, 3, 4)};
    const ExplorerSource placeholder = unknown.toSource();
    EXPECT_FALSE(placeholder.ref) << "a key that no longer parses has no ref";
    EXPECT_EQ(placeholder.detail, "Last seen 2 Jan, 03:04");
}

// The first read runs on its own: a controller let go of before the store answers
// (a window closed at once, a test's end) is not touched when the answer comes.
TEST(SavedDevicesControllerTest, AControllerGoneBeforeItsFirstReadAnswersIsLeftAlone) {
    // The preference file is a pipe: the store's read waits in open() until the test
    // opens the other end, so the answer comes only after the controller has gone.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("murnavelle.conf"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    test::FakeClock clock{localAt(5, 6, 14, 3)};
    auto controller = std::make_unique<SavedDevicesController>(SavedDevicesController::Deps{PreferenceStore(file), &clock});
    bool answered = false;
    // The lambda captures nothing and takes what it needs as parameters. Parameters are moved into
    // the coroutine's frame, while captures would live in the lambda object, which is gone after
    // this statement although the coroutine is still suspended.
    launch([](QCoro::Task<> loading, bool *answered) -> QCoro::Task<> {
        co_await std::move(loading);
        *answered = true;
    }(controller->loaded(), &answered), QStringLiteral("test"));
    // Proves the read is still waiting. If the load had already finished, the reset below would
    // test nothing.
    ASSERT_FALSE(answered);
    // From here on, only the waiting coroutine and the read itself are left; the answer has to
    // find its way without the controller.
    controller.reset();
    {
        // Opening a pipe for writing waits until a reader has it open, so this also meets a store
        // thread that hasn't reached its own open yet. Closing it gives the reader end of file.
        QFile writer(file); // an empty file once closed
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
    }
    // The `loaded()` task still finishes after its controller has gone, so a caller waiting on it
    // isn't left hanging.
    ASSERT_TRUE(test::processEventsUntil([&] { return answered; }));
}

// Follows one device along the clock: saved at 14:03, ignored at 14:07, renamed at 14:07,
// refreshed at 14:13. A change in name or steady detail writes at once, while a mere sighting
// writes only after five minutes.
TEST(SavedDevicesControllerTest, RemembersOncePerFiveMinutesUnlessSomethingChanged) {
    Saved saved;
    auto controller = saved.make();
    runSync(controller->remember({camera("S1", "Cam", "Canon EOS R5 · USB · 3 items"),
                                  live("vol:~", SourceKind::volume, "Home", "This computer", FolderRef("/h"))}));
    ASSERT_EQ(keysOf(controller->state()), QStringList{"ptp:S1"});
    EXPECT_EQ(controller->state()[0].detail, "Canon EOS R5");
    const QByteArray first = fileBytes(saved.file);
    // Guards the comparison below, because an unreadable file also gives empty bytes.
    ASSERT_FALSE(first.isEmpty());

    // Seen again within 5 minutes, with only the item count changed: nothing is written.
    saved.clock.advance(std::chrono::minutes(4));
    runSync(controller->remember({camera("S1", "Cam", "Canon EOS R5 · USB · 9 items")}));
    EXPECT_EQ(fileBytes(saved.file), first);
    // The time in memory stays at 14:03 too. Moving it without writing would let the state and the
    // file drift apart.
    EXPECT_EQ(controller->state()[0].lastSeen, localAt(5, 6, 14, 3));

    // Renamed: written at once.
    runSync(controller->remember({camera("S1", "Studio cam", "Canon EOS R5 · USB")}));
    EXPECT_NE(fileBytes(saved.file), first);
    EXPECT_EQ(controller->state()[0].name, "Studio cam");

    // Unchanged but seen more than 5 minutes later: its time moves on.
    saved.clock.advance(std::chrono::minutes(6));
    runSync(controller->remember({camera("S1", "Studio cam", "Canon EOS R5")}));
    // The clock stands at 14:13, six minutes after the rename, which is past the five-minute limit
    // even though nothing else about the device changed.
    EXPECT_EQ(controller->state()[0].lastSeen, saved.clock.now());

    // What was written is what the next launch reads.
    auto next = saved.make();
    // A new controller's state can be compared only once its own read of the file has finished.
    runSync(next->loaded());
    EXPECT_EQ(next->state()[0].toJson(), controller->state()[0].toJson());
}

// Seen one by one, ten seconds apart, the devices all have different times: S0 at 14:03:00 and S50
// at 14:11:20. With room for 50, the arrival of S50 drops S0, the one seen longest ago.
TEST(SavedDevicesControllerTest, TheFiftyFirstDevicePushesOutTheOldest) {
    Saved saved;
    auto controller = saved.make();
    for (int i = 0; i < 51; ++i) {
        runSync(controller->remember({camera(QStringLiteral("S%1").arg(i), QStringLiteral("Cam %1").arg(i))}));
        saved.clock.advance(std::chrono::seconds(10));
    }
    const QStringList keys = keysOf(controller->state());
    EXPECT_EQ(keys.size(), 50);
    EXPECT_EQ(keys.first(), "ptp:S50") << "newest first";
    EXPECT_FALSE(keys.contains("ptp:S0"));
}

// Unlike a camera, a peer has the same text as source id and saved key: "peer:p7" for 7. The
// remainder keeps the last part of the address between 0 and 249.
ExplorerSource peerSource(int i) {
    const QString id = QStringLiteral("p%1").arg(i);
    return live(QStringLiteral("peer:") + id, SourceKind::peer, QStringLiteral("Phone %1").arg(i),
                QStringLiteral("linux · 10.0.0.%1").arg(i % 250), PeerRef(id), true);
}

// Sixty devices compete for fifty places, so ten are left out and look new at each sighting. If
// they took the places of others seen at the same moment, every rebuild would reshuffle the list
// and write it again.
TEST(SavedDevicesControllerTest, ManyDevicesAtOnceAreSavedOnlyOnARealChange) {
    Saved saved;
    auto controller = saved.make();
    QList<ExplorerSource> crowd;
    for (int i = 0; i < 60; ++i)
        crowd << peerSource(i);
    runSync(controller->remember(crowd));
    ASSERT_EQ(controller->state().size(), SavedDevicesController::kMaxDevices);
    const QList<SavedDevice> first = controller->state();
    // Read before the loop overwrites the stored text, and checked at the end to show that the
    // first sighting was saved.
    const QString written = saved.storedText();

    // The same 60 seen again, a rebuild after a rebuild: nothing changes, nothing is
    // written, and the kept ones stay the kept ones.
    int publications = 0;
    QObject::connect(controller.get(), &ProviderBase::changed, [&] { ++publications; });
    for (int round = 0; round < 5; ++round) {
        // Wiping the stored text makes a write visible: a save of any kind would replace "[]" with
        // the controller's own list.
        saved.storeText(QStringLiteral("[]"));
        // Five rounds of ten seconds make 50 seconds, well inside the five minutes after which a
        // sighting alone is due for saving.
        saved.clock.advance(std::chrono::seconds(10));
        runSync(controller->remember(crowd));
        EXPECT_EQ(saved.storedText(), "[]") << "round " << round;
    }
    EXPECT_EQ(publications, 0);
    EXPECT_EQ(controller->state(), first);
    EXPECT_FALSE(written.isEmpty());
}

// Age alone doesn't decide who leaves. The camera outlasts the crowd although it was only
// remembered, and the opened peer does so through its connected mark. Peers that were merely seen
// share the places left over.
TEST(SavedDevicesControllerTest, DevicesOnlySeenNeverPushOutOnesConnectedTo) {
    Saved saved;
    auto controller = saved.make();
    runSync(controller->remember({camera("S1", "Studio cam")}));
    const ExplorerSource opened = peerSource(100);
    runSync(controller->remember({opened}));
    // The mark goes by the ref's key. The device was remembered first, so there is a saved entry
    // to carry it.
    runSync(controller->markConnected(opened.ref->key()));
    saved.clock.advance(std::chrono::hours(1));

    // 51 devices announce themselves while the camera is away: made up names, seen once.
    QList<ExplorerSource> spoofed;
    for (int i = 0; i < 51; ++i)
        spoofed << peerSource(i);
    runSync(controller->remember(spoofed));
    saved.clock.advance(std::chrono::hours(1));
    QList<ExplorerSource> more;
    for (int i = 51; i < 102; ++i)
        more << peerSource(i);
    // These are p51 to p101, with the opened p100 among them. The camera and p100 hold two of the
    // fifty places, so fifty newcomers compete for 48 and nothing from the earlier crowd is left.
    runSync(controller->remember(more));

    const QStringList keys = keysOf(controller->state());
    EXPECT_EQ(keys.size(), SavedDevicesController::kMaxDevices);
    EXPECT_TRUE(keys.contains("ptp:S1")) << "a spoofed crowd pushed out the camera";
    EXPECT_TRUE(keys.contains("peer:p100")) << "a crowd pushed out a peer the user opened";
    // Of the devices only seen, the ones seen now are kept over older ones.
    EXPECT_TRUE(keys.contains("peer:p51"));
    EXPECT_FALSE(keys.contains("peer:p0"));

    // What the user connected to stays so after the next launch.
    auto next = saved.make();
    runSync(next->loaded());
    const auto peer = std::find_if(next->state().begin(), next->state().end(),
                                   [](const SavedDevice &d) { return d.key == "peer:p100"; });
    // Must be fatal, since the next line dereferences the iterator.
    ASSERT_NE(peer, next->state().end());
    EXPECT_TRUE(peer->connected);
}

// With a selection provider passed in, the controller listens to two inputs: the source list,
// which it remembers, and the selected id, which it turns into a key and marks as connected.
TEST(SavedDevicesControllerTest, OpeningASourceMarksItConnected) {
    Saved saved;
    StateProvider<QList<ExplorerSource>> sources(QList<ExplorerSource>{peerSource(1), peerSource(2)});
    StateProvider<std::optional<QString>> selected;
    auto controller = makeSavedDevicesController({saved.store, &saved.clock}, sources, &selected);
    runSync(controller->loaded());
    // The sources were there before the controller was made, and are remembered in the background
    // after the load. The size has to be waited for, not read straight away.
    ASSERT_TRUE(test::processEventsUntil([&] { return controller->state().size() == 2; }));
    const auto connectedKeys = [&] {
        QStringList out;
        for (const SavedDevice &d : controller->state())
            if (d.connected)
                out << d.key;
        // Sorted because only the set of connected devices is being checked, not their place in
        // the list.
        out.sort();
        return out;
    };
    EXPECT_TRUE(connectedKeys().isEmpty());
    selected.set(QStringLiteral("peer:p2"));
    ASSERT_TRUE(test::processEventsUntil([&] { return connectedKeys() == QStringList{"peer:p2"}; }));
    // A placeholder names its key.
    selected.set(QStringLiteral("saved:peer:p1"));
    // The mark on p2 stays when the selection moves on to p1: it records that a device was once
    // opened, not which one is open now.
    ASSERT_TRUE(test::processEventsUntil([&] { return connectedKeys() == (QStringList{"peer:p1", "peer:p2"}); }));
}

TEST(SavedDevicesControllerTest, PlaceholdersAreTheDevicesAway) {
    Saved saved;
    auto controller = saved.make();
    runSync(controller->remember({camera("S1", "Cam"), camera("S2", "Other")}));
    // S1 is back (shown under another id, same ref); S2 is away.
    QList<ExplorerSource> now{camera("S1", "Cam")};
    // Takes the saved devices minus those present, compared by ref key. S1 is present, so only S2
    // is turned into a placeholder.
    const QList<ExplorerSource> away = SavedDevicesController::placeholders(controller->state(), now);
    ASSERT_EQ(away.size(), 1);
    EXPECT_EQ(away[0].id, "saved:ptp:S2");
    // A source without worth saving still counts as present by its ref.
    now.append(live("srv:t", SourceKind::server, "NAS", "SFTP", CameraRef("S2")));
    // A server is never saved, yet this one has the key "ptp:S2". Showing the placeholder beside
    // it would list one device twice.
    EXPECT_TRUE(SavedDevicesController::placeholders(controller->state(), now).isEmpty());
}

TEST(SavedDevicesControllerTest, OneMalformedDeviceIsSkippedAndTheRestKept) {
    Saved saved;
    saved.storeText(QStringLiteral(
        R"([{"key":"ptp:A","kind":"camera","name":"A"},{"key":"ptp:A","kind":"camera","name":5},{"key":"ptp:B","kind":"volume","name":"B"}])"));
    // Made after the text is planted, because the controller starts its first read without being
    // asked.
    auto controller = saved.make();
    runSync(controller->loaded());
    EXPECT_EQ(keysOf(controller->state()), (QStringList{"ptp:A", "ptp:B"}));
    // The next save keeps both.
    runSync(controller->remember({camera("C", "New")}));
    auto next = saved.make();
    runSync(next->loaded());
    // C has just been seen and goes in front. A and B were stored without a time, so they tie at
    // the fallback date and keep their order.
    EXPECT_EQ(keysOf(next->state()), (QStringList{"ptp:C", "ptp:A", "ptp:B"}));

    // Text that is not a JSON array starts empty; the load still completes.
    for (const char *text : {R"({"key":"ptp:A"})", "not json"}) {
        saved.storeText(QString::fromLatin1(text));
        auto fresh = saved.make();
        // Finishing is part of the check: unreadable text has to end the load with an empty list,
        // or callers waiting on it would never go on.
        runSync(fresh->loaded());
        EXPECT_TRUE(fresh->state().isEmpty()) << text;
    }
}

TEST(SavedDevicesControllerTest, ChangesIssuedDuringTheLoadActAfterIt) {
    Saved saved;
    saved.storeText(QStringLiteral(R"([{"key":"ptp:A","kind":"camera","name":"A"},{"key":"ptp:B","kind":"camera","name":"B"}])"));
    auto controller = saved.make();
    // Both are issued before the load (on the store's thread) can have answered.
    QCoro::Task<> remembering = controller->remember({camera("C", "C")});
    // Forgetting has to wait for the load as remembering does. Acting on the still empty list
    // would remove nothing, and A would come back when the file's contents arrived.
    QCoro::Task<> forgetting = controller->forget(QStringLiteral("ptp:A"));
    runSync(std::move(remembering));
    runSync(std::move(forgetting));
    // Both effects show on top of the loaded list: C added in front, A removed, B untouched.
    EXPECT_EQ(keysOf(controller->state()), (QStringList{"ptp:C", "ptp:B"}));
    auto next = saved.make();
    runSync(next->loaded());
    EXPECT_EQ(keysOf(next->state()), (QStringList{"ptp:C", "ptp:B"}));

    // Forgetting a key that is not there still saves the list as it is.
    saved.storeText(QStringLiteral("[]"));
    // Unlike remembering, forgetting saves even when it changes nothing. The planted "[]" is
    // replaced by C and B from memory.
    runSync(controller->forget(QStringLiteral("ptp:nothing")));
    EXPECT_NE(saved.storedText(), "[]");
    EXPECT_EQ(keysOf(controller->state()), (QStringList{"ptp:C", "ptp:B"}));
}

TEST(SavedDevicesControllerTest, TheProviderRemembersTheRegistrysSources) {
    Saved saved;
    ProviderContainer container;
    StateProvider<QList<ExplorerSource>> sources(QList<ExplorerSource>{camera("S1", "Cam")});
    auto controller = makeSavedDevicesController({saved.store, &saved.clock}, sources);
    runSync(controller->loaded());
    ASSERT_TRUE(test::processEventsUntil([&] { return controller->state().size() == 1; }));
    // The whole list is published again with S1 still in it. S1 matches its saved key and is not
    // added twice, so the size becomes 2 and not 3.
    sources.set({camera("S1", "Cam"), camera("S2", "Two")});
    ASSERT_TRUE(test::processEventsUntil([&] { return controller->state().size() == 2; }));
}

// Counts the times a file in a folder is written or replaced.
class FileWrites {
public:
    // Watches the folder, not the file. A save that renames a new file into place would leave a
    // watch on the old file behind. The two events cover both ways: closing after a write, and
    // being moved in.
    FileWrites(const QString &folder, QString name) : m_name(std::move(name)) {
        // Non-blocking, so the read in `count()` fails once the queue is empty, which ends its
        // loop instead of waiting for another event.
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~FileWrites() { ::close(m_fd); }
    // Empties the queue and adds to a running total, so a later call returns earlier writes as
    // well as new ones.
    int count() {
        // Events are read in place through a cast pointer, so the buffer needs the alignment of
        // the event type.
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                // Other files in the folder, such as a temporary one written before a rename,
                // raise events too and are passed over by name.
                if (event->len > 0 && QString::fromUtf8(event->name) == m_name)
                    ++m_count;
                // Events vary in size, and `len` counts the name with its zero padding. For
                // "murnavelle.conf", 15 characters and a zero byte make 16, after a header of 16,
                // so the next event starts 32 bytes on.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return m_count;
    }

private:
    int m_fd = -1;
    QString m_name;
    int m_count = 0;
};

// Twenty devices announcing new names twenty times a second for ten seconds: every
// publication is remembered, the file is written a few times, and the last list
// is what ends up in it.
TEST(SavedDevicesControllerTest, AFloodOfChangingNamesIsWrittenAFewTimes) {
    Saved saved;
    StateProvider<QList<ExplorerSource>> sources;
    auto controller = makeSavedDevicesController({saved.store, &saved.clock}, sources);
    runSync(controller->loaded());
    // Starts watching after the load, so that only writes from the flood are counted.
    FileWrites writes(saved.dir.path(), QStringLiteral("murnavelle.conf"));
    // 200 rounds of 50 ms make the ten seconds, all on the fake clock.
    constexpr int kRounds = 200;
    constexpr auto kStep = std::chrono::milliseconds(50);
    const auto round = [](int r) {
        QList<ExplorerSource> crowd;
        for (int i = 0; i < 20; ++i) {
            ExplorerSource s = peerSource(i);
            s.name = QStringLiteral("Phone %1 take %2").arg(i).arg(r);
            crowd << s;
        }
        return crowd;
    };
    // `value(0)` gives a default device while the list is empty, so this can be asked at any time.
    // The suffix includes the word "take", so "take 21" isn't mistaken for "take 1".
    const auto remembered = [&](int r) {
        return controller->state().value(0).name.endsWith(QStringLiteral(" take %1").arg(r));
    };
    for (int r = 0; r < kRounds; ++r) {
        sources.set(round(r));
        saved.clock.advance(kStep);
        // Each publication is remembered before the next (behind a write under way, if any).
        ASSERT_TRUE(test::processEventsUntil([&] { return remembered(r); })) << "round " << r;
    }
    // The interval between writes (5 s) passes. A write still under way then took an
    // older list, and the latest goes in the one it sets off, an interval after it ends.
    int ended = 0;
    const QMetaObject::Connection counting =
        QObject::connect(controller.get(), &SavedDevicesController::written, [&] { ++ended; });
    const auto latestStored = [&] {
        return saved.storedText().contains(QStringLiteral("Phone 0 take %1").arg(kRounds - 1));
    };
    // Three intervals are an upper bound. One may be spent on a write that had already taken an
    // older list before the latest gets its turn.
    for (int interval = 0; interval < 3; ++interval) {
        // Read before the clock moves, so that a write ending at any point after the advance
        // counts as progress.
        const int before = ended;
        // Asked first in each pass: once the latest list is stored, no further write is due and
        // waiting for one would fail.
        if (latestStored())
            break;
        saved.clock.advance(std::chrono::seconds(5));
        ASSERT_TRUE(test::processEventsUntil([&] { return ended > before; })) << "no write after the interval";
    }
    // The slot refers to the local `ended`, which is destroyed before the controller. A write
    // finishing during teardown must not reach it.
    QObject::disconnect(counting);
    EXPECT_TRUE(latestStored()) << "the latest list is written once the interval is over";
    // Ten seconds of flood: one write at its start, one every 5 s, and the last list.
    EXPECT_LE(writes.count(), 4);
    // New names didn't add entries. A device is found again by its key, so 20 devices under 200
    // names each stay 20.
    EXPECT_EQ(controller->state().size(), 20);
}

TEST(PeerIdTest, OneIdPerInstallation) {
    QTemporaryDir one;
    QTemporaryDir other;
    // The first load on an empty folder makes an id and stores it; later loads from the same file
    // return that one.
    const QString first = runSync(loadSelfPeerId(PreferenceStore(one.filePath(QStringLiteral("a.conf")))));
    EXPECT_TRUE(isPeerIdText(first)) << first.toStdString();
    // Loading also sets the id that `selfPeerId()` hands out to the rest of the process.
    EXPECT_EQ(first, selfPeerId());
    bool ok = false;
    // The id reads as a positive number in base 36. `toLongLong` gives 0 when it can't parse, and
    // `ok` confirms the whole text was used.
    EXPECT_GT(first.toLongLong(&ok, 36), 0);
    EXPECT_TRUE(ok);
    // A second launch on the same configuration.
    EXPECT_EQ(runSync(loadSelfPeerId(PreferenceStore(one.filePath(QStringLiteral("a.conf"))))), first);
    // Another installation gets its own.
    QThread::usleep(2);
    const QString second = runSync(loadSelfPeerId(PreferenceStore(other.filePath(QStringLiteral("b.conf")))));
    EXPECT_TRUE(isPeerIdText(second));
    // Asked again after the second installation's id was loaded: the answer comes from the file
    // given, not from the id loaded last.
    EXPECT_EQ(runSync(loadSelfPeerId(PreferenceStore(one.filePath(QStringLiteral("a.conf"))))), first);
    EXPECT_NE(second, first);
}

} // namespace
