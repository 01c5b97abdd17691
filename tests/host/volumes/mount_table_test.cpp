/*
 * Feeds hand-written mountinfo text to the mount table code and checks what comes out, without
 * making a mount. The text goes through parseMountInfo, and the entries are then classified,
 * named, turned into remote addresses or searched for the mount that holds a path. One sample
 * table serves both the parsing and the classification tests, so a good line added to it changes
 * the expected count. The last test goes through a temporary file instead, to see MountTableCache
 * pick up a rewrite.
 */
#include "host/volumes/mount_table.h"
#include "host/volumes/mount_table_cache.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

using namespace mv::host::volumes;

namespace {

// A mount table as a desktop machine has it, with a line of each kind that matters.
const char kTable[] =
    "21 1 0:32 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
    "22 21 0:5 / /proc rw,nosuid - proc proc rw\n"
    "23 21 0:6 / /sys rw,nosuid - sysfs sysfs rw\n"
    "24 21 0:7 / /run rw,nosuid shared:5 - tmpfs tmpfs rw,size=1000k\n"
    "25 21 8:1 / /boot rw,relatime shared:6 - ext4 /dev/sda1 rw\n"
    "26 21 7:3 / /snap/core/1 ro,nodev shared:7 - squashfs /dev/loop3 ro\n"
    "27 21 7:4 / /snap/tool/2 ro shared:8 - ext4 /dev/loop4 ro\n"
    "28 21 8:17 / /media/owner/My\\040Card rw,nosuid shared:9 - vfat /dev/sdb1 rw,uid=1000\n"
    "29 21 0:40 / /media/x rw shared:10 - tmpfs tmpfs rw\n"
    "30 21 0:41 / /mnt/nas rw shared:11 - cifs //nas/photos rw,vers=3.1.1,username=owner,uid=1000\n"
    "31 21 0:42 / /home/owner/remote rw shared:12 master:3 - fuse.sshfs owner@nas:/p rw,user_id=1000\n"
    "32 21 0:43 / /srv/dav rw shared:13 - davfs https://owner:pw@dav.example/p rw\n"
    "33 21 0:44 / /srv/exports rw shared:14 - nfs4 server.lan:/export/photos rw,vers=4.2\n"
    "34 21 0:45 / /run/user/1000/gvfs rw shared:15 - fuse.gvfsd-fuse gvfsd-fuse rw\n"
    "this line is not a mount at all\n"
    "35 21 8:33 / /media/broken rw shared:16 ext4 /dev/sdc1 rw\n"
    "36 21 x:1 / /media/bad rw - ext4 /dev/sdd1 rw\n"
    "37 21 8:49 / /run/media/owner/Tab\\011And\\134Slash rw - exfat /dev/sdd1 rw\n"
    "38 21 0:46 / /home/owner/cloud rw - fuse.rclone gdrive: rw\n"
    "39 21 8:2 / /home rw - ext4 /dev/sda2 rw\n"
    "\n";

// Returns a reference into `table`, so the table must outlive it. The point is compared after
// parsing, so callers write a plain space, as in "/media/owner/My Card", and not the \040 of the
// sample text.
const MountEntry &at(const std::vector<MountEntry> &table, const char *point) {
    for (const MountEntry &m : table) {
        if (m.mountPoint == point)
            return m;
    }
    // A reference cannot say "none", so a missing mount throws, and GoogleTest reports the
    // exception as a failure of the calling test.
    throw std::runtime_error(std::string("no mount at ") + point);
}

} // namespace

TEST(MountTable, ParsesInOrderAndSkipsWhatDoesNotParse) {
    const std::vector<MountEntry> table = parseMountInfo(kTable);
    // 17 mounts; the three broken lines and the empty one are skipped.
    ASSERT_EQ(table.size(), 17u);
    // The first and last good lines, ids 21 and 39, stay at the ends. Order matters because a
    // later mount can cover an earlier one at the same point.
    EXPECT_EQ(table.front().mountPoint, "/");
    EXPECT_EQ(table.back().mountPoint, "/home");
    const MountEntry &card = at(table, "/media/owner/My Card");
    EXPECT_EQ(card.id, 28);
    EXPECT_EQ(card.parent, 21);
    EXPECT_EQ(card.device, makedev(8, 17));
    EXPECT_EQ(card.type, "vfat");
    EXPECT_EQ(card.source, "/dev/sdb1");
    // These are the options after the source, not the mount's own "rw,nosuid" that stands before
    // the "-".
    EXPECT_EQ(card.superOptions, "rw,uid=1000");
    // Optional fields ("shared:12 master:3") do not shift the fields after "-".
    EXPECT_EQ(at(table, "/home/owner/remote").source, "owner@nas:/p");
    // \011 becomes a tab and \134 a backslash.
    EXPECT_EQ(at(table, "/run/media/owner/Tab\tAnd\\Slash").type, "exfat");
    // Only a backslash with three octal digits is an escape: \040 and \012 are replaced, while the
    // doubled backslash and \09 stay as they are.
    EXPECT_EQ(unescapeMountField("a\\040b\\012c\\\\d\\09"), QByteArray("a b\nc\\\\d\\09"));
}

