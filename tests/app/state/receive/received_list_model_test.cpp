// The inbox as the Receive tab lists it: the kinds of files, the header's count and
// size, and the question before emptying it.

#include "app/state/receive/received_list_model.h"

#include <gtest/gtest.h>

using namespace mv;

namespace {

// Puts the file under "/inbox/" and dates it now; no test here depends on the time.
ReceivedFile received(const QString &path, qint64 size, const QString &from = QStringLiteral("a device"))
{
    return ReceivedFile{path, QStringLiteral("/inbox/") + path, size, QDateTime::currentDateTime(), from};
}

TEST(ReceivedListModel, KindsFollowTheFileName)
{
    struct Case {
        const char *path;
        ReceivedListModel::Kind kind;
    };
    // Case is ignored, folders do not matter, and only the last suffix counts: "photo.jpg.exe" is
    // not an image.
    const Case cases[] = {
        {"IMG_0001.JPG", ReceivedListModel::Kind::image}, {"a/b/scan.png", ReceivedListModel::Kind::image},
        {"clip.mov", ReceivedListModel::Kind::video},     {"trip/clip.MP4", ReceivedListModel::Kind::video},
        {"notes.txt", ReceivedListModel::Kind::other},    {"no-extension", ReceivedListModel::Kind::other},
        {"photo.jpg.exe", ReceivedListModel::Kind::other},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ReceivedListModel::kindOf(received(QString::fromUtf8(c.path), 1)), c.kind) << c.path;
}

TEST(ReceivedListModel, HeaderSumsEveryListedFile)
{
    ReceivedListModel model;
    EXPECT_EQ(model.summary(), QStringLiteral("0 \u00B7 0 B"));
    // The sizes add up to 13,002,000 bytes. Units step by 1,024, so this is 12.4 MB, and the last
    // file's 1,002,000 bytes are 978.5 KB. The markup in the sender's name must come through
    // neither escaped nor removed.
    model.setFiles({received(QStringLiteral("a.jpg"), 4'000'000), received(QStringLiteral("b.mov"), 8'000'000),
                    received(QStringLiteral("c.txt"), 1'002'000, QStringLiteral("Studio <b>Mac</b>"))});
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.totalBytes(), 13'002'000);
    EXPECT_EQ(model.summary(), QStringLiteral("3 \u00B7 12.4 MB"));
    // The sender's name as it came, for a plain-text row.
    EXPECT_EQ(model.data(model.index(2), ReceivedListModel::MetaRole).toString(),
              QStringLiteral("978.5 KB \u00B7 from Studio <b>Mac</b>"));
    EXPECT_EQ(model.data(model.index(1)).toString(), QStringLiteral("b.mov"));
    EXPECT_EQ(model.data(model.index(0), ReceivedListModel::AbsPathRole).toString(), QStringLiteral("/inbox/a.jpg"));
    // Setting files replaces the list instead of adding to it, so the total falls back to zero.
    model.setFiles({});
    EXPECT_EQ(model.totalBytes(), 0);
}

// One file takes the singular, two the plural, and 1,234 shows that thousands are grouped with a
// comma.
TEST(ReceivedListModel, TheEmptyingQuestionCountsTheFiles)
{
    EXPECT_EQ(ReceivedListModel::clearQuestion(1), QStringLiteral("1 received file will be deleted from this device."));
    EXPECT_EQ(ReceivedListModel::clearQuestion(2), QStringLiteral("2 received files will be deleted from this device."));
    EXPECT_EQ(ReceivedListModel::clearQuestion(1234),
              QStringLiteral("1,234 received files will be deleted from this device."));
}

} // namespace
