/*
 * Checks how a mounted volume is read from a host map, how its camera makers and lasting reference
 * are derived, and how the stream of volume lists follows host events. The first tests work on
 * plain values and temporary folders that play the part of cards. The WatchVolumesTest cases
 * answer "volume.list" through a HostRig handler and count the reads, since when the stream reads
 * matters as much as what it publishes. They emit events through the shared EventHandler, and
 * where an event has to be heard they first wait until it is listening.
 */
#include "app/services/explorer/mounted_volume.h"
#include "app/services/platform/apple_device.h"

#include "mv_test/async.h"
#include "mv_test/host_rig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;
using namespace std::chrono_literals;
using host::EventHandler;

namespace {

ValueMap volumeMap(const QString &path, const QString &name) { return ValueMap{{"path", path}, {"name", name}}; }

// Sets only path and name. The other fields keep their defaults, so a test adds just those it is
// about.
MountedVolume volumeAt(const QString &path, const QString &name)
{
    MountedVolume v;
    v.path = path;
    v.name = name;
    return v;
}

// mkpath creates missing parents too, so "DCIM/100CANON" also makes DCIM.
void makeDirs(const QString &root, const QStringList &dirs)
{
    for (const QString &d : dirs)
        ASSERT_TRUE(QDir(root).mkpath(d));
}

} // namespace

// Path and name are required, and a map without them, or with the wrong type, throws. Every other
// key is optional: a value of the wrong type is treated as absent, and an unknown key is ignored.
TEST(MountedVolumeTest, FromMapReadsEachKeyStrictly) {
    const MountedVolume full = MountedVolume::fromMap(ValueMap{
        {"path", "/media/ana/EOS"}, {"name", "EOS"}, {"uuid", "1234-ABCD"}, {"removable", true}, {"ejectable", true},
        {"network", false}, {"root", false}, {"total", 64LL << 30}, {"free", 1000}, {"fs", "exfat"},
        {"remote", "smb://nas/photos"}, {"extra", "ignored"}});
    EXPECT_EQ(full.path, "/media/ana/EOS");
    EXPECT_EQ(full.name, "EOS");
    EXPECT_EQ(full.uuid, QString("1234-ABCD"));
    EXPECT_TRUE(full.removable);
    EXPECT_TRUE(full.ejectable);
    EXPECT_FALSE(full.network);
    // 64LL << 30 is 68719476736, which does not fit in 32 bits, so the size has to stay 64-bit all
    // the way.
    EXPECT_EQ(full.total, 64LL << 30);
    EXPECT_EQ(full.free, 1000);
    EXPECT_EQ(full.fs, QString("exfat"));
    EXPECT_EQ(full.remote, QString("smb://nas/photos"));

    // Flags only when true; sizes only as integers; texts only as texts.
    const MountedVolume loose = MountedVolume::fromMap(ValueMap{
        {"path", "/x"}, {"name", "X"}, {"removable", "yes"}, {"root", 1}, {"total", "12"}, {"free", 1.5}, {"uuid", 7}});
    // Neither the text "yes" nor the integer 1 is a true boolean, so both flags stay false.
    EXPECT_FALSE(loose.removable);
    EXPECT_FALSE(loose.root);
    EXPECT_EQ(loose.total, std::nullopt);
    EXPECT_EQ(loose.free, std::nullopt);
    EXPECT_EQ(loose.uuid, std::nullopt);

    // The cases are a missing path, a missing name, a path that is a number, and a value that is
    // no map at all.
    for (const Value &bad : {Value(ValueMap{{"name", "X"}}), Value(ValueMap{{"path", "/x"}}),
                             Value(ValueMap{{"path", 3}, {"name", "X"}}), Value("not a map")})
        EXPECT_THROW(MountedVolume::fromMap(bad), BadHostValue) << bad.debugString().toStdString();
}

