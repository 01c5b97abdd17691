/*
 * Checks the texts and choices of the home page: a greeting from the time, the source to put
 * forward, its status lines, and four kinds of summary card. The tests are mostly tables of input
 * and expected output, fed from the sample sources and small builders at the top. The cards come
 * back together from one glanceCards call, and a test picks its own by casting GlanceKind to an
 * index, so the enum's values must match the order of the cards.
 */
#include "app/state/home/home_summary.h"

#include <gtest/gtest.h>

using namespace mv;

namespace {

// A missing note and an empty one are different values here. The {} passed before true for the
// card and the drive is an empty optional, so they have no note.
ExplorerSource source(const QString &id, SourceKind kind, const QString &name, const QString &detail = {},
                      std::optional<QString> note = std::nullopt, bool ejectable = false)
{
    ExplorerSource s;
    s.id = id;
    s.kind = kind;
    s.name = name;
    s.detail = detail;
    s.note = std::move(note);
    s.ejectable = ejectable;
    return s;
}

// Home and the fixed volume are both volumes that can't be ejected, yet only the second counts as
// a device, so the kind alone can't separate them.
const ExplorerSource kHome = source("vol:~", SourceKind::volume, "Home", "Folder");
const ExplorerSource kFixedVolume = source("vol:/srv/data", SourceKind::volume, "Volume", "Disk · 2 TB");
// The card and the drive share kind and ejectable flag. Their ranking has to come from the
// remaining fields: id, name or detail.
const ExplorerSource kCard = source("vol:/media/sd", SourceKind::volume, "EOS_DIGITAL", "Card · 64 GB", {}, true);
const ExplorerSource kDrive = source("vol:/media/t7", SourceKind::volume, "T7", "USB · 1 TB", {}, true);
const ExplorerSource kCamera = source("cam:1", SourceKind::camera, "Canon EOS R6");
const ExplorerSource kPeer = source("peer:a", SourceKind::peer, "Ana's phone");
const ExplorerSource kServer = source("srv:9", SourceKind::server, "Studio NAS");
const ExplorerSource kWifi = source("wifi:u", SourceKind::wifiOnly, "iPhone");

AsyncValue<QList<sql::Row>> historyOf(QList<sql::Row> rows)
{
    AsyncValue<QList<sql::Row>> h;
    // A history still marked as loading shows the empty card even when it holds rows, so the flag
    // must be cleared for the rows to count.
    h.loading = false;
    h.value = std::move(rows);
    return h;
}

TransferTarget targetNamed(const QString &name)
{
    // The target kind is the same for every name, as the routes card is checked only for its count
    // and names.
    return TransferTarget::blank(TargetKind::sftp).copyWith({.name = name});
}

} // namespace

TEST(HomeSummary, GreetingFollowsTheHour)
{
    // Each change of greeting is tested on both sides, the last minute before and the first minute
    // after: 4:59 is still late, 5:00 is morning. Midnight and 23:59 differ, so the evening
    // doesn't run on into the night.
    const struct {
        QTime time;
        const char *greeting;
    } cases[] = {{QTime(0, 0), "Working late"},     {QTime(4, 59), "Working late"},  {QTime(5, 0), "Good morning"},
                 {QTime(11, 59), "Good morning"},   {QTime(12, 0), "Good afternoon"}, {QTime(17, 59), "Good afternoon"},
                 {QTime(18, 0), "Good evening"},    {QTime(23, 59), "Good evening"}};
    for (const auto &c : cases)
        EXPECT_EQ(greeting(c.time), c.greeting) << c.time.toString().toStdString();
}

