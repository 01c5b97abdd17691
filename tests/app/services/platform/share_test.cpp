// The share service on a private session bus (scripts/test-servers/dbus-session.sh),
// with a stand-in desktop portal on a connection of its own.
#include "app/services/platform/share_service.h"

#include "mv_test/async.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace mv {
namespace {

// Answers OpenFile like the portal does and keeps what it was given.
class StandInPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.OpenURI")
public:
    // Holds facts about the descriptor instead of the descriptor, which belongs to the call. Inode
    // and device together identify a file, because an inode number is unique only within its file
    // system.
    struct Call {
        QString parent;
        ino_t inode = 0;
        dev_t device = 0;
        int flags = 0;
        QVariantMap options;
    };
    QList<Call> calls;

public Q_SLOTS:
    // The parameter types make up the D-Bus signature: a string, a file descriptor and a map of
    // options, answered by an object path.
    QDBusObjectPath OpenFile(const QString &parent, const QDBusUnixFileDescriptor &fd, const QVariantMap &options)
    {
        Call call;
        call.parent = parent;
        call.options = options;
        struct stat st {};
        // Looked up during the call, while the received descriptor is certainly open. If it is not
        // valid, inode and device stay 0 and the comparison in the test fails.
        if (fd.isValid() && ::fstat(fd.fileDescriptor(), &st) == 0) {
            call.inode = st.st_ino;
            call.device = st.st_dev;
        }
        // Without a valid descriptor this is -1, whose access mode bits are all set, so it cannot
        // pass for O_RDONLY.
        call.flags = fd.isValid() ? ::fcntl(fd.fileDescriptor(), F_GETFL) : -1;
        calls.append(call);
        // A request path as the portal would return it. No Response signal follows, so the share
        // has to finish on this reply alone.
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/1_1/t"));
    }
};

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");

TEST(ShareService, PortalGetsADescriptorOfThatFileAndAsks)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-session.sh";
    QTemporaryDir dir;
    // The space in the name would show up a path that was escaped like a URL on its way.
    const QString path = dir.path() + QStringLiteral("/photo one.jpg");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("jpeg");
    file.close();

    QDBusConnection portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal"));
    StandInPortal portal;
    // The object is registered before the name, so whoever finds the name also finds the object.
    ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                         QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus.registerService(kPortal));

    QList<QUrl> opened;
    PortalShareService service(QDBusConnection::sessionBus(), [&opened](const QUrl &url) {
        opened.append(url);
        return true;
    });
    EXPECT_TRUE(test::runSync(service.share(path)));
    ASSERT_EQ(portal.calls.size(), 1);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(portal.calls[0].inode, st.st_ino);
    EXPECT_EQ(portal.calls[0].device, st.st_dev);
    // The flags can hold more than the access mode, so they are masked before the comparison.
    EXPECT_EQ(portal.calls[0].flags & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(portal.calls[0].options.value(QStringLiteral("ask")), QVariant(true));
    // The opener is only the fallback: with the portal answering, it must not run as well.
    EXPECT_TRUE(opened.isEmpty());

    // A relative path or a missing file reaches nobody.
    EXPECT_FALSE(test::runSync(service.share(QStringLiteral("photo one.jpg"))));
    EXPECT_FALSE(test::runSync(service.share(dir.path() + QStringLiteral("/gone.jpg"))));
    EXPECT_EQ(portal.calls.size(), 1);
    EXPECT_TRUE(opened.isEmpty());

    // Gives up the name, because the next test on the same bus needs the portal to be absent.
    portalBus.unregisterService(kPortal);
    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
}

TEST(ShareService, WithoutAPortalTheOpenerGetsTheFileUrl)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/clip.mov");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QList<QUrl> opened;
    PortalShareService service(QDBusConnection::sessionBus(), [&opened](const QUrl &url) {
        opened.append(url);
        return true;
    });
    EXPECT_TRUE(test::runSync(service.share(path)));
    ASSERT_EQ(opened.size(), 1);
    // The opener gets a file URL, not the bare path, and its true becomes the result of the share.
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(path));
}

} // namespace
} // namespace mv

#include "share_test.moc"