TEST(MountedVolumeTest, CardSignatureFromDcimFolders) {
    QTemporaryDir card;
    makeDirs(card.path(), {"DCIM/100CANON", "DCIM/101_PANA", "DCIM/.hidden"});
    QFile file(card.filePath("DCIM/100NIKON")); // a file is not a folder
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    MountedVolume v = volumeAt(card.path(), "CARD");
    // 100CANON gives "canon" and 101_PANA gives "panasonic", joined by "+". The hidden folder and
    // the plain file 100NIKON add nothing.
    EXPECT_EQ(v.cardSignature(), QString("canon+panasonic"));
    EXPECT_EQ(makerNames(*v.cardSignature()), "Canon, Panasonic");

    // DCIM exists here but as a file, so there are no folders to read makers from and the result
    // is empty, as for a volume without DCIM.
    QTemporaryDir dcimFile;
    QFile dcim(dcimFile.filePath("DCIM"));
    ASSERT_TRUE(dcim.open(QIODevice::WriteOnly));
    dcim.close();
    EXPECT_EQ((volumeAt(dcimFile.path(), "X").cardSignature()), std::nullopt);

    QTemporaryDir empty;
    EXPECT_EQ((volumeAt(empty.path(), "X").cardSignature()), std::nullopt);
}

// Takes one volume and removes its better identifiers step by step: the share address comes first,
// then the uuid, then the card signature, and with none of them there is no reference.
TEST(MountedVolumeTest, RefFallsBackFromShareToUuidToCard) {
    QTemporaryDir card;
    makeDirs(card.path(), {"DCIM/100MSDCF"});
    QTemporaryDir plain;

    MountedVolume share = volumeAt(plain.path(), "NAS");
    share.network = true;
    share.remote = "SMB://NAS/Photos/";
    share.uuid = "abc";
    // The uuid is set as well, so this also shows that the address wins. Letter case and the
    // trailing slash make no difference to the match.
    EXPECT_EQ(share.ref(), ShareRef("smb://nas/photos"));

    MountedVolume noUrl = share;
    noUrl.remote.reset();
    // The uuid was given as "abc", so references to the same volume match whatever the letter
    // case.
    EXPECT_EQ(noUrl.ref(), VolumeRef("ABC"));
    MountedVolume notNetwork = share;
    // The address is still set, but it counts only on a network volume, so the uuid is used.
    notNetwork.network = false;
    EXPECT_EQ(notNetwork.ref(), VolumeRef("abc"));

    // No address and no uuid, so the folder 100MSDCF decides and gives "sony".
    EXPECT_EQ((volumeAt(card.path(), "SD").ref()), CardRef("sony"));
    EXPECT_EQ((volumeAt(plain.path(), "USB").ref()), std::nullopt);
}

namespace {

using Volumes = StreamProvider<QList<MountedVolume>>;

// Returns an empty list both before the first value and for a value without volumes; a test that
// needs to tell them apart checks the state itself.
QStringList pathsOf(Volumes &provider)
{
    QStringList out;
    if (provider.state().value)
        for (const MountedVolume &v : *provider.state().value)
            out << v.path;
    return out;
}

} // namespace

// The handler gives a different answer for each read, so the published list tells which read it
// came from.
TEST(WatchVolumesTest, ReadsAtStartAndOnVolumeEventsOnly) {
    int reads = 0;
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "volume.list")
            return false;
        ++reads;
        if (reads == 1)
            r.success(ValueList{volumeMap("/", "Disk")});
        else if (reads == 2)
            r.success(); // no answer: no volumes
        else
            r.success(ValueList{volumeMap("/", "Disk"), volumeMap("/media/SD", "SD")});
        return true;
    });
    Volumes provider(watchVolumes(*rig.system));
    ASSERT_TRUE(test::processEventsUntil([&] { return provider.state().value.has_value(); }));
    EXPECT_EQ(pathsOf(provider), (QStringList{"/"}));
    ASSERT_TRUE(test::processEventsUntil([] { return EventHandler::shared().listening(); }));

    // An event of another type must not cause a read, so the count stays at 1 after the queue has
    // been drained.
    EventHandler::shared().emit(ValueMap{{"type", "cameras"}});
    test::drainEvents();
    EXPECT_EQ(reads, 1);

    EventHandler::shared().emit(ValueMap{{"type", "volumes"}});
    // The second read succeeds without a value. That is published as an empty list, not as an
    // error, and the stream goes on to the next event.
    ASSERT_TRUE(test::processEventsUntil([&] { return reads == 2 && provider.state().value->isEmpty(); }));
    EventHandler::shared().emit(ValueMap{{"type", "volumes"}});
    ASSERT_TRUE(test::processEventsUntil([&] { return provider.state().value->size() == 2; }));
    EXPECT_EQ(pathsOf(provider), (QStringList{"/", "/media/SD"}));
    EXPECT_FALSE(provider.state().error.has_value());
}

