#include "app/data/models/transfer_target.h"

#include <gtest/gtest.h>

using namespace mv;

TEST(TransferTargetTest, ExactJsonOfABlankDestination) {
    const TransferTarget t = TransferTarget::blank(TargetKind::sftp);
    EXPECT_EQ(t.toJson().dump(),
              R"({"id":")" + t.id().toStdString() +
                  R"(","name":"SFTP","kind":"sftp","host":"","port":22,"username":"","basePath":"/","bucket":"",)"
                  R"("region":"us-east-1","endpoint":"","volumeUuid":"","volumeRoot":"","useTls":false,)"
                  R"("passiveFtp":true,"organize":{"folderTemplate":"{yyyy}/{MM}","filenameTemplate":"{name}",)"
                  R"("avoidOverwrite":true},"wifiPhotoQuality":"original","cellularPhotoQuality":"medium",)"
                  R"("convertHeicToJpeg":false,"transferVideos":true,"deleteAfterTransfer":false,"keepExif":true})");
}

TEST(TransferTargetTest, BlankPerKind) {
    struct Case {
        TargetKind kind;
        const char *name;
        int port;
        const char *basePath;
    };
    const Case cases[] = {
        {TargetKind::peer, "Device", 5580, "/"},    {TargetKind::computer, "Computer", 5580, "/"},
        {TargetKind::ftp, "FTP", 21, "/"},          {TargetKind::sftp, "SFTP", 22, "/"},
        {TargetKind::webdav, "WebDAV", 443, "/"},   {TargetKind::s3, "S3", 0, ""},
        {TargetKind::dropbox, "Dropbox", 0, "/"},   {TargetKind::drive, "Google Drive", 0, "Murnavelle"},
        {TargetKind::localFolder, "Files", 0, "/"},
    };
    for (const Case &c : cases) {
        const TransferTarget t = TransferTarget::blank(c.kind);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t.kind(), c.kind);
        EXPECT_EQ(t.name(), c.name);
        EXPECT_EQ(t.port(), c.port);
        EXPECT_EQ(t.basePath(), c.basePath);
        EXPECT_EQ(t.port(), TransferTarget::defaultPortFor(c.kind));
        EXPECT_EQ(t.region(), "us-east-1");
        EXPECT_EQ(t.organize(), OrganizeRules());
    }
    EXPECT_NE(TransferTarget::blank(TargetKind::s3).id(), TransferTarget::blank(TargetKind::s3).id());
}

