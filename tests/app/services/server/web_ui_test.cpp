// The inbox page as built: counts, blocks, cards and links, and names from outside
// kept as text.

#include "app/core/format.h"
#include "app/services/server/web_ui.h"

#include <QRegularExpression>
#include <QUrl>
#include <QVariantMap>

#include <gtest/gtest.h>

using mv::server::buildWebUi;

namespace {

QVariantMap file(const QString &path, qint64 size, bool isImage = true) {
    return {{QStringLiteral("path"), path},
            {QStringLiteral("size"), size},
            {QStringLiteral("modified"), QStringLiteral("07/03 14:05")},
            {QStringLiteral("isImage"), isImage}};
}

// The text between the tags of the first element opened by `openTag`.
QString elementText(const QString &page, const QString &openTag) {
    const qsizetype start = page.indexOf(openTag);
    if (start < 0)
        return QStringLiteral("<missing>");
    const qsizetype from = start + openTag.size();
    return page.mid(from, page.indexOf(u'<', from) - from);
}

// The cards' anchors, in page order.
QStringList cards(const QString &page) {
    static const QRegularExpression card(QStringLiteral("<a class=\"card\"[\\s\\S]*?</a>"));
    QStringList out;
    for (QRegularExpressionMatchIterator it = card.globalMatch(page); it.hasNext();)
        out << it.next().captured(0);
    return out;
}

TEST(WebUi, CountsAndBlocks) {
    const struct {
        const char *name;
        QVariantList files;
        qint64 total;
        QString count;
    } rows[] = {
        {"empty", {}, 0, QStringLiteral("0 FILES · 0 B")},
        {"one", {file("a.jpg", 1536)}, 1536, QStringLiteral("1 FILE · 1.5 KB")},
        {"two", {file("b.jpg", 50'000'000), file("a.mov", 650'000, false)}, 50'650'000,
         QStringLiteral("2 FILES · ") + mv::formatBytes(50'650'000)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString page = buildWebUi(QStringLiteral("Desk"), row.files, QStringLiteral("linux"), row.total);
        EXPECT_EQ(elementText(page, QStringLiteral("<div class=\"count\" id=\"count\">")), row.count);
        const bool empty = row.files.isEmpty();
        EXPECT_EQ(page.contains(QStringLiteral("<h2>Nothing received yet</h2>")), empty);
        EXPECT_EQ(page.contains(QStringLiteral("Inbox empty")), empty);
        EXPECT_EQ(page.contains(QStringLiteral("id=\"bar\"")), !empty) << "the section bar only over files";
        EXPECT_EQ(page.contains(QStringLiteral("Click to download")), !empty);
        EXPECT_EQ(cards(page).size(), row.files.size());
        if (empty) {
            EXPECT_TRUE(page.contains(QStringLiteral("<div class=\"grid\" id=\"grid\"></div>"))) << "the grid is there, empty";
        }
        EXPECT_TRUE(page.contains(QStringLiteral("var known = %1;").arg(row.files.size()))) << "the script's count";
        EXPECT_EQ(elementText(page, QStringLiteral("<div class=\"sub\">")), QStringLiteral("linux · Murnavelle"));
    }
}

TEST(WebUi, CardsLinkAndName) {
    const QString page = buildWebUi(QStringLiteral("Desk"),
                                    {file("a/b.jpg", 2048), file("clips/c d.mov", 5'000'000, false)},
                                    QStringLiteral("linux"), 5'002'048);
    const QStringList found = cards(page);
    ASSERT_EQ(found.size(), 2);
    EXPECT_TRUE(found[0].startsWith(QStringLiteral("<a class=\"card\" href=\"/files/a%2Fb.jpg\" download=\"b.jpg\">")))
        << found[0].toStdString();
    EXPECT_TRUE(found[0].contains(QStringLiteral("<img src=\"/files/a%2Fb.jpg\" loading=\"lazy\"")));
    EXPECT_TRUE(found[0].contains(QStringLiteral("alt=\"\"")));
    EXPECT_TRUE(found[0].contains(QStringLiteral("<div class=\"name\" title=\"a/b.jpg\">b.jpg</div>")));
    EXPECT_TRUE(found[0].contains(QStringLiteral("<div class=\"info\">2.0 KB · 07/03 14:05</div>")));
    EXPECT_FALSE(found[0].contains(QStringLiteral("▶")));

    EXPECT_TRUE(found[1].startsWith(QStringLiteral("<a class=\"card\" href=\"/files/clips%2Fc%20d.mov\" download=\"c d.mov\">")))
        << "a video still downloads";
    EXPECT_TRUE(found[1].contains(QStringLiteral("▶")));
    EXPECT_FALSE(found[1].contains(QStringLiteral("<img")));
    EXPECT_TRUE(found[1].contains(QStringLiteral("<div class=\"info\">4.8 MB · 07/03 14:05</div>")));
}

TEST(WebUi, NamesFromOutsideStayText) {
    const QString hostile = QStringLiteral("x'\"><img src=y onerror=alert(1)> & {{cards}}.jpg");
    const QString page = buildWebUi(QStringLiteral("<b>&{{name}}"), {file("dir/" + hostile, 10)},
                                    QStringLiteral("<i>linux"), 10);
    EXPECT_TRUE(page.contains(QStringLiteral("<title>&lt;b&gt;&amp;{{name}} · Murnavelle</title>")));
    EXPECT_TRUE(page.contains(QStringLiteral("<h1>&lt;b&gt;&amp;{{name}}</h1>")));
    EXPECT_EQ(elementText(page, QStringLiteral("<div class=\"sub\">")), QStringLiteral("&lt;i&gt;linux · Murnavelle"));

    const QString escaped = QStringLiteral("x'&quot;&gt;&lt;img src=y onerror=alert(1)&gt; &amp; {{cards}}.jpg");
    const QStringList found = cards(page);
    ASSERT_EQ(found.size(), 1);
    // Each attribute runs to its own closing quote: the name's quotes cannot end it.
    EXPECT_TRUE(found[0].contains(QStringLiteral("download=\"") + escaped + QStringLiteral("\">")));
    EXPECT_TRUE(found[0].contains(QStringLiteral("<div class=\"name\" title=\"dir/") + escaped + QStringLiteral("\">") +
                                  escaped + QStringLiteral("</div>")));
    EXPECT_EQ(page.count(QStringLiteral("<img")), 1) << "only the preview is an element";
    EXPECT_FALSE(page.contains(QStringLiteral("<b>")));
    // The link is percent-encoded whole: nothing in it can close the attribute.
    static const QRegularExpression href(QStringLiteral("href=\"/files/([A-Za-z0-9%._~-]+)\""));
    const QRegularExpressionMatch link = href.match(found[0]);
    ASSERT_TRUE(link.hasMatch());
    EXPECT_EQ(QUrl::fromPercentEncoding(link.captured(1).toLatin1()), QStringLiteral("dir/") + hostile);
}

} // namespace
