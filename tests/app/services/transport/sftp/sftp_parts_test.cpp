// The SFTP destination's pieces that need no server: joined paths, the port, the
// host-key file and the reading of the server's packets.

#include "app/services/transport/remote_path.h"
#include "app/services/transport/sftp/known_hosts.h"
#include "app/services/transport/sftp/sftp_error.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "app/services/transport/sftp/sftp_wire.h"

#include "mv_test/tool_output.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mv {
namespace {

TEST(JoinRemotePath, BaseAndPathMeetWithOneSlash) {
    struct Case {
        const char *base;
        const char *path;
        const char *joined;
    };
    // Slashes at the seam are dropped from both sides and one is put back, but only when both
    // sides have something left. "/srv/photos///" and "///2024" give "/srv/photos/2024". A base of
    // "/" has nothing left, so the result starts with no slash and is relative.
    const Case cases[] = {
        {"/", "2024/05/IMG_1.jpg", "2024/05/IMG_1.jpg"}, // resolved against the login's folder
        {"", "2024/05/IMG_1.jpg", "2024/05/IMG_1.jpg"},
        {"/srv/photos/", "/2024/IMG_1.jpg", "/srv/photos/2024/IMG_1.jpg"},
        {"/srv/photos", "2024/IMG_1.jpg", "/srv/photos/2024/IMG_1.jpg"},
        {"/srv/photos///", "///2024", "/srv/photos/2024"},
        {"photos", "a.jpg", "photos/a.jpg"},
        {"/srv/photos", "", "/srv/photos"}, // the base folder itself
        {"/", "", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        // Names the failing pair in the output, since every case goes through the same assertion.
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        EXPECT_EQ(joinRemotePath(QString::fromUtf8(c.base), QString::fromUtf8(c.path)), QString::fromUtf8(c.joined));
    }
}

TEST(SftpPort, ZeroMeansTwentyTwo) {
    // Only 0 stands for the default. A port that is set is kept as it is, up to the highest one,
    // 65535.
    const std::pair<int, int> cases[] = {{0, 22}, {22, 22}, {2222, 2222}, {65535, 65535}};
    for (const auto &[given, used] : cases)
        EXPECT_EQ(sftpPort(given), used) << given;
}

TEST(SftpError, StatusesBecomeFileSystemErrorsOfTheirKind) {
    // The text for the status and the path are joined in what(), which is what a log would show.
    // The numbers are the status codes of the SFTP protocol, and two of them, 2 and 10, both mean
    // that the path is not there.
    const SftpError missing(2, QStringLiteral("/srv/a.jpg"));
    EXPECT_EQ(missing.kind(), FileSystemError::Kind::PathNotFound);
    EXPECT_EQ(missing.status(), 2u);
    EXPECT_STREQ(missing.what(), "No such file: /srv/a.jpg");
    EXPECT_EQ(SftpError(10, {}).kind(), FileSystemError::Kind::PathNotFound);
    EXPECT_EQ(SftpError(3, {}).kind(), FileSystemError::Kind::PermissionDenied);
    EXPECT_EQ(SftpError(4, {}).kind(), FileSystemError::Kind::Other);
    // A status without a text of its own still gives a message, with its number in it. The path
    // "x" is left out here, because message() carries the reason alone.
    EXPECT_EQ(SftpError(99, QStringLiteral("x")).message(), QStringLiteral("SFTP status 99"));
}

// Runs ssh-keygen with an empty comment and the caller's arguments for type and passphrase, and
// returns the private key's text. The public key stays beside it as `name`.pub, where the
// fingerprint test picks it up. A failing tool throws, so the test ends with the tool's own
// reason.
QByteArray generateKey(const QString &folder, const QString &name, const QStringList &args) {
    const QString file = folder + QLatin1Char('/') + name;
    const test::ToolRun keygen = test::runTool(
        QStringLiteral("ssh-keygen"), QStringList{QStringLiteral("-q"), QStringLiteral("-C"), QString(), QStringLiteral("-f"), file} + args,
        {}, {}, 30000);
    if (!keygen.ok())
        throw std::runtime_error(keygen.why(QStringLiteral("ssh-keygen")).toStdString());
    QFile key(file);
    key.open(QIODevice::ReadOnly);
    return key.readAll();
}

// A path that cannot be opened gives empty bytes instead of an error. The damage test relies on
// this when a folder stands where the file should be.
QByteArray fileText(const QString &path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

TEST(KnownHosts, TrustsOnFirstUseAndRefusesAnotherKey) {
    QTemporaryDir dir;
    // The folder "data" does not exist yet, so storing the first key has to make it as well.
    const QString path = dir.filePath(QStringLiteral("data/known_hosts"));
    sftp::KnownHosts hosts(path);
    const sftp::HostKey first{"ssh-ed25519", QByteArray("first key blob")};
    const sftp::HostKey second{"ecdsa-sha2-nistp256", QByteArray("second key blob")};

    EXPECT_TRUE(hosts.keysFor(QStringLiteral("nas.local"), 22).isEmpty()); // no file yet
    // The order of these checks matters, as each one builds on what the one before left in the
    // file: an unknown host is added, the same key is then known, and a key that matches none of
    // the stored ones is reported as changed.
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 22, first), sftp::KnownHosts::Verdict::added);
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 22, first), sftp::KnownHosts::Verdict::known);
    // A key of another type is not taken as an additional key for a host that already has one. The
    // file's text below shows that it was not written either.
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 22, second), sftp::KnownHosts::Verdict::changed);
    // Another port is another server.
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 2222, second), sftp::KnownHosts::Verdict::added);
    // Port 22 is written as the bare host name and any other port as "[host]:port", the form
    // OpenSSH uses. Comparing the whole text also proves that there are just these two lines.
    EXPECT_EQ(fileText(path), "nas.local ssh-ed25519 " + first.blob.toBase64() + "\n[nas.local]:2222 ecdsa-sha2-nistp256 " +
                                  second.blob.toBase64() + "\n");
    const auto stored = hosts.keysFor(QStringLiteral("nas.local"), 2222);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].type, second.type);
    EXPECT_EQ(stored[0].blob, second.blob);
}

