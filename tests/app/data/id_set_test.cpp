#include "app/data/db/id_set.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace mv;

namespace {

// Ids that differ in the ways a set must keep apart: case, a prefix, a last unit, text
// beyond ASCII, a pair of surrogates, an escaped byte, nothing at all.
const QStringList kIds = {
    QStringLiteral("DCIM/100/IMG_0001.JPG"), QStringLiteral("dcim/100/img_0001.jpg"),
    QStringLiteral("DCIM/100/IMG_0001.JP"),  QStringLiteral("DCIM/100/IMG_0001.JPH"),
    QStringLiteral("Été/ü.jpg"),             QString::fromUtf8("photo\xf0\x9f\x93\xb7.jpg"),
    QStringView(u"raw/dup\xdcff.jpg").toString(),          QString(),
};

} // namespace

TEST(IdSet, KeepsEachIdApartAndOnce) {
    IdSet set;
    for (const QString &id : kIds)
        set.insert(id);
    for (const QString &id : kIds)
        set.insert(id);
    EXPECT_EQ(set.size(), kIds.size());
    for (const QString &id : kIds)
        EXPECT_TRUE(set.contains(id)) << id.toStdString();
    for (const QString &other : {QStringLiteral("DCIM/100/IMG_0001.JPGX"), QStringLiteral("DCIM/100/IMG_0002.JPG"),
                                 QStringLiteral("Ete/u.jpg"), QStringView(u"raw/dup\xdcfe.jpg").toString()})
        EXPECT_FALSE(set.contains(other)) << other.toStdString();
    EXPECT_FALSE(IdSet().contains(QString()));
    EXPECT_TRUE(IdSet().isEmpty());
}

TEST(IdSet, GrowsWithoutLosingIdsAndCopiesStayApart) {
    // Far past the first index, with and without room asked for ahead.
    for (const bool reserved : {false, true}) {
        IdSet set;
        if (reserved)
            set.reserve(20'000, 20'000 * 12);
        for (int i = 0; i < 20'000; ++i)
            set.insert(QStringLiteral("IMG_%1.JPG").arg(i));
        EXPECT_EQ(set.size(), 20'000);
        int missing = 0;
        for (int i = 0; i < 20'000; ++i)
            missing += set.contains(QStringLiteral("IMG_%1.JPG").arg(i)) ? 0 : 1;
        EXPECT_EQ(missing, 0);
        EXPECT_FALSE(set.contains(QStringLiteral("IMG_20000.JPG")));
    }
    const IdSet first(QSet<QString>(kIds.begin(), kIds.end()));
    IdSet second = first;
    second.insert(QStringLiteral("new.jpg"));
    EXPECT_TRUE(second.contains(QStringLiteral("new.jpg")));
    EXPECT_FALSE(first.contains(QStringLiteral("new.jpg")));
    EXPECT_EQ(first.size(), kIds.size());
    EXPECT_EQ(second.size(), kIds.size() + 1);
}