// Whether the host reports an error, has no handler or sends an entry without a path, the stream
// ends with an error and never publishes a value.
TEST(WatchVolumesTest, AFailedReadEndsTheStream) {
    const struct {
        const char *name;
        std::function<bool(const MethodResult &)> answer;
    } cases[] = {
        {"channel error", [](const MethodResult &r) { r.error("EIO", "mount table unreadable"); return true; }},
        {"no handler", [](const MethodResult &) { return false; }},
        {"bad entry", [](const MethodResult &r) { r.success(ValueList{ValueMap{{"name", "X"}}}); return true; }},
    };
    for (const auto &c : cases) {
        int reads = 0;
        test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
            if (call.method != "volume.list")
                return false;
            ++reads;
            // Counted before answering, so an attempt that is left unhandled is included.
            return c.answer(r);
        });
        Volumes provider(watchVolumes(*rig.system));
        ASSERT_TRUE(test::processEventsUntil([&] { return provider.state().error.has_value(); })) << c.name;
        EXPECT_FALSE(provider.state().value.has_value()) << c.name;
        test::drainEvents();
        EventHandler::shared().emit(ValueMap{{"type", "volumes"}});
        test::drainEvents();
        EXPECT_LE(reads, 1) << c.name; // nothing read after the end
    }
}

// Events that arrive while a read is pending are merged into a single further read. Its result is
// the last one published, so an answer that was already outdated cannot remain the final state.
TEST(WatchVolumesTest, EventsDuringAReadCauseOneMoreRead) {
    int reads = 0;
    std::optional<MethodResult> held;
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "volume.list")
            return false;
        ++reads;
        if (reads == 2)
            held = r; // answered later, after newer events
        else
            r.success(ValueList{volumeMap(QStringLiteral("/read%1").arg(reads), "V")});
        return true;
    });
    QList<QStringList> published;
    Volumes provider(watchVolumes(*rig.system));
    QObject::connect(&provider, &ProviderBase::changed, [&] { published << pathsOf(provider); });
    ASSERT_TRUE(test::processEventsUntil([&] { return provider.state().value.has_value(); })) << reads;
    EXPECT_EQ(reads, 1);
    ASSERT_TRUE(test::processEventsUntil([] { return EventHandler::shared().listening(); }));

    EventHandler::shared().emit(ValueMap{{"type", "volumes"}});
    ASSERT_TRUE(test::processEventsUntil([&] { return held.has_value(); }));
    for (int i = 0; i < 5; ++i)
        EventHandler::shared().emit(ValueMap{{"type", "volumes"}});
    // Lets a wrongly started read reach the handler before the count is checked.
    test::drainEvents();
    EXPECT_EQ(reads, 2); // still held: no overlapping read

    held->success(ValueList{volumeMap("/stale", "V")});
    // Three lists are published in all: the first read, the late "/stale" answer and the
    // follow-up. The five events sent meanwhile add one read, not five.
    ASSERT_TRUE(test::processEventsUntil([&] { return reads == 3 && published.size() == 3; }));
    // Any surplus read would show up here, after the expected one has finished.
    test::drainEvents();
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(published.last(), (QStringList{"/read3"}));
}