TEST(KnownHosts, ReadsOpenSshLinesAndKeepsTheOnesItDoesNotUse) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("known_hosts"));
    const QByteArray key = QByteArray("server key").toBase64();
    const QByteArray other = QByteArray("other key").toBase64();
    // Seven lines, of which the fourth and fifth are to give keys for nas.local on port 22. The
    // fourth names that server twice, as "NAS.local" and as "[nas.local]:22", but must give its
    // key once.
    const QByteArray original = "# kept\n"
                                "|1|c2FsdA==|aGFzaA== ssh-ed25519 " + other + "\n"
                                "@revoked nas.local ssh-ed25519 " + other + "\n"
                                "alias,NAS.local,[nas.local]:22 ssh-rsa " + key + " comment\n"
                                "[nas.local]:22 ssh-ed25519 " + other + "\n"
                                "broken line\n"
                                "[printer]:631 ssh-ed25519 " + other; // no final newline
    {
        // The block closes the file, and with that flushes it, before KnownHosts reads it.
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(original);
    }
    sftp::KnownHosts hosts(path);
    // Names compare without case; "[host]:22" names port 22 too.
    const auto stored = hosts.keysFor(QStringLiteral("nas.local"), 22);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].type, QByteArray("ssh-rsa"));
    EXPECT_EQ(stored[1].type, QByteArray("ssh-ed25519"));
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 22, {"ssh-rsa", "server key"}), sftp::KnownHosts::Verdict::known);
    // A key of any stored type is accepted.
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 22, {"ssh-ed25519", "other key"}),
              sftp::KnownHosts::Verdict::known);
    // Looking up keys and meeting known ones must not rewrite the file: comments, broken lines and
    // the missing final newline are all still there.
    EXPECT_EQ(fileText(path), original);
    EXPECT_EQ(hosts.check(QStringLiteral("camera"), 22, {"ssh-ed25519", "camera key"}), sftp::KnownHosts::Verdict::added);
    // The old text ends without a newline, so one has to come before the new entry. Without it
    // "camera" would be glued to the printer's key and both lines would be lost.
    EXPECT_EQ(fileText(path), original + "\ncamera ssh-ed25519 " + QByteArray("camera key").toBase64() + "\n");
}

