// A download onto a full disk: a 1 MiB tmpfs in the private mount namespace that
// scripts/test-servers/private-mounts.sh gives this test. Skipped with the reason
// where no such namespace can be made.
#include "camera_rig.h"

#include "b3sum_oracle.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

using namespace mv;
using mv::test::CameraRig;

TEST(CameraDiskFull, TheDownloadFailsAndLeavesNoFile) {
    // Only the exact value 1 lets the test go on, since what follows mounts a filesystem.
    if (qgetenv("MV_PRIVATE_MOUNTS") != "1")
        GTEST_SKIP() << (qEnvironmentVariableIsSet("MV_PRIVATE_MOUNTS_SKIP")
                             ? qgetenv("MV_PRIVATE_MOUNTS_SKIP").toStdString()
                             : std::string("runs only under scripts/test-servers/private-mounts.sh"));
    const QString full = QStringLiteral("/media/small");
    ASSERT_TRUE(QDir().mkpath(full));
    ASSERT_EQ(QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=1m", "small", full}), 0);

    QTemporaryDir card;
    ASSERT_TRUE(QDir(card.path()).mkpath("DCIM/100TEST"));
    // 3 MiB against a disk of 1 MiB: the clip cannot fit, even with nothing else on the disk.
    test::writeRandomFile(card.filePath("DCIM/100TEST/CLIP.MOV"), 3 * 1024 * 1024, 7);

    CameraRig rig([&](test::TestCameraPlatform &p) { p.setCameras({test::folderCamera(card.path())}); });
    // Waits until the camera is ready, so that the error checked below is not about a camera still
    // being read.
    const QString id = rig.waitForCamera(true);
    ASSERT_FALSE(id.isEmpty());
    const MethodReply r = rig.call("camera.download", ValueMap{{"id", id},
                                                               {"path", "DCIM/100TEST/CLIP.MOV"},
                                                               {"dir", full},
                                                               {"name", "CLIP.MOV"},
                                                               {"token", "full"}});
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.code, "download_failed");
    // The system's own text for ENOSPC, which tells a full disk from other causes of
    // `download_failed`.
    EXPECT_EQ(r.message, "No space left on device");
    // Hidden entries count too, so a partial file left under a dot name would fail the test.
    EXPECT_TRUE(QDir(full).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    QProcess::execute("umount", {full});
}