// Together the cases fix the ranking camera, card, removable drive, peer. Home, fixed volumes,
// servers and Wi-Fi-only phones are never chosen, even when nothing else is there. Wherever there
// is a winner it stands last in its list, so taking the first usable source would fail.
TEST(HomeSummary, ChoosesTheMostRelevantSource)
{
    const struct {
        const char *name;
        QList<ExplorerSource> sources;
        std::optional<QString> chosen;
    } cases[] = {
        {"a card listed before a camera", {kCard, kCamera}, kCamera.id},
        {"home and a fixed volume", {kHome, kFixedVolume}, std::nullopt},
        {"peer and drive", {kPeer, kDrive}, kDrive.id},
        {"card before removable drive", {kDrive, kCard}, kCard.id},
        {"server and Wi-Fi-only phone", {kServer, kWifi}, std::nullopt},
        {"peer after server", {kServer, kWifi, kPeer}, kPeer.id},
        {"nothing", {}, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto chosen = chooseSource(c.sources);
        // Compares ids only, with no choice mapped to an empty optional, so a wrong source and a
        // missing one both fail.
        EXPECT_EQ(chosen ? std::optional<QString>(chosen->id) : std::nullopt, c.chosen) << c.name;
    }
}

TEST(HomeSummary, StatusTextsForEachCase)
{
    // linkRest follows linkWord directly, so it brings its own leading space or separator: "Open
    // it in Devices" and this give one sentence. A note replaces this ending, and both noted
    // samples are cameras that then don't read "is ready".
    const QString rest = QStringLiteral(" to browse and copy.");
    const struct {
        const char *name;
        std::optional<ExplorerSource> source;
        StatusTexts texts;
    } cases[] = {
        {"none",
         std::nullopt,
         {"Nothing", "plugged in yet", "Open Devices",
          QStringLiteral("  \u00B7  Connect a phone, a camera or a card reader \u2014 it appears in Devices the moment "
                         "the system sees it.")}},
        {"locked",
         source("cam:2", SourceKind::camera, "iPhone", {}, QStringLiteral("Unlock it to continue")),
         {"iPhone", "is locked", "Open it in Devices", QStringLiteral("  \u00B7  Unlock it to continue")}},
        {"waiting",
         source("cam:3", SourceKind::camera, "iPad", {}, QStringLiteral("Waiting for trust")),
         {"iPad", "is waking up", "Open it in Devices", QStringLiteral("  \u00B7  Waiting for trust")}},
        {"peer", kPeer, {kPeer.name, "is nearby", "Open it in Devices", rest}},
        {"volume", kDrive, {kDrive.name, "is mounted", "Open it in Devices", rest}},
        {"camera", kCamera, {kCamera.name, "is ready", "Open it in Devices", rest}},
        // Outside text stays as it is: markup is not read.
        {"markup", source("peer:b", SourceKind::peer, "<b>x</b>"), {"<b>x</b>", "is nearby", "Open it in Devices", rest}},
    };
    for (const auto &c : cases) {
        const StatusTexts t = statusTexts(c.source);
        // The fields are compared one at a time and without stopping, so one run shows each text
        // that differs.
        EXPECT_EQ(t.title, c.texts.title) << c.name;
        EXPECT_EQ(t.secondLine, c.texts.secondLine) << c.name;
        EXPECT_EQ(t.linkWord, c.texts.linkWord) << c.name;
        EXPECT_EQ(t.linkRest, c.texts.linkRest) << c.name;
    }
}

TEST(HomeSummary, DevicesAndRoutesCards)
{
    const ServerState off;
    const auto empty = historyOf({});
    {
        // The home folder, servers and Wi-Fi-only phones are not counted; a fixed volume is.
        const auto cards = glanceCards({kHome, kServer, kFixedVolume, kWifi, kPeer, kCamera}, {}, off, empty);
        const GlanceCard &devices = cards[int(GlanceKind::devices)];
        EXPECT_EQ(devices.figure, "3");
        // The caption names the first two counted sources in list order. The camera is third, so
        // it is in the figure but not in the caption.
        EXPECT_EQ(devices.caption, QStringLiteral("Volume \u00B7 Ana's phone"));
        EXPECT_TRUE(devices.live);
        const GlanceCard &routes = cards[int(GlanceKind::routes)];
        EXPECT_EQ(routes.figure, "0");
        EXPECT_EQ(routes.caption, "No destinations yet");
        EXPECT_FALSE(routes.live);
    }
    {
        const auto cards = glanceCards({kHome, kServer}, {targetNamed("NAS"), targetNamed("S3"), targetNamed("Pi")},
                                       off, empty);
        EXPECT_EQ(cards[int(GlanceKind::devices)], (GlanceCard{"0", "Nothing connected", false}));
        // Three targets give the figure 3 but only two names, and having destinations doesn't make
        // this card live.
        EXPECT_EQ(cards[int(GlanceKind::routes)], (GlanceCard{"3", QStringLiteral("NAS \u00B7 S3"), false}));
    }
}

TEST(HomeSummary, ReceiveCard)
{
    // The flag decides first: when it is off, an address that is still set is ignored. When it is
    // on, both a missing address and one that is present but empty fall back to "Listening".
    const struct {
        ServerState server;
        GlanceCard card;
    } cases[] = {
        {{true, QStringLiteral("192.168.1.20:5580")}, {"On", "192.168.1.20:5580", true}},
        {{true, std::nullopt}, {"On", "Listening", true}},
        {{true, QString()}, {"On", "Listening", true}},
        {{false, QStringLiteral("192.168.1.20:5580")}, {"Off", QStringLiteral("Other devices can\u2019t send here"), false}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(glanceCards({}, {}, c.server, historyOf({}))[int(GlanceKind::receive)], c.card)
            << c.card.caption.toStdString();
}

TEST(HomeSummary, LastTransferCard)
{
    // Takes raw database values, so the table can pass null, negative and real numbers as a column
    // might hold them.
    auto row = [](sql::Value succeeded, sql::Value bytes) {
        return sql::Row{{"succeeded", succeeded}, {"target_name", QStringLiteral("NAS")}, {"bytes", bytes}};
    };
    const GlanceCard none{QStringLiteral("\u2014"), "Nothing sent yet", false};
    AsyncValue<QList<sql::Row>> loading;
    AsyncValue<QList<sql::Row>> failed;
    failed.loading = false;
    failed.error = QStringLiteral("disk I/O error");
    // Holds a usable row but is loading again. The old row must not be shown meanwhile.
    AsyncValue<QList<sql::Row>> reloading = historyOf({row(3, 2048)});
    reloading.loading = true;
    // Only the first row is used: with 3 and 9 files the figure is 3, and 2048 / 1024 gives "2.0
    // KB". The size is left out when bytes are zero, null, negative or fractional, but a whole
    // real such as 2048.0 counts like the integer. Only a figure of 1 takes the singular "file"; 0
    // takes the plural, and a row with 0 still differs from having no row.
    const struct {
        const char *name;
        AsyncValue<QList<sql::Row>> history;
        GlanceCard card;
    } cases[] = {
        {"no row", historyOf({}), none},
        {"loading", loading, none},
        {"failed", failed, none},
        {"reloading", reloading, none},
        {"one file, no bytes", historyOf({row(1, 0)}), {"1", "file to NAS", false}},
        {"three files", historyOf({row(3, 2048), row(9, 1)}), {"3", QStringLiteral("files to NAS \u00B7 2.0 KB"), false}},
        {"null bytes", historyOf({row(2, nullptr)}), {"2", "files to NAS", false}},
        {"negative bytes", historyOf({row(2, -5)}), {"2", "files to NAS", false}},
        {"fractional bytes", historyOf({row(2, 1.5)}), {"2", "files to NAS", false}},
        {"whole real bytes", historyOf({row(2, 2048.0)}), {"2", QStringLiteral("files to NAS \u00B7 2.0 KB"), false}},
        {"no files", historyOf({row(0, 0)}), {"0", "files to NAS", false}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(glanceCards({}, {}, ServerState{}, c.history)[int(GlanceKind::lastTransfer)], c.card) << c.name;
}