// Lowers, in the calling thread only, the capabilities that let root read any file,
// so that a file of mode 0200 is as unreadable here as it is for a user.
class WithoutReadOverride {
public:
    // If the capabilities cannot be read, nothing is changed and m_lowered stays false, so the
    // destructor has nothing to put back.
    WithoutReadOverride() {
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, m_saved, sizeof lowered);
        // A capability's number picks a 32-bit word and a bit in it: CAP_DAC_READ_SEARCH is 2, so
        // word 0, bit 2. Only the effective set is lowered. The permitted set keeps both, and that
        // is what allows the destructor to raise them again.
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            lowered[capability / 32].effective &= ~(1u << (capability % 32));
        m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    // Puts the saved sets back only if they were really lowered. It has to run on the thread that
    // made the object, since capabilities belong to a thread.
    ~WithoutReadOverride() {
        if (m_lowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    // A copy would restore the capabilities when it went out of scope, while the first object
    // still counted on them being lowered.
    WithoutReadOverride(const WithoutReadOverride &) = delete;
    WithoutReadOverride &operator=(const WithoutReadOverride &) = delete;

private:
    // Version 3 of the interface spreads its 64 capability bits over two structures, hence the
    // arrays of two. The 0 is the process id and means the calling thread.
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_lowered = false;
};

TEST(KnownHosts, AFileThatCannotBeReadOrIsDamagedRefusesAndStaysAsItWas) {
    // Another server's intact line comes first in the files below. It makes this server's line
    // number 2, and shows that a readable neighbour does not save a file that is damaged further
    // on.
    const QByteArray neighbour = "nas.local ssh-ed25519 " + QByteArray("nas key").toBase64() + "\n";
    const QByteArray ours = "[127.0.0.1]:2222 ssh-ed25519 " + QByteArray("server key").toBase64() + "\n";
    // Differs from the stored "server key". If an unreadable file were taken for an empty one,
    // check() would answer `added` and trust this key, which is the outcome the test rules out.
    const sftp::HostKey presented{"ssh-ed25519", "another key"};
    struct Case {
        const char *name;
        std::function<void(const QString &)> make;
        QString reason;
    };
    // ASSERT_ macros return from the function they stand in, so a failure here leaves only the
    // lambda. They also need that function to return void.
    auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    };
    const std::vector<Case> cases = {
        {"a folder in its place", [](const QString &path) { ASSERT_TRUE(QDir().mkdir(path)); },
         QStringLiteral("Is a directory")},
        {"mode 0200",
         [&](const QString &path) {
             write(path, neighbour + ours);
             ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0200), 0);
         },
         QStringLiteral("Permission denied")},
        // What a crash while the file was written can leave: a block of zeros.
        {"NUL bytes", [&](const QString &path) { write(path, neighbour + QByteArray(4096, '\0') + ours); },
         QStringLiteral("it is damaged (it holds NUL bytes)")},
        {"this server's line without its key",
         [&](const QString &path) { write(path, neighbour + "[127.0.0.1]:2222 ssh-ed25519\n"); },
         QStringLiteral("line 2 names [127.0.0.1]:2222 but its key cannot be read")},
        {"this server's key garbled",
         [&](const QString &path) { write(path, neighbour + "# note\n[127.0.0.1]:2222 ssh-ed25519 AAAA#%!\n"); },
         QStringLiteral("line 3 names [127.0.0.1]:2222 but its key cannot be read")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("known_hosts"));
        c.make(path);
        const QFileInfo before(path);
        // Read before the capabilities are lowered, so when the tests run as root the real bytes
        // of the file with mode 0200 are compared and not an empty result.
        const QByteArray bytesBefore = fileText(path);
        const QString expected =
            QStringLiteral("Murnavelle cannot read its list of trusted servers: %1: %2").arg(path, c.reason);
        sftp::KnownHosts hosts(path);
        {
            // Ends with the block, so the comparisons after it read the file with the same rights
            // as before.
            const WithoutReadOverride asUser;
            // Asking for the stored keys and checking a presented one must both refuse, with the
            // same message. The second round also shows that the first did not leave the object in
            // a state where it answers.
            for (const bool checking : {false, true}) {
                try {
                    if (checking)
                        hosts.check(QStringLiteral("127.0.0.1"), 2222, presented);
                    else
                        hosts.keysFor(QStringLiteral("127.0.0.1"), 2222);
                    ADD_FAILURE() << (checking ? "check" : "keysFor") << " answered";
                } catch (const std::runtime_error &e) {
                    EXPECT_EQ(QString::fromUtf8(e.what()), expected);
                }
            }
        }
        const QFileInfo after(path);
        EXPECT_EQ(after.isDir(), before.isDir());
        EXPECT_EQ(after.permissions(), before.permissions());
        EXPECT_EQ(after.lastModified(), before.lastModified());
        EXPECT_EQ(fileText(path), bytesBefore);
        // A refused call may leave nothing beside the file either, such as a temporary or a lock
        // file.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("known_hosts")});
    }
}

