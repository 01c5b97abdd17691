// The phone's file service through the link on libimobiledevice, over USB and over
// the network, in the clear and encrypted.

#include "imd_rig.h"

#include "host/iphone/device_error.h"

#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace mv::test {
namespace {

using host::iphone::AFCConnection;
using host::iphone::AFCError;
using host::iphone::IPhone;

class ImdAfc : public testing::TestWithParam<ImdMode> {
protected:
    void SetUp() override {
        rig = std::make_unique<ImdRig>(GetParam().phones);
        ASSERT_TRUE(rig->fake->ready());
        QDir(root.path()).mkpath(QStringLiteral("DCIM/100APPLE"));
        for (int i = 1; i <= 3; ++i)
            write(QStringLiteral("DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')), QByteArray(1000 * i, 'j'));
        big = randomBytes(5 * 1024 * 1024 + 1);
        write(QStringLiteral("DCIM/100APPLE/IMG_0004.MOV"), big);
        rig->start();
        link = QString::fromLatin1(GetParam().link);
        rig->attach(udid, link, {{"trusted", true}, {"root", root.path()}});
        const std::vector<std::string> want{link == QLatin1String("USB") ? "usb" : "wifi"};
        ASSERT_TRUE(ImdRig::waitFor([&] {
            auto phone = rig->bridge->phone("phone-f");
            return phone && phone->links() == want;
        }));
        rig->settle("phone-f");
    }

    void write(const QString &name, const QByteArray &bytes) {
        QFile f(root.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static QByteArray randomBytes(qsizetype n) {
        QByteArray b(n, Qt::Uninitialized);
        QRandomGenerator gen(55);
        for (qsizetype i = 0; i < n; ++i)
            b[i] = static_cast<char>(gen.bounded(256));
        return b;
    }
    int sessions() const { return rig->lockdown(QStringLiteral("StartSession"), udid, link).size(); }
    const QString udid = QStringLiteral("phone-f");
    QString link;
    QTemporaryDir root;
    QByteArray big;
    std::unique_ptr<ImdRig> rig;
};

TEST_P(ImdAfc, ListsFoldersAndRenewsALostConnectionOnce) {
    const MethodReply top = rig->children(udid);
    ASSERT_FALSE(top.isError()) << top.message.toStdString();
    EXPECT_EQ(top.value, Value(ValueList{QStringLiteral("100APPLE")}));
    const MethodReply folder = rig->children(udid, QStringLiteral("100APPLE"));
    EXPECT_EQ(folder.value, Value(ValueList{QStringLiteral("IMG_0001.JPG"), QStringLiteral("IMG_0002.JPG"),
                                            QStringLiteral("IMG_0003.JPG"), QStringLiteral("IMG_0004.MOV")}));

    // A timed-out operation: the body runs again on a new session.
    const int before = sessions();
    rig->control({{"op", "fail"}, {"udid", udid}, {"after", 1}, {"status", 12}});
    EXPECT_EQ(rig->children(udid, QStringLiteral("100APPLE")).value, folder.value);
    EXPECT_EQ(sessions(), before + 1);

    // A missing object is the caller's: no renewal.
    const MethodReply missing = rig->children(udid, QStringLiteral("nope"));
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.message, QStringLiteral("Object not found: /DCIM/nope"));
    EXPECT_EQ(sessions(), before + 1);

    // The phone fell asleep and closed its file connections: renewed and answered.
    rig->control({{"op", "close"}, {"what", "afc"}, {"udid", udid}});
    const MethodReply woke = rig->children(udid, QStringLiteral("100APPLE"));
    ASSERT_FALSE(woke.isError()) << woke.message.toStdString();
    EXPECT_EQ(woke.value, folder.value);
    EXPECT_EQ(sessions(), before + 2);
}

TEST_P(ImdAfc, ReadsAWholeFileInShortReads) {
    rig->control({{"op", "phone"}, {"udid", udid}, {"short_read", 65536}});
    std::optional<QByteArray> bytes;
    std::map<std::string, std::string> info;
    std::string error;
    rig->onQueue("phone-f", [&](IPhone &phone) {
        try {
            std::unique_ptr<AFCConnection> afc = phone.openAFC();
            info = afc->info("/DCIM/100APPLE/IMG_0004.MOV");
            bytes = afc->read("/DCIM/100APPLE/IMG_0004.MOV", std::size_t(16) << 20);
        } catch (const std::exception &e) {
            error = e.what();
        }
    });
    ASSERT_TRUE(bytes.has_value()) << error;
    EXPECT_EQ(bytes->size(), big.size());
    EXPECT_TRUE(*bytes == big);
    EXPECT_EQ(info["st_size"], std::to_string(big.size()));
    EXPECT_EQ(info["st_ifmt"], "S_IFREG");
    EXPECT_GE(rig->afcOps(0x0F), big.size() / 65536);
}

// A phone that answers a read falsely fails that read with a status of its own, the
// connection fails every later request as lost (its stream is out of step), and a new
// connection reads the file whole.
TEST_P(ImdAfc, FalseAnswersFailTheReadAndEndTheConnection) {
    struct Case {
        const char *answer;
        host::iphone::Status code;
    };
    const Case cases[] = {
        {"long", 13},             // more data than asked
        {"huge", 13},             // an entire length near 2^62
        {"number", 2},            // the next packet's number
        {"magic", 2},             // not the service's magic
        {"this_over_entire", 2},  // this length past the entire length
        {"this_short", 2},        // this length shorter than a header
    };
    const std::string path = "/DCIM/100APPLE/IMG_0004.MOV";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // The file's open is the first operation, its first read the second.
        rig->control({{"op", "fail"}, {"udid", udid}, {"after", 2}, {"answer", c.answer}});
        std::optional<host::iphone::Status> code, after;
        std::string message, error;
        std::optional<QByteArray> again;
        rig->onQueue("phone-f", [&](IPhone &phone) {
            try {
                std::unique_ptr<AFCConnection> afc = phone.openAFC();
                try {
                    afc->read(path, std::size_t(16) << 20);
                } catch (const AFCError &e) {
                    code = e.code();
                    message = e.what();
                }
                try {
                    afc->info(path);
                } catch (const AFCError &e) {
                    after = e.code();
                }
                afc.reset();
                again = phone.openAFC()->read(path, std::size_t(16) << 20);
            } catch (const std::exception &e) {
                error = e.what();
            }
        });
        EXPECT_EQ(error, "");
        EXPECT_EQ(code, c.code) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_EQ(after, 30);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->size(), big.size());
        EXPECT_TRUE(*again == big);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ImdAfc, imdModes(), imdModeName);

} // namespace
} // namespace mv::test