TEST(TransferTargetTest, ReadingFromJson) {
    const OrganizeRules rules;
    struct Case {
        const char *json;
        bool fails;
        TransferTarget::Changes expected; // applied to TransferTarget("d")
    };
    const Case cases[] = {
        // Only an id: the JSON defaults (WebDAV, "Target", port 0, "/", us-east-1, ...).
        {R"({"id":"d"})", false, {}},
        {R"({"id":"d","kind":"ftps","wifiPhotoQuality":"huge","cellularPhotoQuality":3})", false, {}},
        {R"({"id":"d","kind":"sftp","wifiPhotoQuality":"small","cellularPhotoQuality":"large"})",
         false,
         {.kind = TargetKind::sftp,
          .wifiPhotoQuality = TransferQuality::small,
          .cellularPhotoQuality = TransferQuality::large}},
        {R"({"id":"d","port":2121.9})", false, {.port = 2121}},
        {R"({"id":"d","name":"","basePath":null,"region":null})", false, {.name = QString()}},
        {R"({"id":"d","organize":null})", false, {}},
        {R"({"id":"d","organize":{"folderTemplate":null,"avoidOverwrite":false}})",
         false,
         {.organize = rules.copyWith({.avoidOverwrite = false})}},
        {R"({"id":"d","password":"p","privateKey":"k"})", false, {}},
        {R"({"name":"x"})", true, {}},
        {R"({"id":null})", true, {}},
        {R"({"id":"d","port":"2121"})", true, {}},
        {R"({"id":"d","port":1e20})", true, {}},
        {R"({"id":"d","useTls":"false"})", true, {}},
        {R"({"id":"d","host":["nas"]})", true, {}},
        {R"({"id":"d","organize":"flat"})", true, {}},
        {R"({"id":"d","organize":{"filenameTemplate":1}})", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        if (c.fails) {
            EXPECT_THROW(TransferTarget::fromJson(Json::parse(c.json)), ModelJsonError);
            continue;
        }
        EXPECT_EQ(TransferTarget::fromJson(Json::parse(c.json)),
                  TransferTarget(QStringLiteral("d")).copyWith(c.expected));
    }
    const TransferTarget onlyId = TransferTarget::fromJson(Json::parse(R"({"id":"d"})"));
    EXPECT_EQ(onlyId.kind(), TargetKind::webdav);
    EXPECT_EQ(onlyId.name(), "Target");
    EXPECT_EQ(onlyId.port(), 0);
    EXPECT_EQ(onlyId.basePath(), "/");
    EXPECT_EQ(onlyId.region(), "us-east-1");
    EXPECT_TRUE(onlyId.passiveFtp() && onlyId.transferVideos() && onlyId.keepExif());
    EXPECT_EQ(onlyId.wifiPhotoQuality(), TransferQuality::original);
    EXPECT_EQ(onlyId.cellularPhotoQuality(), TransferQuality::medium);
}

TEST(TransferTargetTest, SecretsStayOutOfTheJsonAndTheRestRoundTrips) {
    const TransferTarget t =
        TransferTarget::blank(TargetKind::sftp)
            .copyWith({
                .name = QStringLiteral("NAS \"home\""),
                .host = QStringLiteral("nas.local"),
                .port = 2222,
                .username = QStringLiteral("anna"),
                .password = QStringLiteral("s3cr3t-pass"),
                .basePath = QStringLiteral("/Photos"),
                .privateKey = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----x"),
                .bucket = QStringLiteral("b"),
                .region = QStringLiteral("eu-west-1"),
                .endpoint = QStringLiteral("minio:9000"),
                .useTls = true,
                .passiveFtp = false,
                .volumeUuid = QStringLiteral("1234-ABCD"),
                .volumeRoot = QStringLiteral("/media/anna/CARD"),
                .organize = OrganizeRules().copyWith({.folderTemplate = QStringLiteral("{yyyy}"),
                                                      .filenameTemplate = QStringLiteral("{ymd}-{name}"),
                                                      .avoidOverwrite = false}),
                .wifiPhotoQuality = TransferQuality::large,
                .cellularPhotoQuality = TransferQuality::small,
                .convertHeicToJpeg = true,
                .transferVideos = false,
                .deleteAfterTransfer = true,
                .keepExif = false,
                .secretsUnavailable = true,
            });
    const std::string text = t.toJson().dump();
    EXPECT_EQ(text.find("s3cr3t-pass"), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(text.find("secretsUnavailable"), std::string::npos);
    const TransferTarget back = TransferTarget::fromJson(Json::parse(text));
    EXPECT_TRUE(back.password().isEmpty());
    EXPECT_TRUE(back.privateKey().isEmpty());
    EXPECT_FALSE(back.secretsUnavailable());
    EXPECT_EQ(back, t.copyWith({.password = QString(), .privateKey = QString(), .secretsUnavailable = false}));
    // copyWith without changes keeps every field, the id and the flag included.
    EXPECT_EQ(t.copyWith({}), t);
    EXPECT_TRUE(t.copyWith({.name = QStringLiteral("x")}).secretsUnavailable());
}

TEST(TransferTargetTest, Subtitles) {
    const auto sftp = TransferTarget::blank(TargetKind::sftp);
    struct Case {
        TransferTarget target;
        QString expected;
    };
    const Case cases[] = {
        {sftp.copyWith({.host = QStringLiteral("nas"), .port = 22, .basePath = QStringLiteral("/Photos")}),
         QStringLiteral("nas:22/Photos")},
        {sftp.copyWith({.host = QStringLiteral("nas"), .port = 0, .basePath = QStringLiteral("/Photos")}),
         QStringLiteral("nas/Photos")},
        {sftp, QStringLiteral("SFTP over SSH")},
        {TransferTarget::blank(TargetKind::webdav),
         QStringLiteral("Nextcloud, ownCloud, pCloud, PhotoPrism, WD MyCloud\u2026")},
        {TransferTarget::blank(TargetKind::s3)
             .copyWith({.bucket = QStringLiteral("photos"), .region = QStringLiteral("eu-west-1")}),
         QStringLiteral("photos \u00B7 eu-west-1")},
        {TransferTarget::blank(TargetKind::s3)
             .copyWith({.bucket = QStringLiteral("photos"), .endpoint = QStringLiteral("minio:9000")}),
         QStringLiteral("photos \u00B7 minio:9000")},
        {TransferTarget::blank(TargetKind::dropbox).copyWith({.basePath = QStringLiteral("/Cam")}),
         QStringLiteral("Dropbox \u00B7 /Cam")},
        {TransferTarget::blank(TargetKind::drive), QStringLiteral("Google Drive \u00B7 not signed in")},
        {TransferTarget::blank(TargetKind::drive).copyWith({.username = QStringLiteral("a@b.c")}),
         QStringLiteral("Google Drive \u00B7 a@b.c")},
        {TransferTarget::blank(TargetKind::localFolder).copyWith({.basePath = QStringLiteral("/home/a/Pictures")}),
         QStringLiteral("/home/a/Pictures")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.target.subtitle(), c.expected);
}

TEST(TransferTargetTest, KindAndQualityTables) {
    const std::array<bool, 9> credentials{false, false, true, true, true, true, true, false, false};
    const std::array<bool, 9> host{true, true, true, true, true, false, false, false, false};
    for (TargetKind kind : enumValues<TargetKind>()) {
        EXPECT_EQ(needsCredentials(kind), credentials[std::size_t(kind)]) << toName(kind).toStdString();
        EXPECT_EQ(needsHost(kind), host[std::size_t(kind)]) << toName(kind).toStdString();
        EXPECT_EQ(enumFromName<TargetKind>(toName(kind)), kind);
    }
    EXPECT_EQ(maxPixels(TransferQuality::original), 0);
    EXPECT_EQ(maxPixels(TransferQuality::large), 2048);
    EXPECT_EQ(maxPixels(TransferQuality::medium), 1280);
    EXPECT_EQ(maxPixels(TransferQuality::small), 800);
    EXPECT_EQ(label(TransferQuality::medium), "Medium (1280 px)");
}