TEST(KnownHosts, WritersOnManyThreadsLoseNoEntry) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("known_hosts"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread has a KnownHosts of its own on the same path, so a lock inside one object
        // would not be enough. Two writers that both read the old file and then wrote it would
        // drop one of the entries.
        threads.emplace_back([path, t] {
            sftp::KnownHosts hosts(path);
            for (int i = 0; i < 10; ++i)
                hosts.check(QStringLiteral("host%1-%2").arg(t).arg(i), 22, {"ssh-ed25519", QByteArray::number(t * 100 + i)});
        });
    }
    // All writers have to be done before the file is read, or a missing entry could simply be one
    // not written yet.
    for (auto &thread : threads)
        thread.join();
    sftp::KnownHosts hosts(path);
    for (int t = 0; t < 8; ++t) {
        // Each of the 80 hosts must have exactly one key: 0 would be a lost entry, 2 a doubled
        // one.
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(hosts.keysFor(QStringLiteral("host%1-%2").arg(t).arg(i), 22).size(), 1) << t << " " << i;
    }
}

// Fits only packets that carry a request id. A version packet has none, so the tests cut just its
// 4 length bytes and hand over the rest.
QByteArray bodyOf(const QByteArray &packet) { return packet.mid(9); } // past length, type and id

TEST(SftpWire, AnswersAreReadFieldByField) {
    // Two names: a folder with every attribute and an extended pair, a file with its size only.
    const QByteArray names = sftp::wire::Packet(sftp::wire::Name)
                                 .u32(7)
                                 .u32(2)
                                 .string("Sub")
                                 .string("drwxr-xr-x ...")
                                 .u32(0x0f | 0x80000000u)
                                 .u64(4096)
                                 .u32(1000)
                                 .u32(1000)
                                 .u32(040755)
                                 .u32(1600000000)
                                 .u32(1700000000)
                                 .u32(1)
                                 .string("name@example")
                                 .string("data")
                                 .string("IMG_1.jpg")
                                 .string("")
                                 .u32(0x01)
                                 .u64(5 * 1024 * 1024 + 3)
                                 .finish();
    // parseReply expects the packet without its 4-byte length and splits off type and id, and
    // parseNames then reads the remaining body. The entries have no separators: misjudging the
    // first one's attributes or its extended pair by a byte would garble the second one's name.
    const sftp::wire::Reply reply = sftp::wire::parseReply(names.mid(4));
    EXPECT_EQ(reply.type, sftp::wire::Name);
    EXPECT_EQ(reply.id, 7u);
    const QList<sftp::DirEntry> entries = sftp::wire::parseNames(reply.body);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].name, QStringLiteral("Sub"));
    EXPECT_TRUE(entries[0].attributes.isDir());
    // Two times follow each other in the attributes, access first and then modification. The
    // different values show that the second one is taken.
    EXPECT_EQ(entries[0].attributes.modified, 1700000000);
    EXPECT_EQ(entries[1].name, QStringLiteral("IMG_1.jpg"));
    EXPECT_FALSE(entries[1].attributes.isDir());
    EXPECT_EQ(entries[1].attributes.size, 5 * 1024 * 1024 + 3);
    // The flags say which attributes are present. With the size flag alone there is no time, and
    // that must read as unknown, not as 1970.
    EXPECT_FALSE(entries[1].attributes.modified.has_value());

    // Extensions come as pairs of name and value. The list keeps the names, so the "2" does not
    // show up in it.
    const sftp::wire::ServerVersion version = sftp::wire::parseVersion(
        sftp::wire::Packet(sftp::wire::Version).u32(3).string("statvfs@openssh.com").string("2").finish().mid(4));
    EXPECT_EQ(version.version, 3u);
    EXPECT_EQ(version.extensions, QList<QByteArray>{"statvfs@openssh.com"});

    // A write's header counts the data that follows it.
    const QByteArray header = sftp::wire::writeHeader(9, "h1", 1 << 20, 32768);
    EXPECT_EQ(*sftp::wire::packetLength(header), header.size() - 4 + 32768);
}