TEST(MountTable, OneClassificationTable) {
    const std::vector<MountEntry> table = parseMountInfo(kTable);
    struct Row {
        const char *point;
        bool shown, root, network;
        const char *fs;
        std::optional<QString> remote;
    };
    const Row rows[] = {
        {"/", true, true, false, "overlay", std::nullopt},
        {"/proc", false, false, false, "proc", std::nullopt},
        {"/run", false, false, false, "tmpfs", std::nullopt},
        {"/boot", false, false, false, "ext4", std::nullopt},
        {"/snap/core/1", false, false, false, "squashfs", std::nullopt},
        {"/snap/tool/2", false, false, false, "ext4", std::nullopt},
        {"/media/owner/My Card", true, false, false, "FAT32", std::nullopt},
        {"/media/x", false, false, false, "tmpfs", std::nullopt},
        {"/mnt/nas", true, false, true, "SMB", QString("smb://nas/photos")},
        {"/home/owner/remote", true, false, true, "SFTP", QString("sftp://nas/p")},
        {"/srv/dav", true, false, true, "WebDAV", QString("https://dav.example/p")},
        {"/srv/exports", true, false, true, "NFS", QString("nfs://server.lan/export/photos")},
        {"/run/user/1000/gvfs", false, false, false, "fuse.gvfsd-fuse", std::nullopt},
        {"/run/media/owner/Tab\tAnd\\Slash", true, false, false, "ExFAT", std::nullopt},
        {"/home/owner/cloud", true, false, true, "rclone", std::nullopt},
        // The home partition is not below the home folder: the home source covers it.
        {"/home", false, false, false, "ext4", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.point);
        const MountEntry &m = at(table, row.point);
        // The home folder decides some rows: "/home/owner/remote" lies below it and is shown,
        // "/home" does not and is hidden.
        const MountClass c = classifyMount(m, "/home/owner");
        EXPECT_EQ(c.shown, row.shown);
        EXPECT_EQ(c.root, row.root);
        EXPECT_EQ(c.network, row.network);
        // A type without a friendlier name comes back unchanged, so "vfat" gives "FAT32" but
        // "ext4" stays "ext4".
        EXPECT_EQ(fsDisplayName(m.type), QString::fromUtf8(row.fs));
        // Being a network mount does not guarantee an address: the rclone row has `network` true
        // and no remote.
        const std::optional<QString> remote = remoteUrl(m);
        EXPECT_EQ(remote, row.remote);
        if (remote) {
            // A share's address never carries who logged in or with what.
            EXPECT_FALSE(remote->contains("owner"));
            EXPECT_FALSE(remote->contains("pw"));
        }
    }
}

TEST(MountTable, RemoteAddressesFromSourceAlone) {
    struct Row {
        const char *type;
        const char *source;
        std::optional<QString> remote;
    };
    // The rows cover the shapes a source can take: a server without a share gets the path "/",
    // backslashes count as slashes, and a relative sshfs path such as "nas:photos" is written from
    // the root. An IPv6 host keeps its brackets, so the colons inside them do not end the host. A
    // source without a server gives no address.
    const Row rows[] = {
        {"cifs", "//nas/my photos/2024", QString("smb://nas/my%20photos/2024")},
        {"smb3", "\\\\nas\\share", QString("smb://nas/share")},
        {"cifs", "//nas", QString("smb://nas/")},
        {"cifs", "nas/share", std::nullopt},
        {"nfs", "[fd00::1]:/export", QString("nfs://[fd00::1]/export")},
        {"nfs", "/export", std::nullopt},
        {"fuse.sshfs", "nas:photos", QString("sftp://nas/photos")},
        {"fuse.sshfs", "owner@[fd00::1]:/p", QString("sftp://[fd00::1]/p")},
        {"davfs", "http://dav.example:8080/remote.php/webdav/", QString("http://dav.example:8080/remote.php/webdav/")},
        {"davfs", "not a url", std::nullopt},
        {"ext4", "/dev/sdb1", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.source);
        // Just the type and source are filled in, so the address may not depend on the mount point
        // or the options.
        MountEntry m;
        m.type = row.type;
        m.source = row.source;
        EXPECT_EQ(remoteUrl(m), row.remote);
    }
}

TEST(MountTable, MountHoldingAPath) {
    // Mounts 2 and 4 share one mount point, and "/media/card2" begins with the same letters as
    // "/media/card", which a plain prefix comparison would confuse.
    const std::vector<MountEntry> table = parseMountInfo(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 8:17 / /media/card rw - vfat /dev/sdb1 rw\n"
        "3 1 8:33 / /media/card2 rw - vfat /dev/sdc1 rw\n"
        "4 2 8:49 / /media/card rw - exfat /dev/sdd1 rw\n");
    EXPECT_EQ(mountHolding(table, "/media/card/DCIM")->id, 4); // the later mount hides the earlier
    EXPECT_EQ(mountHolding(table, "/media/card")->id, 4);
    EXPECT_EQ(mountHolding(table, "/media/card2/x")->id, 3);
    EXPECT_EQ(mountHolding(table, "/media/cards")->id, 1); // whole components only
    // An empty table has not even "/" to fall back on, so the answer is null; with "/" present, an
    // absolute path finds at least that.
    EXPECT_EQ(mountHolding({}, "/x"), nullptr);
}

// A table file that is not the kernel's gives no change marks: each look reads it.
TEST(MountTable, CacheReadsAFixtureTableOnEveryLook) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/mountinfo";
    const auto write = [&](const char *text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The file is closed, and its buffer written out, when `f` goes at the end of the lambda,
        // so the next look sees the whole text.
        f.write(text);
    };
    // A file that cannot be opened gives an empty table, not a null pointer.
    MountTableCache cache(QFile::encodeName(path + ".missing"));
    EXPECT_TRUE(cache.current()->empty());

    write("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
    MountTableCache fixture(QFile::encodeName(path));
    ASSERT_EQ(fixture.current()->size(), 1u);
    // The same cache object must notice the second line although nothing told it of the rewrite.
    write("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "2 1 0:41 / /mnt/nas rw - cifs //nas/photos rw\n");
    // Kept in a local so that the table lives as long as the entry looked up in it.
    const auto table = fixture.current();
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ(mountHolding(*table, "/mnt/nas/x")->type, "cifs");
}