TEST(SftpWire, AnswersThatBreakTheProtocolAreRefusedWithoutReadingPastThem) {
    using sftp::wire::Packet;
    struct Case {
        const char *name;
        std::function<void()> read;
    };
    // The counts and lengths here come from the other side and promise more than the packet holds.
    // Reading must stop at the packet's end with an error, not reserve memory or loop by the
    // promised number. The length 0x00100001 is one byte over 1 MiB.
    const std::vector<Case> cases = {
        {"a packet length of 4", [] { sftp::wire::packetLength(QByteArray::fromHex("00000004")); }},
        {"a packet length over 1 MiB", [] { sftp::wire::packetLength(QByteArray::fromHex("00100001")); }},
        {"a name longer than the packet",
         [] { sftp::wire::parseNames(bodyOf(Packet(sftp::wire::Name).u32(1).u32(1).u32(1000).finish())); }},
        {"four billion names",
         [] { sftp::wire::parseNames(bodyOf(Packet(sftp::wire::Name).u32(1).u32(0xffffffffu).string("a").finish())); }},
        {"four billion extended attributes",
         [] {
             // The flags announce extended pairs only, and their count is the last thing in the
             // packet, so already the first pair has nothing to read.
             sftp::wire::Reader(bodyOf(Packet(sftp::wire::Attrs).u32(1).u32(0x80000000u).u32(0xffffffffu).finish()))
                 .attributes();
         }},
        {"attributes cut after their flags",
         [] { sftp::wire::Reader(bodyOf(Packet(sftp::wire::Attrs).u32(1).u32(0x0f).u32(0).finish())).attributes(); }},
        {"a status without its code", [] { sftp::wire::parseStatus(QByteArray("\0\0", 2)); }},
        {"a reply without its id", [] { sftp::wire::parseReply(QByteArray("\x65\0", 2)); }},
        {"a version cut in an extension",
         [] { sftp::wire::parseVersion(Packet(sftp::wire::Version).u32(3).u32(50).finish().mid(4)); }},
        {"another packet in the version's place",
         [] { sftp::wire::parseVersion(Packet(sftp::wire::Status).u32(3).finish().mid(4)); }},
    };
    // The type of the exception counts: running out of memory or a plain range error would fail
    // the case just as no exception would.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.read(), sftp::wire::ProtocolError);
    }
    // Lengths of a whole packet and of less than one.
    EXPECT_FALSE(sftp::wire::packetLength(QByteArray::fromHex("0000")).has_value());
    // Five bytes, a type and an id, is the smallest length accepted, where 4 was refused above.
    // Two bytes, tried just before, are not yet a whole length field: that gives no value instead
    // of an error, so a caller can wait for more.
    EXPECT_EQ(sftp::wire::packetLength(QByteArray::fromHex("00000005")), 5);
    // A size no file has is no size.
    const sftp::Attributes huge =
        sftp::wire::Reader(bodyOf(Packet(sftp::wire::Attrs).u32(1).u32(0x01).u64(~0ull).finish())).attributes();
    // The value sent is 2^64 - 1, which would turn into -1 as a signed 64-bit number.
    EXPECT_FALSE(huge.size.has_value());
}

TEST(HostKey, FingerprintIsSshKeygens) {
    QTemporaryDir dir;
    generateKey(dir.path(), QStringLiteral("k"), {"-t", "ed25519", "-N", QString()});
    // A public key line is type, base64 and comment, with a space between them. The decoding skips
    // characters outside the base64 alphabet, so a newline at the end of the field does no harm.
    const QList<QByteArray> fields = fileText(dir.filePath(QStringLiteral("k.pub"))).split(' ');
    const sftp::HostKey key{fields[0], QByteArray::fromBase64(fields[1])};
    // "256 SHA256:<base64> comment (ED25519)"
    const QByteArray listed = test::toolOutput(QStringLiteral("ssh-keygen"), {QStringLiteral("-lf"), dir.filePath(QStringLiteral("k.pub"))});
    // ssh-keygen prints the key's bits first, so the fingerprint with its "SHA256:" prefix is
    // field 1.
    EXPECT_EQ(key.fingerprint(), QString::fromLatin1(listed.split(' ').value(1)));
}

} // namespace
} // namespace mv
